// The authority's documents taken apart, and the timing rules.
#include "acme/protocol.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvane::acme;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Checks the parsers and timing rules by feeding them literal documents and fixed times, so no
// test needs a network or the real clock. Most cases sit in tables whose rows pair an input with
// the exact result, and SCOPED_TRACE names the row that failed. ASSERT guards the results that are
// dereferenced afterwards, since going on with a failed one would hide the parser's own error
// text.
TEST(AcmeDocuments, ReadsDirectoryOrderAndAuthorization) {
  auto directory = parseDirectory(
      R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order","meta":{}})");
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_EQ(directory->newOrder, "https://ca/order");
  // One of the three required URLs is not enough, whereas the unknown "meta" above does no harm.
  EXPECT_FALSE(parseDirectory(R"({"newNonce":"https://ca/nonce"})"));
  EXPECT_FALSE(parseDirectory("<html>"));

  auto order = parseOrder(R"({"status":"invalid","authorizations":["https://ca/a/1","https://ca/a/2"],
    "finalize":"https://ca/f","error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"}})");
  ASSERT_TRUE(order) << order.error();
  // An order the authority has given up still parses: "invalid" is a value for the caller to act
  // on, not a parse error.
  EXPECT_EQ(order->status, "invalid");
  EXPECT_EQ(order->authorizations, (std::vector<std::string>{"https://ca/a/1", "https://ca/a/2"}));
  ASSERT_TRUE(order->error);
  EXPECT_EQ(order->error->text(), "urn:ietf:params:acme:error:unauthorized: no");

  auto authorization = parseAuthorization(R"({"status":"pending","identifier":{"type":"dns","value":"a.example"},
    "challenges":[{"type":"dns-01","url":"https://ca/c/1","token":"t1","status":"pending"},
                  {"type":"http-01","url":"https://ca/c/2","token":"t2","status":"invalid",
                   "error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})");
  ASSERT_TRUE(authorization) << authorization.error();
  EXPECT_EQ(authorization->domain, "a.example");
  // Challenges of each type are kept in the order given, so index 1 below is the http-01 one;
  // picking a type is left to the caller.
  ASSERT_EQ(authorization->challenges.size(), 2u);
  EXPECT_EQ(authorization->challenges[1].token, "t2");
  EXPECT_EQ(authorization->challenges[1].error->text(), "urn:ietf:params:acme:error:connection: refused");
}

TEST(AcmeDocuments, DescribesARefusalByItsProblem) {
  // The rows go from a full problem to none: both members, type alone, detail alone, a body that
  // is not JSON, and JSON with neither member. The last two fall back to the bare status.
  const struct {
    int status;
    const char* body;
    const char* text;
  } cases[] = {
      {400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})",
       "400 urn:ietf:params:acme:error:badNonce: JWS has an invalid anti-replay nonce"},
      {403, R"({"type":"urn:ietf:params:acme:error:unauthorized"})", "403 urn:ietf:params:acme:error:unauthorized"},
      {500, R"({"detail":"broken"})", "500 broken"},
      {503, "Service Unavailable", "answer 503"},
      {404, R"({"other":1})", "answer 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(describeRefusal(c.status, c.body), c.text);
  }
}

TEST(AcmeDocuments, TokensOnlyOfBase64urlCharacters) {
  // Touches each permitted group: lower case, upper case, digits, hyphen and underscore.
  EXPECT_TRUE(isSafeToken("aZ09-_"));
  // Path separators, dots, a blank and a percent escape are refused, and so is the empty token,
  // which would name the challenge folder itself.
  for (const char* token : {"", "../x", "a/b", "a.b", "a b", "%2e"}) EXPECT_FALSE(isSafeToken(token)) << token;
  // One character over the limit of 256, all of them permitted ones, so the length alone is the
  // cause.
  EXPECT_FALSE(isSafeToken(std::string(257, 'a')));
}

TEST(AcmeTiming, RetryAfterInSecondsOrAsADate) {
  // The dates below are measured from this moment: 08:50:07 is 30 s ahead, while 08:49:00 is 37 s
  // behind and counts as 0.
  const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const char* value;
    std::optional<seconds> wait;
  } cases[] = {
      {"", std::nullopt},
      {"5", seconds(5)},
      {" 120 ", seconds(120)},
      {"soon", std::nullopt},
      {"-3", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 GMT", seconds(30)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, now), c.wait);
  }
}

TEST(AcmeTiming, PollPauseStaysWithinBounds) {
  using std::chrono::milliseconds;
  // Asked for: within [1 s, 30 s], however often polled.
  for (const unsigned polled : {0u, 1u, 40u}) {
    // The same three results for each count show that it is ignored once the authority has asked
    // for a pause.
    SCOPED_TRACE(polled);
    EXPECT_EQ(pollPause(seconds(0), polled), seconds(1));
    EXPECT_EQ(pollPause(seconds(3), polled), seconds(3));
    EXPECT_EQ(pollPause(seconds(86400), polled), seconds(30));
  }
  // Not asked for: short at first, growing with each poll.
  const struct {
    unsigned polled;
    milliseconds pause;
  } growing[] = {{0, milliseconds(250)}, {1, milliseconds(500)}, {2, seconds(1)},  {3, seconds(2)},
                 {6, seconds(16)},       {7, seconds(30)},       {8, seconds(30)}, {4000000000u, seconds(30)}};
  // Doubling reaches 16 s after six polls and would pass the cap at seven. The count of 4000000000
  // shows that no shift is attempted with a number that large.
  for (const auto& c : growing) {
    SCOPED_TRACE(c.polled);
    EXPECT_EQ(pollPause(std::nullopt, c.polled), c.pause);
  }
}

TEST(AcmeTiming, RenewalAheadOfTheEndButNotTwiceADay) {
  const auto notAfter = Clock::time_point(std::chrono::days(20000));
  // The same value maintain() starts with, meaning that no renewal has happened in this run.
  const auto never = Clock::time_point::min();
  // Offsets are counted back from the end, and the later moment wins: an earliest 10 days before
  // the end beats the window's 30, but one 40 days before it has no effect.
  const struct {
    const char* name;
    std::chrono::days renewBefore;
    Clock::time_point earliest;
    Clock::time_point due;
  } cases[] = {
      {"thirty days ahead", std::chrono::days(30), never, notAfter - std::chrono::days(30)},
      {"one day ahead", std::chrono::days(1), never, notAfter - std::chrono::days(1)},
      {"not before the earliest", std::chrono::days(30), notAfter - std::chrono::days(10),
       notAfter - std::chrono::days(10)},
      {"earliest already passed", std::chrono::days(30), notAfter - std::chrono::days(40),
       notAfter - std::chrono::days(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renewalTime(notAfter, c.renewBefore, c.earliest), c.due);
  }
}

}  // namespace
