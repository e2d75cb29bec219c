// Reading contact messages from JSON bodies: what is taken, what is refused.
#include "messages/contact_body.hpp"

#include <gtest/gtest.h>

namespace {

using orvane::messages::bodyFillsMember;
using orvane::messages::decodeContactBody;
using orvane::messages::ContactMessage;

TEST(ContactBody, MapsMembersOntoTheMessage) {
  const struct {
    std::string body;
    ContactMessage want;
  } cases[] = {
      {R"({"name":"Ana","email":"a@b","subject":"Hi","message":"Hello"})", {0, "Ana", "a@b", "Hi", "Hello", ""}},
      {R"({"Name":"A","EMAIL":"e","SubJect":"s","MESSAGE":"m","Created_At":"c","ID":5})", {5, "A", "e", "s", "m", "c"}},
      {R"({"NAME":"upper","name":"exact","Name":"later"})", {0, "later", "", "", "", ""}},
      {R"({"name":"first","name":"second"})", {0, "second", "", "", "", ""}},
      {R"({"name":"kept","name":null,"id":null})", {0, "kept", "", "", "", ""}},
      {R"({"phone":"123","extra":{"deep":[1,true,null,{"name":7}]},"name":"Ana"})", {0, "Ana", "", "", "", ""}},
      {"null", {}},
      {"  null trailing", {}},
      {R"({"name":"Ana"} and then anything {)", {0, "Ana", "", "", "", ""}},
      {R"({"name":"Ana"}{"name":"Bob"})", {0, "Ana", "", "", "", ""}},
      {R"({"id":-9223372036854775808})", {INT64_MIN, "", "", "", "", ""}},
      {R"({"id":9223372036854775807,"message":"  blanks kept  "})", {INT64_MAX, "", "", "", "  blanks kept  ", ""}},
      {R"({"id":-0})", {}},
      {R"({"na\u006de":"\u00e9\ud83d\ude00\n"})", {0, "\xC3\xA9\xF0\x9F\x98\x80\n", "", "", "", ""}},
      {R"({"name":"\ud800x\udc00"})", {0, "\xEF\xBF\xBDx\xEF\xBF\xBD", "", "", "", ""}},
      {R"({"name":"\\ud800"})", {0, "\\ud800", "", "", "", ""}},
      {"{\"name\":\"a\xFF\"}", {0, "a\xEF\xBF\xBD", "", "", "", ""}},
      {R"({"\u017fubject":"long s","\u0131d":3})", {3, "", "", "long s", "", ""}},
      {R"({"nam":"x","names":"y","":"z"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodeContactBody(c.body);
    // Stops the test before a failed result is read; the trace names the body at fault.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Covers broken or unfinished syntax, top-level values other than an object or null, and members
// of the wrong kind. The ID's limits fail by different routes: 9223372036854775808 is one above
// the signed range and arrives as an unsigned number, while -9223372036854775809 fits neither
// integer type and arrives as a double, as 1.0 and 1e3 do.
TEST(ContactBody, RefusesWhatIsNoObjectOrHasWrongKinds) {
  const std::string bodies[] = {
      "",
      "   ",
      "nul",
      "{",
      R"({"name":"Ana")",
      R"({"name":"Ana",)",
      R"({"name":"Ana)",
      "hello",
      "[]",
      R"("text")",
      "42",
      "true",
      R"({"name":1})",
      R"({"EMAIL":true})",
      R"({"subject":["a"]})",
      R"({"message":{}})",
      R"({"created_at":5})",
      R"({"id":"5"})",
      R"({"id":1.0})",
      R"({"id":1e3})",
      R"({"id":9223372036854775808})",
      R"({"id":-9223372036854775809})",
      R"({"id":true})",
      R"({"id":[]})",
      R"({"name":"a",})",
      R"({'name':'a'})",
      R"({"name":"a" /* c */})",
      R"({"name":"raw)"
      "\n"
      R"(line"})",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Only the refusal is checked, so the wording of the reasons can change freely.
    EXPECT_FALSE(decodeContactBody(body));
  }
}

TEST(ContactBody, DeepNestingInIgnoredMembersIsStillRead) {
  // The 500 arrays inside the object exceed the parser's default depth of 32 but not the 10000 set
  // by the decoder. "name" comes after them to show that the depth count is back at 1, where keys
  // are matched again.
  const std::string body = R"({"x":)" + std::string(500, '[') + std::string(500, ']') + R"(,"name":"Ana"})";
  auto got = decodeContactBody(body);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Name, "Ana");
}

// The member asked for need not be a field of the message: "website" is none. Only entries of the
// top-level object count, so the nested "website" and the array holding that text give false.
TEST(ContactBody, TellsWhetherAMemberIsFilled) {
  const struct {
    const char* body;
    bool filled;
  } cases[] = {
      {R"({"name":"a","website":"http://spam.example"})", true},
      {R"({"Website":"x"})", true},   // matched like the message's own keys
      {R"({"website":1})", true},     // any value but null or blanks
      {R"({"website":{}})", true},
      {R"({"website":""})", false},
      {R"({"website":"  \n"})", false},
      {R"({"website":null})", false},
      {R"({"website":"x","website":""})", false},  // the last one wins
      {R"({"name":"a"})", false},
      {R"({"site":"x"})", false},
      {R"({"x":{"website":"deeper"}})", false},
      {R"({"website":"x"} trailing text)", true},
      {"null", false},
      {R"(["website"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(bodyFillsMember(c.body, "website"), c.filled);
  }
}

}  // namespace
