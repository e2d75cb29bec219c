// The owner's sessions: a cookie signed under the token, ended by signing out or a new token, kept
// across a restart; and the Cookie and Origin fields read.
#include "inbox/sessions.hpp"

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace {

using orvane::inbox::OwnerSessions;
using orvane::notify::OwnerToken;

// Follows one cookie through several OwnerSessions objects that share a file, each standing for a
// server start, and checks separately how Cookie and Origin fields are read. Times are passed in
// as numbers, so thirty days go by without waiting. The blocks of the first test depend on their
// order: the file written by the first is read by all later ones, and signing out comes last.
TEST(OwnerSessions, ACookieLastsThirtyDaysUntilSignOutOrANewToken) {
  orvane::testing::ScratchDir dir;
  const auto file = dir.path() / "owner-sessions.toon";
  const OwnerToken token = *OwnerToken::fromText("the-owner-token-of-this-site-0123");
  const OwnerToken changed = *OwnerToken::fromText("a-new-owner-token-of-this-site-456");
  const std::time_t t = 1'700'000'000;
  std::string cookie;
  {
    OwnerSessions sessions(token, file);
    sessions.load(t);
    auto begun = sessions.begin(t);
    ASSERT_TRUE(begun);
    cookie = *begun;
    EXPECT_TRUE(sessions.valid(cookie, t + 1));
    // A longer signature fails on its length; the ID alone, on the next line, fails for want of a
    // ".".
    EXPECT_FALSE(sessions.valid(cookie + "x", t + 1));
    EXPECT_FALSE(sessions.valid(cookie.substr(0, cookie.find('.')), t + 1));
  }
  // The file must not hold the ID, only its digest.
  EXPECT_EQ(dir.read("owner-sessions.toon").find(cookie.substr(0, cookie.find('.'))), std::string::npos);
  {
    OwnerSessions restarted(token, file);
    restarted.load(t + 10);
    EXPECT_TRUE(restarted.valid(cookie, t + 29 * 24 * 3600));
    // Exactly thirty days after begin() the session is over, as its end must lie after the time
    // asked about.
    EXPECT_FALSE(restarted.valid(cookie, t + 30 * 24 * 3600));
  }
  {
    OwnerSessions newToken(changed, file);
    newToken.load(t + 10);
    // The row is loaded from the file here too; the cookie fails because its signature was made
    // under a key from the other token.
    EXPECT_FALSE(newToken.valid(cookie, t + 11));
  }
  OwnerSessions sessions(token, file);
  sessions.load(t + 10);
  sessions.end(cookie);
  EXPECT_FALSE(sessions.valid(cookie, t + 11));
  OwnerSessions after(token, file);
  after.load(t + 12);
  // The signature still fits the token, so what refuses the cookie is the row missing from the
  // file that end() rewrote.
  EXPECT_FALSE(after.valid(cookie, t + 13));
}

TEST(OwnerSessions, CookieFieldsAndOrigins) {
  orvane::server::Headers headers;
  headers.add("Cookie", "a=1; orvane_owner=abc.def ;b=2");
  EXPECT_EQ(orvane::inbox::cookieValue(headers, "orvane_owner"), "abc.def");
  EXPECT_FALSE(orvane::inbox::cookieValue(headers, "orvane"));

  orvane::server::Request req;
  req.headers.add("Host", "example.org:8080");
  // No Origin field has been added yet, so the answer is false.
  EXPECT_FALSE(orvane::inbox::sameOrigin(req));
  req.headers.add("Origin", "http://example.org:8080");
  EXPECT_TRUE(orvane::inbox::sameOrigin(req));
  req.secure = true;
  EXPECT_FALSE(orvane::inbox::sameOrigin(req));
  orvane::server::Request evil;
  evil.headers.add("Host", "example.org");
  evil.headers.add("Origin", "http://example.org.evil.test");
  EXPECT_FALSE(orvane::inbox::sameOrigin(evil));
  EXPECT_EQ(OwnerSessions::setCookie("v", true),
            "orvane_owner=v; Path=/api/; Max-Age=2592000; HttpOnly; SameSite=Strict; Secure");
}

}  // namespace
