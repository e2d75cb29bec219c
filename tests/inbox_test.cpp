// The owner's inbox against the real server: its routes with and without the owner's token and the
// session cookie, IDs that never come back, spam kept and restored, and a stop (SIGKILL) at every
// step of a change to the inbox's files.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "support/receiver.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::testing::HttpResponse;
using orvane::testing::httpRequest;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

#ifdef ORVANE_FAILPOINTS
// Only AStopAtEveryStepLeavesTheChangeWholeOrUndone reads this; the other tests run the same in
// either build.
constexpr bool kCrashPoints = true;
#else
constexpr bool kCrashPoints = false;
#endif

// SetUp() writes this into the token file and owner() sends it. It holds no quote or backslash, so
// the session test can paste it into a JSON body as it is.
constexpr const char* kToken = "Zx8kP2mQ9vR4tW7yB1nC5dF0gH3jL6sA_-uE";

std::string letter(const std::string& name, const std::string& text, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","email":")" + name + R"(@example.org","subject":"About )" + name +
         R"(","message":")" + text + "\"" + extra + "}";
}

// GoogleTest builds a new fixture for each test, so each one starts with fresh directories.
// Servers started one after another inside a test share site_, which is how a later start meets
// what an earlier one left on disk.
class OwnerInbox : public testing::Test {
 protected:
  // The file ends with a newline while owner() sends the token without one, so the requests made
  // as the owner also depend on the server leaving the line end out of the token.
  void SetUp() override { secrets_.write("owner-token", std::string(kToken) + "\n"); }

  // With token false the setting is left out altogether, although the token file still lies in
  // secrets_. The entries of env come after the token's.
  ServerOptions options(std::vector<std::pair<std::string, std::string>> env = {}, bool token = true) {
    ServerOptions o = orvane::testing::servingFrom(site_);
    if (token) o.env.emplace_back("ORVANE_OWNER_TOKEN_FILE", (secrets_.path() / "owner-token").string());
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }

  // Takes the list by value and appends to it, so the caller's own headers stay as they were.
  static Headers owner(Headers more = {}) {
    more.emplace_back("Authorization", std::string("Bearer ") + kToken);
    return more;
  }

  // Sends a request with the bearer token beside whatever headers the caller gives. Tests that
  // need a request without the token call httpRequest directly.
  static HttpResponse as(const TestServer& s, std::string_view method, std::string_view target, std::string_view body = {},
                         Headers headers = {}) {
    return httpRequest(s.port(), method, target, body, owner(std::move(headers)));
  }

  // Returns the ID found in the answer, or -1 when there is none. A status other than 200 is
  // recorded as a failure but does not end the test, so callers whose later steps rest on the ID
  // check it with ASSERT_EQ.
  static std::int64_t post(const TestServer& s, const std::string& body, Headers headers = {}) {
    const HttpResponse res = httpRequest(s.port(), "POST", "/api/contact", body, headers);
    EXPECT_EQ(res.status, 200) << res.body;
    std::smatch m;
    if (!std::regex_search(res.body, m, std::regex(R"("id":(\d+))"))) return -1;
    return std::stoll(m[1]);
  }

  // The IDs of the answer's messages, in order.
  static std::vector<std::int64_t> ids(const std::string& body) {
    std::vector<std::int64_t> out;
    // The opening brace and the name key after the number tie the match to whole message objects.
    // A message's own text cannot imitate one, because quotes inside a JSON string carry a
    // backslash.
    const std::regex id(R"(\{"id":(\d+),"name")");
    // The iterator refers to body and id without copying them, so both have to live through the
    // loop. That is why the regex is a named variable and not a temporary.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator(); ++it) {
      out.push_back(std::stoll((*it)[1]));
    }
    return out;
  }

  // The limit of 500 is far above what a test stores, so one page holds the whole folder. The
  // order is kept as the server gave it, and the tests compare it too.
  static std::vector<std::int64_t> folder(const TestServer& s, std::string_view name) {
    const HttpResponse res = as(s, "GET", std::string("/api/messages?folder=") + std::string(name) + "&limit=500");
    EXPECT_EQ(res.status, 200) << res.body;
    return ids(res.body);
  }

  // Servers are locals of the test bodies, so they are gone before the fixture's directories are
  // destroyed.
  ScratchDir site_;
  // Kept apart from site_, so the token file does not lie in the directory being served.
  ScratchDir secrets_;
};

using Ids = std::vector<std::int64_t>;

// Without the owner's token there is no inbox: its paths are missing files like any other, and the
// list answers as it always has, whatever the query or method.
TEST_F(OwnerInbox, WithoutTheTokenNothingChanges) {
  TestServer server(options({}, false));
  ASSERT_EQ(post(server, letter("ana", "hello")), 1);
  // The answer to a route that does not exist is the yardstick: the inbox's paths have to match
  // its body byte for byte, so the text gives no hint of them.
  const HttpResponse missing = httpRequest(server.port(), "GET", "/api/no-such-route");
  for (const char* path : {"/api/messages/1", "/api/messages/export", "/api/owner/session"}) {
    for (const char* method : {"GET", "PATCH", "DELETE", "POST"}) {
      const HttpResponse res = httpRequest(server.port(), method, path, "{}");
      EXPECT_EQ(res.status, 404) << method << " " << path;
      EXPECT_EQ(res.body, missing.body) << method << " " << path;
    }
  }
  // The form's stamp, which the demo form asks every server for: none is asked for.
  const HttpResponse stamp = httpRequest(server.port(), "GET", "/api/contact/token");
  EXPECT_EQ(stamp.status, 200);
  EXPECT_EQ(stamp.body, "{\"success\":true,\"data\":{\"token\":null}}\n");
  const HttpResponse plain = httpRequest(server.port(), "GET", "/api/messages");
  for (const char* method : {"GET", "DELETE", "PATCH", "PUT"}) {
    // The only message was not caught as spam, so honouring folder=spam would empty the list and
    // the bodies would differ.
    EXPECT_EQ(httpRequest(server.port(), method, "/api/messages?folder=spam&limit=1").body, plain.body) << method;
  }
  // Neither the requests above nor the stored message may leave inbox files behind while no token
  // is set.
  EXPECT_FALSE(std::filesystem::exists(site_.path() / "data" / "inbox.toon"));
  EXPECT_FALSE(std::filesystem::exists(site_.path() / "data" / "spam.toon"));
}

TEST_F(OwnerInbox, EveryRouteAnswersOnlyTheOwner) {
  TestServer server(options());
  ASSERT_EQ(post(server, letter("ana", "hello")), 1);
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"GET", "/api/messages?folder=inbox", ""},
      {"GET", "/api/messages/1", ""},
      {"PATCH", "/api/messages/1", R"({"read":true})"},
      {"DELETE", "/api/messages/1", ""},
      {"GET", "/api/messages/export?format=csv", ""},
  };
  for (const auto& r : routes) {
    const HttpResponse res = httpRequest(server.port(), r.method, r.target, r.body);
    EXPECT_EQ(res.status, 401) << r.method << " " << r.target;
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"token pemilik diperlukan\"}\n");
  }
  // The 401s alone would not show that the refusal came before the work. The PATCH and the DELETE
  // above both named message 1, and it is still there and still unread.
  EXPECT_EQ(folder(server, "inbox"), Ids{1});
  EXPECT_FALSE(as(server, "GET", "/api/messages/1").body.find("\"read\":false") == std::string::npos);
}

TEST_F(OwnerInbox, ReadArchiveDeleteAndNoIDComesBack) {
  {
    // The block ends this server before the next one starts on the same site, so the second knows
    // only what the files tell it.
    TestServer server(options());
    // A fresh site numbers from 1, so message i gets ID i and the literals below can name messages
    // directly. ASSERT stops the test if that does not hold.
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(post(server, letter("n" + std::to_string(i), "text " + std::to_string(i))), i);
    HttpResponse res = as(server, "PATCH", "/api/messages/2", R"({"read":true,"folder":"archive"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find(R"("read":true,"folder":"archive")"), std::string::npos) << res.body;
    EXPECT_EQ(as(server, "PATCH", "/api/messages/3", R"({"read":true})").status, 200);

    res = as(server, "GET", "/api/messages?folder=inbox");
    // Message 2 has left for the archive while 3 was only marked read. That leaves three in the
    // inbox, of which 4 and 1 are unread, and one in the archive that counts as read because the
    // same PATCH set both.
    EXPECT_EQ(ids(res.body), (Ids{4, 3, 1}));
    EXPECT_NE(res.body.find(R"("counts":{"inbox":3,"archive":1,"spam":0},"unread":{"inbox":2,"archive":0,"spam":0})"),
              std::string::npos)
        << res.body;
    EXPECT_EQ(folder(server, "archive"), Ids{2});

    // Errors, each with its envelope.
    const struct {
      const char* method;
      const char* target;
      const char* body;
      int status;
    } errors[] = {
        {"PATCH", "/api/messages/99", R"({"read":true})", 404},
        {"DELETE", "/api/messages/99", "", 404},
        {"GET", "/api/messages/abc", "", 404},
        {"PATCH", "/api/messages/1", "not json", 400},
        {"PATCH", "/api/messages/1", "{}", 400},
        {"PATCH", "/api/messages/1", R"({"read":"yes"})", 400},
        {"PATCH", "/api/messages/1", R"({"folder":"trash"})", 400},
        {"PATCH", "/api/messages/1", R"({"read":true,"colour":"red"})", 400},
        {"POST", "/api/messages/1", "", 405},
        {"PUT", "/api/messages/1", "", 405},
        {"DELETE", "/api/messages?folder=inbox", "", 405},
        {"GET", "/api/messages?folder=trash", "", 400},
        {"GET", "/api/messages?limit=0", "", 400},
        {"GET", "/api/messages/export?format=xml", "", 400},
    };
    // A valid key does not make up for an unknown one: read together with colour is still a 400. A
    // message that does not exist and an ID that is no number are both 404, and a known path with
    // a wrong method is 405.
    for (const auto& e : errors) {
      res = as(server, e.method, e.target, e.body);
      EXPECT_EQ(res.status, e.status) << e.method << " " << e.target << " " << e.body;
      // rfind from position 0 can match only at the very start, so this compares the prefix and
      // leaves the wording of the message open.
      EXPECT_EQ(res.body.rfind("{\"success\":false,\"message\":\"", 0), 0U) << res.body;
      EXPECT_EQ(res.header("Content-Type"), "application/json");
    }

    // Deletes the two highest IDs. If numbering went by the highest message still kept, which is
    // 2, the next one would be 3 again.
    ASSERT_EQ(as(server, "DELETE", "/api/messages/4").status, 200);
    ASSERT_EQ(as(server, "DELETE", "/api/messages/3").status, 200);
    EXPECT_EQ(as(server, "DELETE", "/api/messages/3").status, 404);
    // The plain list is the Part's list of what is kept.
    EXPECT_EQ(ids(httpRequest(server.port(), "GET", "/api/messages", {}, owner()).body), (Ids{2, 1}));
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  TestServer server(options());
  // Four IDs were given before the restart, so the next is 5, although only messages 1 and 2 are
  // left.
  EXPECT_EQ(post(server, letter("after", "restart")), 5);
  EXPECT_EQ(folder(server, "archive"), Ids{2});
  EXPECT_NE(as(server, "GET", "/api/messages/2").body.find(R"("read":true,"folder":"archive")"), std::string::npos);
  // The count of 3 stands for messages 1, 2 and 5. The columns have no place for the read mark or
  // the folder, so what message 2 kept through the restart is not stored in its row here.
  const std::string file = site_.read("data/messages.toon");
  EXPECT_EQ(file.rfind("messages[#3]{id,name,email,subject,message,created_at}:\n  1,n1,", 0), 0U) << file;
}

TEST_F(OwnerInbox, PagesSearchAndExport) {
  TestServer server(options());
  for (int i = 1; i <= 5; ++i) {
    // Odd numbers get a text with a comma and quotes, the characters that need care in CSV. The
    // backslashes are there because letter() does not escape.
    post(server, letter("n" + std::to_string(i), (i % 2 ? "Odd, \\\"quoted\\\" " : "even ") + std::to_string(i)));
  }
  HttpResponse res = as(server, "GET", "/api/messages?limit=2");
  EXPECT_EQ(ids(res.body), (Ids{5, 4}));
  // next is the last ID of the page and goes back as before, which leaves that ID out: before=4
  // goes on with 3 and 2. On the last page it is null.
  EXPECT_NE(res.body.find("\"next\":4"), std::string::npos) << res.body;
  EXPECT_EQ(ids(as(server, "GET", "/api/messages?limit=2&before=4").body), (Ids{3, 2}));
  res = as(server, "GET", "/api/messages?limit=2&before=2");
  EXPECT_EQ(ids(res.body), (Ids{1}));
  EXPECT_NE(res.body.find("\"next\":null"), std::string::npos);
  // ODD finds "Odd" in the text whatever the case. The search after it finds n2@example in the
  // address, so the query's %40 is decoded and more than the message text is searched.
  EXPECT_EQ(ids(as(server, "GET", "/api/messages?q=ODD").body), (Ids{5, 3, 1}));
  EXPECT_EQ(ids(as(server, "GET", "/api/messages?q=n2%40example").body), (Ids{2}));

  res = as(server, "GET", "/api/messages/export?format=csv&folder=inbox");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"messages-inbox.csv\"");
  // The comma and the quotes make the message field a quoted one, with each inner quote doubled.
  // The comparison stops before created_at, which differs from run to run.
  EXPECT_EQ(res.body.rfind("id,name,email,subject,message,created_at,read,folder,spam_reason\r\n5,n5,n5@example.org,About n5,"
                           "\"Odd, \"\"quoted\"\" 5\",",
                           0),
            0U)
      << res.body;
  // One header and five rows, each ended by CR LF, the last one included.
  EXPECT_EQ(orvane::testing::countOf(res.body, "\r\n"), 6U);
  // No folder is given here, so the export takes all the messages and the file name says so.
  res = as(server, "GET", "/api/messages/export?format=json");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"messages-all.json\"");
  EXPECT_EQ(ids(res.body), (Ids{5, 4, 3, 2, 1}));
}

TEST_F(OwnerInbox, SpamIsKeptApartExpiresAndMovedOutIsNotifiedOnce) {
  // Declared before the server and so destroyed after it: the receiver is still there for as long
  // as the server runs.
  orvane::testing::Receiver hook;
  const std::string url = "http://127.0.0.1:" + std::to_string(hook.port()) + "/hook";
  // A caught message older than thirty days, left from an earlier run.
  site_.write("data/spam.toon",
              "spam[#1]{id,name,email,subject,message,created_at,reason}:\n  7,old,o@x,\"\",t,\"2020-01-01T00:00:00Z\",links");
  TestServer server(options({{"ORVANE_CONTACT_HONEYPOT", "website"},
                             {"ORVANE_CONTACT_MAX_LINKS", "1"},
                             {"ORVANE_NOTIFY_URL", url}}));
  // A row dated 2020 is past the limit whenever the test runs. Waiting for the line shows that the
  // removal took place before the first post.
  EXPECT_TRUE(server.waitForLog("Inbox: removed 1 spam message(s) older than 30 days"));
  // 8 and not 1: the ID of the expired message 7 still counts after the message itself is gone.
  EXPECT_EQ(post(server, letter("real", "hello")), 8);
  // The filled website field gets the message caught, yet post() still sees a 200 and an ID of its
  // own, so the sender's answer does not show it.
  const std::int64_t robot = post(server, letter("robot", "buy", R"(,"website":"x")"));
  const std::int64_t links = post(server, letter("links", "see http://a.example and www.b.example"));
  EXPECT_EQ(robot, 9);
  EXPECT_EQ(links, 10);
  // The same text from the same visitor within a day: answered with the first one's ID, kept once.
  EXPECT_EQ(post(server, letter("real", "hello")), 8);
  EXPECT_TRUE(server.waitForLog("Same text as message #8"));

  // The plain list and the health count both leave spam out, so only message 8 is seen though 9
  // and 10 are kept.
  EXPECT_EQ(ids(httpRequest(server.port(), "GET", "/api/messages", {}, owner()).body), Ids{8});
  EXPECT_NE(httpRequest(server.port(), "GET", "/api/health").body.find("\"messages\":\"1\""), std::string::npos);
  const HttpResponse spam = as(server, "GET", "/api/messages?folder=spam");
  EXPECT_EQ(ids(spam.body), (Ids{10, 9}));
  EXPECT_NE(spam.body.find(R"("folder":"spam","spam_reason":"links")"), std::string::npos) << spam.body;
  EXPECT_NE(spam.body.find(R"("folder":"spam","spam_reason":"honeypot")"), std::string::npos) << spam.body;
  // Waits until message 8 is delivered before 10 is moved, which fixes the order of the two
  // deliveries compared below.
  ASSERT_TRUE(hook.waitForDelivered(1));

  ASSERT_EQ(as(server, "PATCH", "/api/messages/10", R"({"folder":"inbox"})").status, 200);
  // Message 10 is already in the inbox here, so this changes only its read mark and must not
  // notify a second time.
  ASSERT_EQ(as(server, "PATCH", "/api/messages/10", R"({"read":true})").status, 200);
  // The moved message keeps its ID and takes the place that goes with it, ahead of 8.
  EXPECT_EQ(ids(httpRequest(server.port(), "GET", "/api/messages", {}, owner()).body), (Ids{10, 8}));
  ASSERT_TRUE(hook.waitForDelivered(2));
  // Gives an unwanted third delivery time to arrive; without the pause the size check could pass
  // too early.
  std::this_thread::sleep_for(300ms);
  const auto delivered = hook.requests();
  ASSERT_EQ(delivered.size(), 2U);
  // The comma ends the number, so 8 cannot match 80 or any other longer ID.
  EXPECT_NE(delivered[0].body.find(R"("id":8,)"), std::string::npos);
  EXPECT_NE(delivered[1].body.find(R"("id":10,)"), std::string::npos);
  EXPECT_NE(delivered[1].body.find(
                R"(,"text":"Message #10 from links \u003clinks@example.org\u003e: About links - see http://a.example and www.b.example"})"),
            std::string::npos)
      << delivered[1].body;
  EXPECT_EQ(folder(server, "spam"), Ids{9});
}

TEST_F(OwnerInbox, WithoutTheTokenWhatTheChecksCatchIsDroppedAndLoggedOnce) {
  // A limit of 0 links means that a single one is enough to be caught.
  TestServer server(options({{"ORVANE_CONTACT_MAX_LINKS", "0"}, {"ORVANE_CONTACT_FORM_TOKEN", "on"}}, false));
  // No stamp: caught.
  EXPECT_EQ(post(server, letter("a", "hello")), 1);
  EXPECT_TRUE(server.waitForLog("Spam (form_token): message from a <a@example.org> neither stored nor sent"));
  const HttpResponse stamp = httpRequest(server.port(), "GET", "/api/contact/token");
  ASSERT_EQ(stamp.status, 200);
  std::smatch m;
  // The stamp is digits, a dot and lowercase hex. The raw string needs its own delimiter because
  // the pattern itself contains a parenthesis followed by a quote.
  ASSERT_TRUE(std::regex_search(stamp.body, m, std::regex(R"re("token":"([0-9]+\.[0-9a-f]+)")re"))) << stamp.body;
  const std::string token = m[1];
  // Too soon after the stamp was given.
  EXPECT_EQ(post(server, letter("b", "hello", R"(,"form_token":")" + token + "\"")), 1);
  // Long enough for the stamp to be accepted. c is then caught for its link and not for its stamp,
  // as the log line shows, and d uses the same stamp again, so one use does not spend it.
  std::this_thread::sleep_for(3100ms);
  EXPECT_EQ(post(server, letter("c", "a link: https://x.example", R"(,"form_token":")" + token + "\"")), 1);
  EXPECT_TRUE(server.waitForLog("Spam (links): message from c <c@example.org> neither stored nor sent"));
  EXPECT_EQ(post(server, letter("d", "no links", R"(,"form_token":")" + token + "\"")), 1);
  EXPECT_EQ(ids(httpRequest(server.port(), "GET", "/api/messages").body), Ids{1});
  // One line each for a, b and c, and none for d.
  EXPECT_EQ(orvane::testing::countOf(server.log(), "neither stored nor sent"), 3U);
}

TEST_F(OwnerInbox, TheSessionCookieSignsInOncePerBrowser) {
  TestServer server(options());
  post(server, letter("ana", "hello"));
  // The site's own address as a browser would name it, with the port the server was given.
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const Headers fromSite = {{"Origin", origin}, {"X-Forwarded-For", "203.0.113.5"}};

  HttpResponse res = httpRequest(server.port(), "POST", "/api/owner/session", R"({"token":"wrong-token-of-enough-length"})", fromSite);
  EXPECT_EQ(res.status, 401);
  EXPECT_FALSE(res.hasHeader("Set-Cookie"));
  res = httpRequest(server.port(), "POST", "/api/owner/session", std::string(R"({"token":")") + kToken + "\"}", fromSite);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string setCookie = res.header("Set-Cookie");
  std::smatch m;
  // regex_match has to cover the whole header, so an added or missing attribute fails as well. The
  // value is two parts joined by a dot, and 2592000 seconds are 30 days of 86400.
  ASSERT_TRUE(std::regex_match(setCookie, m,
                               std::regex(R"(orvane_owner=([A-Za-z0-9_-]+\.[A-Za-z0-9_-]+); Path=/api/; Max-Age=2592000; HttpOnly; SameSite=Strict)")))
      << setCookie;
  // A browser sends back only the name and the value, never the attributes.
  const std::string cookie = "orvane_owner=" + std::string(m[1]);

  // Reads with the cookie alone; changes need the site's own Origin.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages?folder=inbox", {}, {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/stats", {}, {{"Cookie", cookie}}).status, 200);
  // 403 and not 401: the same cookie has just been accepted for reading, so what is refused is a
  // change without an Origin.
  EXPECT_EQ(httpRequest(server.port(), "PATCH", "/api/messages/1", R"({"read":true})", {{"Cookie", cookie}}).status, 403);
  EXPECT_EQ(httpRequest(server.port(), "PATCH", "/api/messages/1", R"({"read":true})",
                        {{"Cookie", cookie}, {"Origin", "http://evil.example"}})
                .status,
            403);
  EXPECT_EQ(httpRequest(server.port(), "PATCH", "/api/messages/1", R"({"read":true})", {{"Cookie", cookie}, {"Origin", origin}})
                .status,
            200);
  // A forged cookie is no session, and the bearer token still works beside sessions.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages?folder=inbox", {}, {{"Cookie", cookie + "x"}}).status, 401);
  EXPECT_EQ(as(server, "GET", "/api/messages?folder=inbox").status, 200);

  // Signing out ends it on the server too, even for a copy of the cookie.
  res = httpRequest(server.port(), "DELETE", "/api/owner/session", {}, {{"Cookie", cookie}, {"Origin", origin}});
  EXPECT_EQ(res.status, 200);
  // An empty value with Max-Age=0 makes the browser drop its cookie. The Path has to be the one it
  // was set with, or the browser would take it for another cookie.
  EXPECT_EQ(res.header("Set-Cookie"), "orvane_owner=; Path=/api/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages?folder=inbox", {}, {{"Cookie", cookie}}).status, 401);

  // The exchange counts with the failed-attempt limit.
  for (int i = 0; i < 9; ++i) {
    // With the wrong token at the top of the test these make ten failed sign-ins, each still
    // answered with 401. After them even the right token gets 429, so the limit comes before the
    // look at the token.
    EXPECT_EQ(httpRequest(server.port(), "POST", "/api/owner/session", R"({"token":"guess-guess-guess-guess-guess"})", fromSite)
                  .status,
              401);
  }
  res = httpRequest(server.port(), "POST", "/api/owner/session", std::string(R"({"token":")") + kToken + "\"}", fromSite);
  EXPECT_EQ(res.status, 429);
  EXPECT_TRUE(res.hasHeader("Retry-After"));
}

TEST_F(OwnerInbox, AChangedTokenEndsEverySession) {
  std::string cookie;
  {
    TestServer server(options());
    // A session can also be asked for with the bearer header and no body, in place of the token in
    // JSON.
    const HttpResponse res = httpRequest(server.port(), "POST", "/api/owner/session", {}, owner());
    ASSERT_EQ(res.status, 200);
    // Keeps what stands before the first semicolon, the name=value pair.
    cookie = res.header("Set-Cookie").substr(0, res.header("Set-Cookie").find(';'));
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  {
    TestServer server(options());
    // The session outlives a plain restart with the same token, so the 401 at the end comes from
    // the changed token and not from the restart.
    EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages?folder=inbox", {}, {{"Cookie", cookie}}).status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  // Replaced while no server runs, so the next start reads the new token.
  secrets_.write("owner-token", "a-brand-new-token-for-the-owner-0987\n");
  TestServer server(options());
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages?folder=inbox", {}, {{"Cookie", cookie}}).status, 401);
}

// A stop at each step of a change: the next start finds the change whole or not at all, never the
// message twice or nowhere, and no ID given again.
TEST_F(OwnerInbox, AStopAtEveryStepLeavesTheChangeWholeOrUndone) {
  // Skipping at run time, not with the preprocessor, keeps the table and the loop compiling in
  // both builds.
  if (!kCrashPoints) GTEST_SKIP() << "needs a build with -DORVANE_FAILPOINTS=ON (make test configures one)";
  // Each row starts with 3, 2, 1 in the inbox and 4 in spam, so {3, 2, 1} with {4} means the
  // change was undone. The same step can end either way: at messages-rebuild-written a move to
  // spam counts as done, a delete does not.
  const struct {
    // Goes to the server in ORVANE_FAILPOINT and names the place where it is to be killed.
    const char* step;
    const char* method;
    const char* target;
    const char* body;
    Ids inboxAfter;  // both outcomes a stop may leave are listed by the step's place
    // In the order of the answer, which for spam is not that of the IDs: message 2, just moved in,
    // stands before 4.
    Ids spamAfter;
  } steps[] = {
      {"inbox-enter-spam-state", "PATCH", "/api/messages/2", R"({"folder":"spam"})", {3, 2, 1}, {4}},
      {"inbox-enter-spam-spam", "PATCH", "/api/messages/2", R"({"folder":"spam"})", {3, 1}, {2, 4}},
      {"inbox-enter-spam-done", "PATCH", "/api/messages/2", R"({"folder":"spam"})", {3, 1}, {2, 4}},
      {"inbox-leave-spam-state", "PATCH", "/api/messages/4", R"({"folder":"inbox"})", {3, 2, 1}, {4}},
      {"inbox-leave-spam-messages", "PATCH", "/api/messages/4", R"({"folder":"inbox"})", {4, 3, 2, 1}, {}},
      {"inbox-leave-spam-done", "PATCH", "/api/messages/4", R"({"folder":"inbox"})", {4, 3, 2, 1}, {}},
      {"inbox-delete-high-water", "DELETE", "/api/messages/3", "", {3, 2, 1}, {4}},
      {"inbox-delete-done", "DELETE", "/api/messages/3", "", {2, 1}, {4}},
      {"inbox-delete-high-water", "DELETE", "/api/messages/4", "", {3, 2, 1}, {4}},
      {"inbox-delete-done", "DELETE", "/api/messages/4", "", {3, 2, 1}, {}},
      // The messages file's own steps: a rebuild when a message leaves it, a write in place when one
      // comes back from spam.
      {"messages-rebuild-written", "PATCH", "/api/messages/2", R"({"folder":"spam"})", {3, 1}, {2, 4}},
      {"messages-rebuild-renamed", "PATCH", "/api/messages/2", R"({"folder":"spam"})", {3, 1}, {2, 4}},
      {"messages-rebuild-written", "DELETE", "/api/messages/3", "", {3, 2, 1}, {4}},
      {"messages-rebuild-renamed", "DELETE", "/api/messages/3", "", {2, 1}, {4}},
      {"messages-intent-written", "PATCH", "/api/messages/4", R"({"folder":"inbox"})", {3, 2, 1}, {4}},
      {"messages-rows-half-appended", "PATCH", "/api/messages/4", R"({"folder":"inbox"})", {3, 2, 1}, {4}},
      {"messages-rows-appended", "PATCH", "/api/messages/4", R"({"folder":"inbox"})", {4, 3, 2, 1}, {}},
      {"messages-file-flushed", "PATCH", "/api/messages/4", R"({"folder":"inbox"})", {4, 3, 2, 1}, {}},
      {"inbox-spam-kept", "POST", "/api/contact", R"({"name":"r","email":"r@x","message":"m","website":"y"})", {3, 2, 1}, {5, 4}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.step) + " " + s.target);
    ScratchDir dir;
    auto o = options({{"ORVANE_CONTACT_HONEYPOT", "website"}});
    // options() points at site_; each row works in a directory of its own instead, so nothing one
    // stop leaves behind reaches the next row.
    o.workDir = dir.path();
    {
      TestServer setup(o);
      for (int i = 1; i <= 3; ++i) post(setup, letter("n" + std::to_string(i), "t" + std::to_string(i)));
      // The filled website field sends this one to spam, which gives the rows a message to move
      // out or delete there.
      ASSERT_EQ(post(setup, letter("bot", "t", R"(,"website":"x")")), 4);
      // The setup ends in an orderly stop, so whatever the last start finds unfinished comes from
      // the killed change alone.
      EXPECT_EQ(setup.stop(SIGTERM), 0);
    }
    {
      // A copy, so that o stays without the failpoint for the start that has to recover.
      auto crashing = o;
      crashing.env.emplace_back("ORVANE_FAILPOINT", s.step);
      TestServer server(crashing);
      (void)as(server, s.method, s.target, s.body);
      // The answer to the request is ignored because the server may die before it can send one.
      // What counts is how the process ended.
      const int status = server.waitExit(10s);
      // Any other end would mean that the step was never reached and the row had tested nothing.
      // WTERMSIG means something only once WIFSIGNALED is true, hence the order.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status << "\n" << server.log();
    }
    TestServer server(o);
    EXPECT_EQ(folder(server, "inbox"), s.inboxAfter);
    EXPECT_EQ(folder(server, "spam"), s.spamAfter);
    // No ID is given again, whatever the stop left.
    const std::int64_t next = post(server, letter("next", "t"));
    // In the inbox-spam-kept row the stopped POST had already taken ID 5, so the next is at least
    // 6. In the others the last ID given was 4. A higher number passes too: gaps are allowed,
    // repeats are not.
    EXPECT_GE(next, std::string_view(s.step) == "inbox-spam-kept" ? 6 : 5);
  }
}

}  // namespace
