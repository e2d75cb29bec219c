// The owner's token in front of the messages and the statistics, against the real server: every
// method and kind of credential, the pre-flight answer, the limit on failed attempts, the settings
// that stop the start, and public statistics.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::testing::HttpResponse;
using orvane::testing::httpRequest;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using Env = std::vector<std::pair<std::string, std::string>>;

// 36 characters, within the accepted 24 to 1024, with "_" and "-" among them.
constexpr const char* kToken = "Zx8kP2mQ9vR4tW7yB1nC5dF0gH3jL6sA_-uE";
// Both answers are 401, but they differ in more than words: a request without a credential is no
// attempt, while a wrong one counts towards the limit of failures.
constexpr const char* kMissingBody = "{\"success\":false,\"message\":\"token pemilik diperlukan\"}\n";
constexpr const char* kRefusedBody = "{\"success\":false,\"message\":\"token pemilik tidak valid\"}\n";
constexpr const char* kTooManyBody = "{\"success\":false,\"message\":\"terlalu banyak percobaan, coba lagi nanti\"}\n";
constexpr const char* kMessageBody = R"({"name":"Ana","email":"ana@example.org","subject":"Hi","message":"Private"})";

// The header names of an answer, in lower case.
std::set<std::string> headerNames(const HttpResponse& res) {
  std::set<std::string> names;
  for (const auto& [name, value] : res.headers) {
    std::string lower = name;
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  return names;
}

// Authorization has to be among the allowed headers, or a browser would not let a page from
// another origin send the token. The answers of a server without a token are checked with
// expectCors instead.
void expectOwnerCors(const HttpResponse& res) {
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

class OwnerToken : public testing::Test {
 protected:
  // The newline at the end is what an editor or echo leaves. The tests send the token without it,
  // so the server must not take it as part of the token.
  void SetUp() override { secrets_.write("owner-token", std::string(kToken) + "\n"); }

  // The list in env is replaced, not extended, so a test that must run without the token file
  // builds its options itself.
  ServerOptions options(Env extra = {}) {
    ServerOptions o = orvane::testing::servingFrom(site_);
    o.env = {{"ORVANE_OWNER_TOKEN_FILE", (secrets_.path() / "owner-token").string()}};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    return o;
  }

  ScratchDir site_;
  // Apart from site_, so the token file is not inside the folder being served.
  ScratchDir secrets_;
};

// A client behind the proxy of deploy/: the failure limit counts per forwarded address, so each
// case below speaks from an address of its own.
Env from(int client, Env headers = {}) {
  headers.emplace_back("X-Forwarded-For", "203.0.113." + std::to_string(client));
  return headers;
}

TEST_F(OwnerToken, EveryMethodAndCredentialOnBothRoutes) {
  TestServer server(options());
  ASSERT_EQ(httpRequest(server.port(), "POST", "/api/contact", kMessageBody).status, 200);
  const std::string listed =
      httpRequest(server.port(), "GET", "/api/messages", {}, {{"Authorization", std::string("Bearer ") + kToken}}).body;
  // rfind from position 0 tests for a prefix. The rest of the answer is left out of this check;
  // the whole text is kept to compare with the later answers.
  ASSERT_EQ(listed.rfind(R"({"success":true,"data":[{"id":1,"name":"Ana","email":"ana@example.org",)", 0), 0) << listed;

  // In the 401 rows, anything sent as a credential counts as a wrong one, even a bare "Bearer" or
  // the right token under another scheme; the missing-token text is for a request without the
  // field. The short token lacks its first character, so a match on part of the token would be
  // noticed.
  const struct {
    const char* name;
    std::optional<std::string> authorization;  // nullopt: no field
    int status;
    const char* body;  // nullptr: the route's own answer
  } credentials[] = {
      {"no header", std::nullopt, 401, kMissingBody},
      {"wrong token", "Bearer wrong-token-wrong-token-wrong-token", 401, kRefusedBody},
      {"token cut short", std::string("Bearer ") + std::string(kToken).substr(1), 401, kRefusedBody},
      {"wrong scheme", std::string("Basic ") + kToken, 401, kRefusedBody},
      {"scheme only", "Bearer", 401, kRefusedBody},
      {"token with a blank inside", std::string("Bearer ") + kToken + " x", 401, kRefusedBody},
      // Blanks around a field value are not part of it (RFC 9110, 5.5): the token is the same.
      {"token with a trailing blank", std::string("Bearer ") + kToken + " ", 200, nullptr},
      {"right token", std::string("Bearer ") + kToken, 200, nullptr},
      {"scheme in lower case", std::string("bearer ") + kToken, 200, nullptr},
  };
  const char* routes[] = {"/api/messages", "/api/stats"};
  // Method names are case-sensitive, so "options" in lower case is not a pre-flight request and
  // needs the token like the others.
  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "options"};
  int client = 0;
  for (const char* route : routes) {
    for (const char* method : methods) {
      for (const auto& c : credentials) {
        SCOPED_TRACE(testing::Message() << method << " " << route << ", " << c.name);
        // 2 routes, 7 methods and 9 credentials make 126 requests, which fit in the last part of
        // the address. From a single address the tenth wrong token would turn the later answers
        // into 429.
        Env headers = from(++client);
        if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
        const HttpResponse res = httpRequest(server.port(), method, route, {}, headers);
        const bool head = std::string_view(method) == "HEAD";
        EXPECT_EQ(res.status, c.status) << res.raw;
        expectOwnerCors(res);
        EXPECT_EQ(res.header("Content-Type"), "application/json");
        if (c.status == 401) {
          // An answer to HEAD has no body, whatever its status.
          EXPECT_EQ(res.body, head ? "" : c.body);
          EXPECT_EQ(res.header("WWW-Authenticate"), "Bearer");
          // The complete set of fields: a refusal must not gain one that tells more about what
          // lies behind it.
          EXPECT_EQ(headerNames(res),
                    (std::set<std::string>{"access-control-allow-origin", "access-control-allow-methods",
                                           "access-control-allow-headers", "content-type", "www-authenticate", "date",
                                           "content-length", "connection"}));
          continue;
        }
        EXPECT_FALSE(res.hasHeader("WWW-Authenticate"));
        // The status and the fields are checked by now, and there is no body to compare.
        if (head) continue;
        if (std::string_view(route) == "/api/messages") {
          // With the token, the route answers every method here with the list, DELETE included,
          // and the list stays unchanged throughout.
          EXPECT_EQ(res.body, listed);
        } else {
          // The time differs from one request to the next, so the comparison ends just before it.
          EXPECT_EQ(res.body.rfind(R"({"success":true,"data":{"time":")", 0), 0) << res.body;
        }
      }
    }
  }
  const std::string log = server.log();
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the token is never logged";
  // The token without its first character was sent as a wrong credential, so this shows that
  // refused ones are not logged either.
  EXPECT_EQ(log.find(std::string(kToken).substr(1)), std::string::npos);
  EXPECT_NE(log.find("\xF0\x9F\x94\x90 Owner token set: /api/messages and /api/stats answer only requests that "
                     "carry it\n"),
            std::string::npos)
      << log;
  // The access line of a refused request is like any other.
  EXPECT_TRUE(orvane::testing::countOf(log, "[GET] /api/messages 127.0.0.1:") > 0) << log;
}

TEST_F(OwnerToken, OtherRoutesAndPreflightNeedNoToken) {
  TestServer server(options());
  for (const char* route : {"/api/messages", "/api/stats", "/api/health", "/"}) {
    SCOPED_TRACE(route);
    // Browsers send a pre-flight request without credentials. If it were refused, a page from
    // another origin could not go on to send the token at all.
    const HttpResponse preflight = httpRequest(server.port(), "OPTIONS", route, {},
                                               {{"Origin", "https://owner.example"},
                                                {"Access-Control-Request-Method", "GET"},
                                                {"Access-Control-Request-Headers", "authorization"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.body, "");
    expectOwnerCors(preflight);
  }
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health").status, 200);
  // Visitors have to be able to write to the owner, so the contact route stays open.
  EXPECT_EQ(httpRequest(server.port(), "POST", "/api/contact", kMessageBody).status, 200);
}

TEST_F(OwnerToken, TenFailuresKeepTheAddressOutEvenWithTheRightToken) {
  TestServer server(options());
  const Env right = {{"Authorization", std::string("Bearer ") + kToken}};
  // Visits without a credential are no attempts: any number of them keeps the door open.
  for (int n = 0; n < 15; ++n) ASSERT_EQ(httpRequest(server.port(), "GET", "/api/messages", {}, from(50)).status, 401);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages", {}, from(50, right)).status, 200);

  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    // Five failures on each route: neither reaches ten alone, so the 429 below shows that both
    // count together.
    const char* route = n % 2 ? "/api/stats" : "/api/messages";
    const HttpResponse res = httpRequest(server.port(), "GET", route, {},
                                         from(60, {{"Authorization", "Bearer guess-" + std::to_string(n)}}));
    ASSERT_EQ(res.status, 401) << res.raw;
  }
  const struct {
    const char* method;
    const char* route;
    Env headers;
  } kept[] = {
      {"GET", "/api/messages", right},
      {"GET", "/api/stats", right},
      {"DELETE", "/api/messages", {}},
      {"GET", "/api/messages", {{"Authorization", "Bearer one-more-guess"}}},
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(testing::Message() << k.method << " " << k.route);
    const HttpResponse res = httpRequest(server.port(), k.method, k.route, {}, from(60, k.headers));
    EXPECT_EQ(res.status, 429) << res.raw;
    EXPECT_EQ(res.body, kTooManyBody);
    expectOwnerCors(res);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_FALSE(res.hasHeader("WWW-Authenticate"));
    const int retryAfter = std::atoi(res.header("Retry-After").c_str());
    // The address is kept out for ten minutes, 600 seconds; the 10 below that leave time for the
    // test itself.
    EXPECT_GE(retryAfter, 590) << res.raw;
    EXPECT_LE(retryAfter, 600) << res.raw;
  }
  // The rest of the site and other addresses are untouched.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/health", {}, from(60)).status, 200);
  EXPECT_EQ(httpRequest(server.port(), "OPTIONS", "/api/messages", {}, from(60)).status, 204);
  // The same token works at once from another address, so the limit belongs to the address and not
  // to the token.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages", {}, from(61, right)).status, 200);
}

TEST_F(OwnerToken, PublicStatsLeaveOnlyTheMessagesClosed) {
  TestServer server(options({{"ORVANE_PUBLIC_STATS", "1"}}));
  const HttpResponse stats = httpRequest(server.port(), "GET", "/api/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body.rfind(R"({"success":true,"data":{"time":")", 0), 0) << stats.body;
  // The route no longer looks at the credential: a wrong one is ignored, not refused.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/stats", {}, {{"Authorization", "Bearer wrong"}}).status, 200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages").status, 401);
  // The line at the start names the routes that are closed, so the statistics must be missing from
  // it.
  EXPECT_TRUE(server.waitForLog("\xF0\x9F\x94\x90 Owner token set: /api/messages answer only requests that carry it\n"))
      << server.log();
}

TEST_F(OwnerToken, TheCredentialThatSystemdPassesIsTheToken) {
  ScratchDir credentials;
  // Without a newline at the end this time; both forms of the file must give the same token.
  credentials.write("owner-token", kToken);
  ServerOptions o = orvane::testing::servingFrom(site_);
  // Set directly and not through options(), which would add ORVANE_OWNER_TOKEN_FILE and hide
  // whether the credentials folder is used.
  o.env = {{"CREDENTIALS_DIRECTORY", credentials.path().string()}};
  TestServer server(o);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages").status, 401);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages", {}, {{"Authorization", std::string("Bearer ") + kToken}})
                .status,
            200);
}

TEST_F(OwnerToken, WithoutTheSettingEverythingIsOpenAsBefore) {
  ScratchDir noCredential;  // systemd passed other credentials, not the owner's token
  ServerOptions o = orvane::testing::servingFrom(site_);
  // The folder exists but holds no owner-token, which counts as no token and not as an error.
  // Asking for public statistics changes nothing when there is no token.
  o.env = {{"CREDENTIALS_DIRECTORY", noCredential.path().string()}, {"ORVANE_PUBLIC_STATS", "1"}};
  TestServer server(o);
  for (const char* route : {"/api/messages", "/api/stats"}) {
    // A credential nobody asked for must not close the routes.
    for (const Env& headers : {Env{}, Env{{"Authorization", "Bearer anything"}}}) {
      SCOPED_TRACE(route);
      const HttpResponse res = httpRequest(server.port(), "GET", route, {}, headers);
      EXPECT_EQ(res.status, 200);
      orvane::testing::expectCors(res);
      EXPECT_FALSE(res.hasHeader("WWW-Authenticate"));
    }
  }
  orvane::testing::expectCors(httpRequest(server.port(), "OPTIONS", "/api/messages"));
  EXPECT_EQ(server.log().find("Owner token"), std::string::npos) << server.log();
}

TEST_F(OwnerToken, AnUnusableTokenFileStopsTheStart) {
  // 20 characters without the newline, which the reason in the log must not count.
  secrets_.write("short", "only-twenty-characte\n");
  secrets_.write("spaced", "a token with blanks in it, long enough\n");
  // A folder can be opened for reading, and the failure comes with the first read, so this is
  // another path than the missing file.
  std::filesystem::create_directory(secrets_.path() / "folder");
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {"short", "the token must be 24 to 1024 characters long; it has 20"},
      {"spaced", "the token may hold only printable ASCII characters, without blanks"},
      {"absent", "cannot read the token file: No such file or directory"},
      {"folder", "cannot read the token file: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (secrets_.path() / c.file).string();
    ServerOptions o = orvane::testing::servingFrom(site_);
    o.env = {{"ORVANE_OWNER_TOKEN_FILE", path}};
    // The start is expected to fail, so there is no readiness to wait for.
    o.waitUntilReady = false;
    TestServer server(o);
    const int status = server.waitExit(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string line = "Settings error: ORVANE_OWNER_TOKEN_FILE=\"" + path + "\": " + c.reason + "\n";
    EXPECT_NE(server.log().find(line), std::string::npos) << server.log();
    // "only-twenty" begins the rejected token, so the message may give its length but no part of
    // it. In the other cases the text is absent anyway.
    EXPECT_EQ(server.log().find("only-twenty"), std::string::npos) << "the token is never shown";
  }
  if (::geteuid() != 0) {  // root reads a file whatever its mode
    const std::filesystem::path locked = secrets_.path() / "owner-token";
    // Takes all permissions from the file that SetUp wrote and options() names.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ServerOptions o = options();
    o.waitUntilReady = false;
    TestServer server(o);
    const int status = server.waitExit(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // The match starts at the quote that closes the path, so the path need not be spelled out.
    EXPECT_NE(server.log().find("\": cannot read the token file: Permission denied\n"), std::string::npos)
        << server.log();
  }
}

}  // namespace
