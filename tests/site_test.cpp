// Static files and the page-view log, seen from a client and from the data file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "support/decoding.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::dealLoopsInTurn;
using orvane::testing::eventLoopCount;
using orvane::testing::httpRequest;
using orvane::testing::HttpResponse;
using orvane::testing::ScratchDir;
using orvane::testing::servingFrom;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Relative to the scratch directory, which is also the folder the server works in.
constexpr const char* kViewsFile = "data/pageviews.toon";
// A quoted time stamp as the log writes it.
constexpr const char* kStamp = R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re";

// The row count is part of the header text, so comparing with header(n) also checks the number the
// server wrote, not just the rows that follow.
std::string header(std::size_t count) {
  return orvane::testing::tableHeader("views", count, "path,ip,user_agent,timestamp");
}

// The text as a regular expression that matches only itself.
std::string quoteRegex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Every character with a meaning in a regular expression gets a backslash: "views[#5]" becomes
    // "views\[#5\]".
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The file has no newline after its last line, so the newlines equal the rows: a header and two
// rows hold two of them, a header alone none.
std::size_t countRows(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits until the page-view file holds exactly rows views; gives its text.
std::string waitForRows(const ScratchDir& dir, std::size_t rows) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file may not exist yet while the first view is on its way; that counts as empty text and
    // is tried again.
    text = fs::exists(dir.path() / kViewsFile) ? dir.read(kViewsFile) : std::string();
    // Header and row count must agree, so a text caught halfway through a write, say a header for
    // 5 with 3 rows below it, is read again. More rows than asked for never match either and end
    // in the failure below.
    if (text.starts_with(header(rows) + (rows ? "\n" : "")) && countRows(text) == rows) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This failure does not stop the test, so the caller still gets the last text and its own checks
  // can show what differs.
  ADD_FAILURE() << "page-view file never held " << rows << " rows; last text:\n" << text;
  return text;
}

// A small site: an index page, a sub-directory without one, and files of several kinds.
void writeSite(const ScratchDir& dir) {
  // The tests rely on these contents. The text of sub/a.txt is 20 bytes, all different, so a slice
  // of it shows its own offset: the digits are 0 to 9 and "a" is at 10. The name with a space, an
  // ampersand and angle brackets exercises the escaping in listings.
  dir.write("index.html", "<!doctype html><title>home</title>\n");
  dir.write("sub/a.txt", "0123456789abcdefghij");
  dir.write("sub/b & <c>.txt", "odd name");
  dir.write("sub/deeper/x.css", "body{}");
  dir.write("sub/.hidden", "dot file");
}

HttpResponse get(const TestServer& server, std::string_view target, const Headers& headers = {}) {
  return httpRequest(server.port(), "GET", target, {}, headers);
}

TEST(StaticFiles, RootServesIndexOrListsTheDirectory) {
  ScratchDir dir;
  writeSite(dir);
  TestServer server(servingFrom(dir));
  auto home = get(server, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<!doctype html><title>home</title>\n");
  EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");

  // The index goes away under the running server, so the same target has to switch from the page
  // to a listing without a restart.
  fs::remove(dir.path() / "index.html");
  auto listing = get(server, "/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  // Sorted, directories with a slash; the data directory is not offered.
  EXPECT_THAT(listing.body, testing::HasSubstr("<pre>\n<a href=\"./sub/\">sub/</a>\n</pre>\n"));

  auto sub = get(server, "/sub/");
  EXPECT_EQ(sub.status, 200);
  // Names are escaped differently in the two places. In the link the space and angle brackets are
  // percent-encoded and the ampersand then becomes an HTML entity; the visible label gets HTML
  // escaping only. Sorting puts ".hidden" first because a dot comes before the letters.
  EXPECT_THAT(sub.body, testing::HasSubstr("<pre>\n"
                                           "<a href=\"./.hidden\">.hidden</a>\n"
                                           "<a href=\"./a.txt\">a.txt</a>\n"
                                           "<a href=\"./b%20&amp;%20%3Cc%3E.txt\">b &amp; &lt;c&gt;.txt</a>\n"
                                           "<a href=\"./deeper/\">deeper/</a>\n"
                                           "</pre>\n"));
}

// A link in the site folder that leads out of it (to /etc/passwd, to /etc) served what it led to,
// and listings showed it. With ORVANE_SYMLINKS=inside such a link is a missing file and is left out
// of listings, wherever it points and however it is written (relative, absolute, a directory on the
// way); links that stay inside are followed, and the data directory stays refused either way.
TEST(StaticFiles, LinksOutOfTheSiteAreFollowedUnlessOnlyInsideOnesMayBe) {
  ScratchDir dir;
  // The "outside" folder lies next to "site" in the same scratch directory, so links can leave the
  // served folder without touching real system files.
  dir.write("outside/secret.txt", "root:x:0:0");
  dir.write("site/page.txt", "page");
  dir.write("site/sub/a.txt", "a");
  const fs::path site = dir.path() / "site";
  // Created up front so that the "stash" link below has a directory to lead to before the server
  // starts.
  fs::create_directories(site / "data");
  fs::create_symlink("../outside/secret.txt", site / "passwd");
  fs::create_symlink(dir.path() / "outside/secret.txt", site / "absolute");
  fs::create_directory_symlink("../outside", site / "etclink");
  // A relative link is resolved from the folder that holds it, so this one, a level deeper, needs
  // two steps up where "passwd" needs one.
  fs::create_symlink("../../outside/secret.txt", site / "sub/deep");
  fs::create_symlink("page.txt", site / "alias.txt");
  fs::create_symlink(site / "page.txt", site / "alias-absolute.txt");
  fs::create_directory_symlink("sub", site / "subdir");
  // This path climbs out of the site and comes back: sub, up to site, up to the scratch directory,
  // then site/page.txt. It is served under both settings, so where a link ends decides, not the
  // way there.
  fs::create_symlink("sub/../../site/page.txt", site / "around.txt");
  // The link stays inside the site but ends in the data directory, which is refused under either
  // setting.
  fs::create_directory_symlink("data", site / "stash");
  const std::string missing = "404 page not found\n";
  const struct {
    const char* target;
    int inside;  // status with ORVANE_SYMLINKS=inside
    int follow;  // status by default
    // An empty text means the body is not compared, as for redirects and the listing of the linked
    // folder. The bare "/etclink" must be 404 under "inside", not 301, since a redirect would
    // already tell that a directory is there.
    std::string body;  // when followed
  } cases[] = {
      {"/passwd", 404, 200, "root:x:0:0"},
      {"/absolute", 404, 200, "root:x:0:0"},
      {"/etclink/secret.txt", 404, 200, "root:x:0:0"},
      {"/etclink", 404, 301, ""},
      {"/etclink/", 404, 200, ""},
      {"/sub/deep", 404, 200, "root:x:0:0"},
      {"/subdir/deep", 404, 200, "root:x:0:0"},
      {"/alias.txt", 200, 200, "page"},
      {"/alias-absolute.txt", 200, 200, "page"},
      {"/around.txt", 200, 200, "page"},
      {"/subdir/a.txt", 200, 200, "a"},
      {"/stash/", 404, 404, missing},
  };
  // The empty entry stands for the variable not being set at all, and must behave like "follow".
  for (const char* setting : {"inside", "follow", ""}) {
    SCOPED_TRACE(setting);
    const bool inside = std::string_view(setting) == "inside";
    ServerOptions options;
    options.workDir = site;
    if (*setting != '\0') options.env.emplace_back("ORVANE_SYMLINKS", setting);
    TestServer server(options);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      // Twice: what the first answer opened may be kept for the second.
      for (int round = 0; round < 2; ++round) {
        const HttpResponse res = get(server, c.target);
        EXPECT_EQ(res.status, inside ? c.inside : c.follow) << res.raw;
        // The check goes by the status that came back, so each 404 must carry the same text,
        // whether the link leaves the site or leads into the data directory.
        if (res.status == 404) {
          EXPECT_EQ(res.body, missing);
        } else if (res.status == 200 && !c.body.empty()) {
          EXPECT_EQ(res.body, c.body);
        }
      }
    }
    const HttpResponse listing = get(server, "/");
    ASSERT_EQ(listing.status, 200);
    EXPECT_THAT(listing.body, testing::HasSubstr("<a href=\"./alias.txt\">alias.txt</a>\n"));
    EXPECT_THAT(listing.body, testing::HasSubstr("<a href=\"./subdir/\">subdir/</a>\n"));
    for (const char* leaving : {"\"./passwd\"", "\"./absolute\"", "\"./etclink/\""}) {
      // Both sides are booleans: the entry must be absent exactly when only inside links are
      // allowed, and present otherwise.
      EXPECT_EQ(listing.body.find(leaving) == std::string::npos, inside) << leaving << "\n" << listing.body;
    }
    const HttpResponse sub = get(server, "/sub/");
    EXPECT_EQ(sub.body.find("\"./deep\"") == std::string::npos, inside) << sub.body;
  }
}

// A site folder that is a git checkout, or holds an .env, gave both away, and listed them. With
// ORVANE_DOT_FILES=hide they are missing files (and recorded as views like any 404); without it
// they are served like any other file.
TEST(StaticFiles, DotFilesAreHiddenOnlyWhenTheOwnerSaysSo) {
  const std::string missing = "404 page not found\n";
  // Three rules show in the table. A dot name anywhere in the path hides what lies below it. The
  // top-level ".well-known" is exempt, yet a dot name inside it is hidden again. And hiding comes
  // before redirects: "/.git" is 404 with the setting and 301 without it.
  const struct {
    const char* target;
    int status;        // with the setting
    std::string body;  // with the setting (a part of a listing)
    int statusServed;  // without it
    std::string bodyServed;
  } cases[] = {
      {"/.env", 404, missing, 200, "SECRET=1"},
      {"/.git/config", 404, missing, 200, "[core]"},
      {"/.git", 404, missing, 301, ""},
      {"/.git/", 404, missing, 200, "<a href=\"./config\">config</a>\n"},
      {"/sub/.hidden", 404, missing, 200, "dot file"},
      {"/sub/.hidden/", 404, missing, 301, ""},
      {"/sub/", 200, "<pre>\n<a href=\"./a.txt\">a.txt</a>\n</pre>\n", 200,
       "<pre>\n<a href=\"./.hidden\">.hidden</a>\n<a href=\"./a.txt\">a.txt</a>\n</pre>\n"},
      {"/", 200, "<pre>\n<a href=\"./.well-known/\">.well-known/</a>\n<a href=\"./sub/\">sub/</a>\n</pre>\n", 200,
       "<pre>\n<a href=\"./.env\">.env</a>\n<a href=\"./.git/\">.git/</a>\n"
       "<a href=\"./.well-known/\">.well-known/</a>\n<a href=\"./sub/\">sub/</a>\n</pre>\n"},
      {"/.well-known/security.txt", 200, "Contact: mailto:owner@example.org", 200, "Contact: mailto:owner@example.org"},
      {"/.well-known/acme-challenge/token", 200, "proof", 200, "proof"},
      {"/.well-known", 301, "", 301, ""},
      {"/.well-known/", 200,
       "<pre>\n<a href=\"./acme-challenge/\">acme-challenge/</a>\n"
       "<a href=\"./security.txt\">security.txt</a>\n</pre>\n",
       200,
       "<pre>\n<a href=\"./.secret\">.secret</a>\n<a href=\"./acme-challenge/\">acme-challenge/</a>\n"
       "<a href=\"./security.txt\">security.txt</a>\n</pre>\n"},
      {"/.well-known/.secret", 404, missing, 200, "inner dot file"},
  };
  for (const bool hide : {true, false}) {
    SCOPED_TRACE(hide ? "hidden" : "served");
    // Each round has its own folder and server, so the page-view file starts empty and the row
    // count below belongs to this round alone.
    ScratchDir dir;
    dir.write(".env", "SECRET=1");
    dir.write(".git/config", "[core]");
    dir.write("sub/.hidden", "dot file");
    dir.write("sub/a.txt", "a");
    dir.write(".well-known/security.txt", "Contact: mailto:owner@example.org");
    dir.write(".well-known/acme-challenge/token", "proof");
    dir.write(".well-known/.secret", "inner dot file");
    ServerOptions options = servingFrom(dir);
    if (hide) options.env.emplace_back("ORVANE_DOT_FILES", "hide");
    TestServer server(options);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      const HttpResponse res = get(server, c.target);
      EXPECT_EQ(res.status, hide ? c.status : c.statusServed) << res.raw;
      const std::string& body = hide ? c.body : c.bodyServed;
      // Listings are compared by a fragment because the page has more markup around the entries;
      // other bodies must match in full. Redirect bodies are left out.
      if (res.status == 200 && res.header("Content-Type").starts_with("text/html")) {
        EXPECT_THAT(res.body, testing::HasSubstr(body));
      } else if (res.status != 301) {
        EXPECT_EQ(res.body, body);
      }
    }
    // Answered 404 or not, each request is a view.
    const std::string views = waitForRows(dir, std::size(cases));
    // The newline and two spaces tie the match to the start of a row, so the path cannot be found
    // inside another field.
    EXPECT_THAT(views, testing::HasSubstr("\n  /.env,"));
    EXPECT_THAT(views, testing::HasSubstr("\n  /.git/config,"));
  }
}

TEST(StaticFiles, ErrorsArePlainText) {
  ScratchDir dir;
  writeSite(dir);
  // This file really exists, so the 404 for it below is a refusal and not simply a missing file.
  dir.write("data/messages.toon", "messages[#0]:");
  TestServer server(servingFrom(dir));
  // Different causes must give one and the same answer: a missing name, a path that goes on below
  // a regular file, the data directory with or without its slash, and a name with a NUL byte,
  // which would cut a C path short at "/a".
  const struct {
    const char* target;
    const char* body;
  } cases[] = {
      {"/missing.html", "404 page not found\n"},
      {"/sub/a.txt/more", "404 page not found\n"},
      {"/data", "404 page not found\n"},
      {"/data/", "404 page not found\n"},
      {"/data/messages.toon", "404 page not found\n"},
      {"/data/pageviews.toon", "404 page not found\n"},
      {"/a%00b", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(server, c.target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(StaticFiles, UnreadableFileIsForbidden) {
  // Permission bits do not stop root from reading, so the server would answer 200 and the test
  // would say nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ScratchDir dir;
  dir.write("secret.txt", "no");
  fs::permissions(dir.path() / "secret.txt", fs::perms::none);
  TestServer server(servingFrom(dir));
  auto res = get(server, "/secret.txt");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "403 Forbidden\n");
}

TEST(StaticFiles, AnIndexInADirectoryThatCannotBeReadIsForbidden) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ScratchDir dir;
  dir.write("locked/index.html", "index");
  // Execute without read lets a process open a file in the directory by its name but not list it.
  // The index could thus be opened, and the answer must be 403 all the same.
  fs::permissions(dir.path() / "locked", fs::perms::owner_exec);
  TestServer server(servingFrom(dir));
  auto res = get(server, "/locked/");
  // Restored right after the request and before the checks, because the scratch directory cannot
  // be cleared while this folder is unreadable.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "403 Forbidden\n");
}

TEST(StaticFiles, RedirectsToTheCanonicalFormKeepTheQuery) {
  ScratchDir dir;
  writeSite(dir);
  TestServer server(servingFrom(dir));
  // There is one address for each thing: a directory ends in a slash, a file does not, and
  // index.html is reached through its directory. The query is carried over as sent, with %20 left
  // encoded.
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/sub?x=1&y=%20", "/sub/?x=1&y=%20"},
      {"/sub/a.txt/?x=1", "/sub/a.txt?x=1"},
      {"/sub/index.html?x=1", "/sub/?x=1"},
      {"/index.html", "/"},
      {"/sub/deeper", "/sub/deeper/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(server, c.target);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), c.location);
  }
}

TEST(StaticFiles, ByteRanges) {
  ScratchDir dir;
  writeSite(dir);
  TestServer server(servingFrom(dir));

  // Both ends of a range count, so 2-5 is four bytes, and the total of 20 follows the slash in
  // Content-Range.
  auto one = get(server, "/sub/a.txt", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header("Content-Range"), "bytes 2-5/20");
  EXPECT_EQ(one.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(one.body, "2345");

  // A range without a start counts from the end: the last 3 of 20 bytes are offsets 17 to 19,
  // "hij".
  auto suffix = get(server, "/sub/a.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "hij");

  // An open end runs to the last byte, so "10-" is reported as 10-19. Two ranges in one request
  // make the answer multipart.
  auto several = get(server, "/sub/a.txt", {{"Range", "bytes=0-1,10-"}});
  EXPECT_EQ(several.status, 206);
  const std::string type = several.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server picks the boundary, so it is read from the header and then used to build the whole
  // expected body.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part has its own type and range, and the two extra dashes after the last boundary close
  // the body. An exact comparison catches a missing or surplus line break.
  EXPECT_EQ(several.body, "--" + boundary +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/20\r\n\r\n01"
                              "\r\n--" + boundary +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 10-19/20\r\n\r\n"
                              "abcdefghij\r\n--" + boundary + "--\r\n");
  // The length covers the boundaries and part headers too, not just the 12 bytes of file content.
  EXPECT_EQ(several.header("Content-Length"), std::to_string(several.body.size()));

  // The last valid offset is 19, so neither range touches the file. Only when no range can be met
  // is the answer 416, with the size given so the client can ask again.
  auto none = get(server, "/sub/a.txt", {{"Range", "bytes=20-,30-40"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("Content-Range"), "bytes */20");

  // An end before its start is not a valid range, so the header is ignored and the whole file
  // sent. That differs from a valid range beyond the end, which gives 416.
  auto malformed = get(server, "/sub/a.txt", {{"Range", "bytes=5-1"}});
  EXPECT_EQ(malformed.status, 200);
  EXPECT_EQ(malformed.body, "0123456789abcdefghij");
}

TEST(StaticFiles, ConditionalRequests) {
  ScratchDir dir;
  writeSite(dir);
  TestServer server(servingFrom(dir));
  auto first = get(server, "/sub/a.txt");
  ASSERT_EQ(first.status, 200);
  const std::string modified = first.header("Last-Modified");
  // The later requests send this value back as it stands, so its form is checked before it is
  // relied on.
  ASSERT_TRUE(std::regex_match(modified, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << modified;
  EXPECT_EQ(first.header("Accept-Ranges"), "bytes");

  // The file's own date counts as unchanged: only a later modification would bring the body again.
  auto unchanged = get(server, "/sub/a.txt", {{"If-Modified-Since", modified}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_FALSE(unchanged.hasHeader("Content-Length"));

  auto old = get(server, "/sub/a.txt", {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}});
  EXPECT_EQ(old.status, 200);

  // The file was changed after 1998, so the client's condition fails and it gets 412 instead of
  // the content.
  auto precondition = get(server, "/sub/a.txt", {{"If-Unmodified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}});
  EXPECT_EQ(precondition.status, 412);

  // The star matches whatever version exists, so for a file that is there a GET is answered as not
  // modified.
  auto noneMatch = get(server, "/sub/a.txt", {{"If-None-Match", "*"}});
  EXPECT_EQ(noneMatch.status, 304);

  // If-Range guards a partial download: when the validator does not match the file, the range is
  // dropped and all 20 bytes are sent, so a client cannot join pieces of two versions.
  auto rangeStale = get(server, "/sub/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"some-tag\""}});
  EXPECT_EQ(rangeStale.status, 200);
  EXPECT_EQ(rangeStale.body.size(), 20u);
  auto rangeFresh = get(server, "/sub/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", modified}});
  EXPECT_EQ(rangeFresh.status, 206);
  EXPECT_EQ(rangeFresh.body, "0");
}

TEST(StaticFiles, EveryMethodIsAnsweredLikeGetAndHeadWithoutBody) {
  ScratchDir dir;
  writeSite(dir);
  TestServer server(servingFrom(dir));
  // Lower-case "get" is in the list because it is a different method name from GET, and must be
  // answered the same way.
  for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    auto res = httpRequest(server.port(), method, "/sub/a.txt", "ignored body");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "0123456789abcdefghij");
  }
  // The raw bytes are needed here: the last check proves that nothing follows the blank line,
  // although Content-Length announces 20.
  const std::string raw =
      orvane::testing::rawExchange(server.port(), "HEAD /sub/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto head = orvane::testing::parseResponse(raw, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "20");
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

TEST(StaticFiles, LargeFileIsSentWholeAndAClientLeavingEarlyHarmsNothing) {
  // A client that closed while a file was being sent used to end the process (SIGPIPE).
  ScratchDir dir;
  std::string big(8 * 1024 * 1024, '\0');
  // The repeating alphabet makes the byte at any offset known, so lost, doubled or shifted blocks
  // show up, and the first three bytes must be "abc".
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  dir.write("big.txt", big);
  TestServer server(servingFrom(dir));
  auto whole = get(server, "/big.txt");
  EXPECT_EQ(whole.status, 200);
  // Compared as a boolean so that a failure prints only a size and not two texts of 8 MiB.
  EXPECT_TRUE(whole.body == big) << "body of " << whole.body.size() << " bytes differs";

  for (int i = 0; i < 5; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL shields the test process itself: should the server have closed the connection,
    // send fails with an error instead of raising SIGPIPE here.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char some[1024];
    // Waiting for the first bytes ensures that the answer is under way when the client leaves. At
    // most 1 KiB of 8 MiB is taken, so the server still has plenty to send.
    ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);
    ::close(fd);  // with unread data: the server's next send meets a reset
  }
  // A further request shows that the server still answers after the five broken connections.
  auto after = get(server, "/big.txt", {{"Range", "bytes=0-2"}});
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, "abc");
  // With no time to wait, -1 means that the process is still running.
  EXPECT_EQ(server.waitExit(std::chrono::milliseconds(0)), -1) << "the server has ended";
}

TEST(StaticFiles, ContentTypesByExtensionOrSniffed) {
  ScratchDir dir;
  // The extension decides first, whatever its case and whatever the content: "pic.png" holds plain
  // words and is still image/png. The names without an extension are judged by their first bytes,
  // with leading blanks skipped before the doctype. The two binary contents are given a length
  // because they hold NUL bytes, at which a plain C string would end.
  const struct {
    const char* name;
    std::string content;
    const char* type;
  } cases[] = {
      {"page.html", "x", "text/html; charset=utf-8"},
      {"style.CSS", "x", "text/css; charset=utf-8"},
      {"app.js", "x", "text/javascript; charset=utf-8"},
      {"data.json", "{}", "application/json"},
      {"pic.png", "not really", "image/png"},
      {"font.woff2", "x", "font/woff2"},
      {"sniffed-html", "  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"sniffed-png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png"},
      {"sniffed-pdf", "%PDF-1.4\n", "application/pdf"},
      {"sniffed-text", "just words\n", "text/plain; charset=utf-8"},
      {"sniffed-binary", std::string("\0\1\2\3\4", 5), "application/octet-stream"},
      {"notes.toon", "views[#0]:", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) dir.write(fs::path("types") / c.name, c.content);
  TestServer server(servingFrom(dir));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(server, std::string("/types/") + c.name);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), c.type);
    EXPECT_EQ(res.body, c.content);
  }
}

// Options for a server whose every event loop a test reaches with eventLoopCount() connections in a row.
ServerOptions servingOnEveryLoop(const ScratchDir& dir) {
  ServerOptions options = servingFrom(dir);
  // The options are changed in place, so this has to happen before a server is started from them.
  dealLoopsInTurn(options);
  return options;
}

// Asks for the target on several connections, so that every event loop of a server started with
// servingOnEveryLoop has had it (and keeps it open, when it can be cached); gives the answers.
std::vector<HttpResponse> getOnEveryLoop(const TestServer& server, std::string_view target) {
  std::vector<HttpResponse> answers;
  // One connection for each loop is enough only because the server deals them out in turn; with
  // plain servingFrom options a loop might be left out.
  for (unsigned i = 0; i < eventLoopCount(); ++i) answers.push_back(get(server, target));
  return answers;
}

void writeOver(const fs::path& path, std::string_view content) {
  // Bytes beyond the new content stay as they were: "PAGE" written over "page one" leaves "PAGE
  // one", still 8 bytes, so neither the size nor the inode gives the change away.
  std::FILE* file = std::fopen(path.c_str(), "r+");  // in place: same inode, no truncation
  // A failed ASSERT leaves only this helper, not the test that called it; the test is still marked
  // as failed.
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fclose(file);
}

// A file served again and again must never be answered from what it was: each change between
// two requests shows in the next answer, on whichever event loop it lands.
TEST(StaticFiles, AChangeBetweenTwoRequestsShowsInTheNext) {
  using Clock = fs::file_time_type::clock;
  // Used after the table, where a file gets an older date while its content stays the same.
  const auto lastYear = Clock::now() - std::chrono::hours(24 * 365);
  // Each change gets the root folder and runs between two rounds of requests; the status and body
  // are what the second round must see.
  const struct {
    const char* name;
    const char* target;
    std::function<void(const fs::path&)> change;
    int status;
    std::string body;
  } cases[] = {
      {"replaced by rename", "/sub/page.html",
       [](const fs::path& root) {
         // The temporary stream is closed at the end of its statement, so the content is written
         // out before the rename puts the new file in place.
         std::ofstream(root / "sub/new.html") << "new page";
         fs::rename(root / "sub/new.html", root / "sub/page.html");
       },
       200, "new page"},
      {"renamed away", "/sub/page.html",
       [](const fs::path& root) { fs::rename(root / "sub/page.html", root / "sub/moved.html"); }, 404,
       "404 page not found\n"},
      {"deleted", "/sub/page.html", [](const fs::path& root) { fs::remove(root / "sub/page.html"); }, 404,
       "404 page not found\n"},
      {"edited in place, same size", "/sub/page.html",
       [](const fs::path& root) { writeOver(root / "sub/page.html", "PAGE"); }, 200, "PAGE one"},
      {"edited in place, longer", "/sub/page.html",
       [](const fs::path& root) { std::ofstream(root / "sub/page.html", std::ios::app) << " and more"; }, 200,
       "page one and more"},
      {"truncated in place", "/sub/page.html", [](const fs::path& root) { fs::resize_file(root / "sub/page.html", 4); },
       200, "page"},
      {"replaced by a link elsewhere", "/sub/page.html",
       [](const fs::path& root) {
         // A symlink cannot be created over an existing name, so it is made under another name and
         // then renamed over the page. Its target is resolved from "sub", hence the step up.
         fs::create_symlink("../other.html", root / "sub/link");
         fs::rename(root / "sub/link", root / "sub/page.html");
       },
       200, "other page"},
      {"replaced by a link into the data directory", "/sub/page.html",
       [](const fs::path& root) {
         // The path itself looks harmless and was served a moment ago, yet it now ends in the data
         // directory, so it must turn into a 404.
         fs::create_symlink("../data/messages.toon", root / "sub/link");
         fs::rename(root / "sub/link", root / "sub/page.html");
       },
       404, "404 page not found\n"},
      {"a link pointed elsewhere", "/linked.html",
       [](const fs::path& root) {
         // The page that was served before is not touched here; only the link to it moves.
         // Watching the opened file alone would miss this change.
         fs::create_symlink("other.html", root / "link.tmp");
         fs::rename(root / "link.tmp", root / "linked.html");
       },
       200, "other page"},
      {"index replaced", "/sub/",
       [](const fs::path& root) {
         std::ofstream(root / "sub/index.new") << "new index";
         fs::rename(root / "sub/index.new", root / "sub/index.html");
       },
       200, "new index"},
      {"index deleted: the listing", "/sub/", [](const fs::path& root) { fs::remove(root / "sub/index.html"); }, 200,
       "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n"
       "<title>/sub/</title>\n<pre>\n<a href=\"./page.html\">page.html</a>\n</pre>\n"},
      {"directory replaced", "/sub/page.html",
       [](const fs::path& root) {
         // The old page keeps its inode and content and merely moves to "stale" with its folder.
         // What changes is the directory above it, so the path has to be looked up anew.
         fs::create_directories(root / "fresh");
         std::ofstream(root / "fresh/page.html") << "fresh page";
         fs::rename(root / "sub", root / "stale");
         fs::rename(root / "fresh", root / "sub");
       },
       200, "fresh page"},
      {"directory replaced by a link into the data directory", "/sub/page.html",
       [](const fs::path& root) {
         // The data directory gets a file of the same name, so the path does lead to something
         // readable after the swap, and the 404 must come from the refusal.
         std::ofstream(root / "data/page.html") << "secret";
         fs::rename(root / "sub", root / "stale");
         fs::create_directory_symlink("data", root / "sub");
       },
       404, "404 page not found\n"},
      {"directory deleted", "/sub/", [](const fs::path& root) { fs::remove_all(root / "sub"); }, 404,
       "404 page not found\n"},
  };
  // Every case gets its own folder and server, because the changes destroy the layout that the
  // next case starts from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("sub/page.html", "page one");
    dir.write("sub/index.html", "index");
    dir.write("other.html", "other page");
    dir.write("data/messages.toon", "messages[#0]:");
    fs::create_symlink("sub/page.html", dir.path() / "linked.html");
    TestServer server(servingOnEveryLoop(dir));
    // This round lets every loop serve the target and perhaps keep it. A failure here stops the
    // test, since the second round would prove nothing without it.
    for (const auto& before : getOnEveryLoop(server, c.target)) ASSERT_EQ(before.status, 200);
    c.change(dir.path());
    for (const auto& after : getOnEveryLoop(server, c.target)) {
      EXPECT_EQ(after.status, c.status);
      EXPECT_EQ(after.body, c.body);
      if (c.status == 200) {
        // A kept length would show here: appending makes "page one" grow from 8 to 17 bytes,
        // truncating cuts it to 4.
        EXPECT_EQ(after.header("Content-Length"), std::to_string(c.body.size()));
      }
    }
  }

  // Only the time changes: the Last-Modified answers follow it, and so do the conditional ones.
  ScratchDir dir;
  dir.write("page.html", "page");
  TestServer server(servingOnEveryLoop(dir));
  const std::string first = get(server, "/page.html").header("Last-Modified");
  for (const auto& before : getOnEveryLoop(server, "/page.html")) ASSERT_EQ(before.header("Last-Modified"), first);
  // Size, content and inode stay the same, so only the date can tell the server that what it holds
  // is out of date.
  fs::last_write_time(dir.path() / "page.html", lastYear);
  for (const auto& after : getOnEveryLoop(server, "/page.html")) {
    EXPECT_NE(after.header("Last-Modified"), first);
    EXPECT_EQ(after.body, "page");
  }
  const std::string changed = get(server, "/page.html").header("Last-Modified");
  EXPECT_EQ(get(server, "/page.html", {{"If-Modified-Since", first}}).status, 304);  // older is not newer
  // If-Range wants the same date, not merely one that is not older. The former date no longer
  // matches, so the range is ignored and the full page sent, while the current date below gives
  // 206.
  auto stale = get(server, "/page.html", {{"Range", "bytes=0-0"}, {"If-Range", first}});
  EXPECT_EQ(stale.status, 200);
  auto fresh = get(server, "/page.html", {{"Range", "bytes=0-0"}, {"If-Range", changed}});
  EXPECT_EQ(fresh.status, 206);
}

// A file asked for again stays open in the server rather than being opened anew, and is let go
// once it changed.
TEST(StaticFiles, AServedFileIsKeptOpenUntilItChanges) {
  ScratchDir dir;
  dir.write("page.html", "page");
  dir.write("index.html", "home");
  TestServer server(servingOnEveryLoop(dir));
  // Counts the server's open descriptors through /proc, where each one is a link to the file it
  // has open.
  auto openCopies = [&](const std::string& name) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(server.pid()) / "fd")) {
      // A descriptor may be closed between listing the folder and reading its link; the error code
      // lets such an entry be skipped instead of throwing.
      std::error_code ec;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.filename() == name) ++count;
    }
    return count;
  };
  getOnEveryLoop(server, "/page.html");
  getOnEveryLoop(server, "/");
  // Several copies are allowed, since each event loop may hold its own; the check after the repeat
  // only asks that the number does not grow.
  EXPECT_GE(openCopies("page.html"), 1);
  EXPECT_GE(openCopies("index.html"), 1);
  const int before = openCopies("page.html");
  getOnEveryLoop(server, "/page.html");
  EXPECT_EQ(openCopies("page.html"), before) << "opened again for a repeated request";
  fs::remove(dir.path() / "page.html");
  // The deleted page is not asked for again. Requests for another target must be enough for every
  // loop to let go of it.
  getOnEveryLoop(server, "/");
  // Linux adds " (deleted)" to the link of an open file whose name is gone, so this counts
  // descriptors still holding the removed page.
  EXPECT_EQ(openCopies("page.html (deleted)"), 0);
}

// Hidden dot paths are refused on their text, before the open-file cache, the direct open of a
// directory's index.html or a compressed copy is looked at: no loop answers them, whatever it has
// served and kept before, and a file or directory renamed to a dot name is gone from its old path
// and hidden at its new one.
TEST(StaticFiles, HiddenDotPathsStayHiddenWhateverIsCachedOrCompressed) {
  // Each body repeats one letter, so an answer taken from the wrong file is plain to see.
  const std::string page(2048, 'p');
  const std::string secret(2048, 's');
  ScratchDir dir;
  dir.write("page.html", page);
  dir.write("shown.html", page);
  dir.write("docs/index.html", page);
  dir.write(".env", secret);
  // Lies where a ready-made Brotli copy of .env would be looked for, so a request that accepts
  // "br" could bring it out if the name were not refused first.
  dir.write(".env.br", "precompressed secret");
  dir.write(".git/index.html", secret);
  dir.write("sub/.hidden/index.html", secret);
  dir.write(".well-known/security.txt", page);
  // Forty long names fill the root listing, which is expected to arrive compressed further down.
  for (int i = 0; i < 40; ++i) dir.write("file-with-a-long-name-" + std::to_string(i) + ".txt", "x");
  // Reached through a link whose own name has no dot: served, as the path's text decides.
  fs::create_symlink(".env", dir.path() / "public.txt");
  ServerOptions options = servingOnEveryLoop(dir);
  options.env.emplace_back("ORVANE_DOT_FILES", "hide");
  options.env.emplace_back("ORVANE_COMPRESSION", "on");
  TestServer server(options);

  // The same path is tried uncompressed, with Brotli and with gzip, since each may be answered
  // from a different stored copy.
  const Headers codings[] = {{}, {{"Accept-Encoding", "br"}}, {{"Accept-Encoding", "gzip"}}};
  // Each request on every event loop, each loop asked twice, so that any cached answer is used.
  auto onEveryLoop = [&](std::string_view target, const Headers& headers) {
    std::vector<HttpResponse> answers;
    for (unsigned i = 0; i < 2 * eventLoopCount(); ++i) answers.push_back(get(server, target, headers));
    return answers;
  };
  auto expectHidden = [&](std::string_view target) {
    SCOPED_TRACE(target);
    for (const Headers& headers : codings) {
      for (const HttpResponse& res : onEveryLoop(target, headers)) {
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, "404 page not found\n");
        // A coding on the 404 would mean that the request had got as far as the compressed copies.
        EXPECT_FALSE(res.hasHeader("Content-Encoding"));
      }
    }
  };
  auto expectServed = [&](std::string_view target, const std::string& body) {
    SCOPED_TRACE(target);
    for (const Headers& headers : codings) {
      for (const HttpResponse& res : onEveryLoop(target, headers)) {
        EXPECT_EQ(res.status, 200);
        // Decoding by whatever coding the answer names lets one check cover all three kinds of
        // request.
        EXPECT_EQ(orvane::testing::decodeContent(res.body, res.header("Content-Encoding")), body);
      }
    }
  };

  // The visible pages come first, so the loops have already served and kept files when the hidden
  // paths are asked for.
  for (const char* target : {"/page.html", "/shown.html", "/docs/", "/.well-known/security.txt"}) {
    expectServed(target, page);
  }
  // The body is that of .env, reached under a name without a dot, while "/.env" itself is refused
  // just below.
  expectServed("/public.txt", secret);
  for (const char* target : {"/.env", "/.env.br", "/.git/", "/.git/index.html", "/sub/.hidden/",
                             "/sub/.hidden/index.html"}) {
    expectHidden(target);
  }
  const HttpResponse listing = get(server, "/", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(listing.header("Content-Encoding"), "br");
  const std::string entries = orvane::testing::decodeContent(listing.body, "br");
  EXPECT_THAT(entries, testing::HasSubstr("<a href=\"./.well-known/\">.well-known/</a>\n"));
  EXPECT_THAT(entries, testing::HasSubstr("<a href=\"./public.txt\">public.txt</a>\n"));
  // The link to .env is listed as public.txt, so neither its target nor any dot name but
  // .well-known may appear in the page.
  EXPECT_THAT(entries, testing::Not(testing::HasSubstr(".env")));
  EXPECT_THAT(entries, testing::Not(testing::HasSubstr(".git")));

  // Served and kept open on every loop, then renamed to a dot name.
  fs::rename(dir.path() / "shown.html", dir.path() / ".shown.html");
  // Renaming the folder hides the index below it, although the index file itself keeps its name
  // and content.
  fs::rename(dir.path() / "docs", dir.path() / ".docs");
  for (const char* target : {"/shown.html", "/docs/"}) {
    for (const HttpResponse& res : onEveryLoop(target, {})) EXPECT_EQ(res.status, 404) << target;
  }
  expectHidden("/.shown.html");
  expectHidden("/.docs/");
  // An unrelated page must still be served after the renames, in all three codings.
  expectServed("/page.html", page);
}

TEST(PageViews, FileHoldsEachViewExactly) {
  ScratchDir dir;
  writeSite(dir);
  TestServer server(servingFrom(dir));
  get(server, "/", {{"User-Agent", "TestAgent/1.0"}});
  get(server, "/a%20file.html?q=1", {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64), like Gecko"}});
  get(server, "/sub/a.txt");  // the client sends no User-Agent
  get(server, "/data/messages.toon", {{"User-Agent", "true"}});
  get(server, "/bell%07", {{"User-Agent", "x"}});
  // Each request is answered before the next is sent, so the rows come in the order of the calls
  // above.
  const std::string text = waitForRows(dir, 5);
  const std::string ip = R"("127\.0\.0\.1:\d+")";
  // Shows how each field is written. The path is decoded and loses its query, but a control
  // character stays as %07. Values are quoted only where needed: the address for its colon, the
  // long agent for its comma, "true" because it would read as a boolean, and a missing agent as an
  // empty string. A full match also rules out anything after the last stamp.
  const std::regex expected(quoteRegex(header(5)) +
                            "\n  /," + ip + ",TestAgent/1\\.0," + kStamp +
                            "\n  /a file\\.html," + ip + R"(,"Mozilla/5\.0 \(X11; Linux x86_64\), like Gecko",)" + kStamp +
                            "\n  /sub/a\\.txt," + ip + ",\"\"," + kStamp +
                            "\n  /data/messages\\.toon," + ip + ",\"true\"," + kStamp +
                            "\n  /bell%07," + ip + ",x," + kStamp);
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(PageViews, RequestsThatNeverReachTheRootHandlerAreNotRecorded) {
  ScratchDir dir;
  writeSite(dir);
  TestServer server(servingFrom(dir));
  httpRequest(server.port(), "OPTIONS", "/index.html");
  get(server, "/sub//a.txt");
  get(server, "/api/health");
  get(server, "/counted");
  // The one request that counts is sent last, so a row from any earlier one would stand in its
  // place or push the count past 1.
  const std::string text = waitForRows(dir, 1);
  EXPECT_THAT(text, testing::HasSubstr("\n  /counted,"));
}

TEST(PageViews, Ipv6ClientIsRecordedWithBrackets) {
  ScratchDir dir;
  TestServer server(servingFrom(dir));
  // The test opens its own socket because the usual helper reaches the server over 127.0.0.1.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(server.port());
  addr.sin6_addr = in6addr_loopback;
  // A machine without IPv6 loopback skips the test; the socket is closed first, as nothing else
  // owns it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const std::string request = "GET /v6 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[4096];
  // Reads until the server closes the connection, as the request asks, so the answer is complete
  // before the file is looked at.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  const std::string text = waitForRows(dir, 1);
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n  /v6,"\[::1\]:\d+","",)"))) << text;
}

TEST(PageViews, PremadeFileIsKeptAndExtended) {
  ScratchDir dir;
  const std::string rows =
      "  /old,\"10.0.0.1:5\",Agent/1,\"2025-01-02T03:04:05+07:00\"\n"
      "  \"/with, comma\",\"10.0.0.2:6\",\"\",\"2025-01-02T03:04:06+07:00\"";
  // The file ends without a newline, just as the server leaves it, so the new row has to start
  // with one.
  dir.write(kViewsFile, header(2) + "\n" + rows);
  TestServer server(servingFrom(dir));
  EXPECT_EQ(server.log().find("Page views"), std::string::npos) << server.log();  // loaded silently
  get(server, "/new");
  const std::string text = waitForRows(dir, 3);
  // The old rows must come back byte for byte, with their quoting and their +07:00 offsets; only
  // the count in the header goes from 2 to 3.
  const std::regex expected(quoteRegex(header(3) + "\n" + rows) + R"(\n  /new,"127\.0\.0\.1:\d+","",)" + kStamp);
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(PageViews, UnloadableFileIsSetAsideAndTheLogStartsEmpty) {
  ScratchDir dir;
  // The header promises three rows and only one follows, so the table cannot be loaded.
  const std::string broken = "views[#3]{path,ip,user_agent,timestamp}:\n  /only,one,row,here";
  dir.write(kViewsFile, broken);
  TestServer server(servingFrom(dir));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    if (entry.path().filename().string().starts_with("pageviews.toon.corrupt-")) aside.push_back(entry.path());
  }
  // Found without any request being made: the move happens while the server starts.
  ASSERT_EQ(aside.size(), 1u);
  // The renamed file keeps its exact content, so the owner can still repair it by hand.
  EXPECT_EQ(dir.read(fs::path("data") / aside[0].filename()), broken);
  EXPECT_TRUE(std::regex_search(
      server.log(), std::regex(R"(\d\d:\d\d:\d\d \xE2\x9A\xA0\xEF\xB8\x8F  Page views not loaded: .+; moved \./data/pageviews\.toon to \./data/pageviews\.toon\.corrupt-\d{8}T\d{6}\n)")))
      << server.log();
  get(server, "/first");
  // The count starts over at 1; nothing from the broken table is carried along.
  EXPECT_THAT(waitForRows(dir, 1), testing::HasSubstr("\n  /first,"));
}

// Many concurrent requests: each becomes exactly one row.
void burst(const TestServer& server, int requests, std::atomic<int>& answered) {
  // The clients share the numbers by stepping: client 3 takes 3, 23, 43 and so on. Each number
  // below the total is asked for exactly once, and 500 requests make 25 for each client.
  constexpr int kClients = 20;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is copied because the loop changes it while threads are starting. The rest
    // is taken by reference, which holds since all threads are joined before the function returns.
    clients.emplace_back([&, c] {
      for (int i = c; i < requests; i += kClients) {
        auto res = get(server, "/burst/" + std::to_string(i));
        // No such files exist, so 404 is the proper answer. The counter is atomic because all
        // clients add to it.
        if (res.status == 404) ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
}

TEST(PageViews, BurstOfConcurrentRequestsGivesOneRowEach) {
  ScratchDir dir;
  TestServer server(servingFrom(dir));
  get(server, "/before");
  // With one view already on disk, the burst has to extend an existing file, and the total becomes
  // 501.
  waitForRows(dir, 1);
  std::atomic<int> answered = 0;
  burst(server, 500, answered);
  ASSERT_EQ(answered, 500);
  const std::string text = waitForRows(dir, 501);
  for (int i = 0; i < 500; ++i) {
    // The comma ends the path, so "/burst/1" is not mistaken for "/burst/10". Rows may be in any
    // order, as the clients run side by side.
    EXPECT_THAT(text, testing::HasSubstr("\n  /burst/" + std::to_string(i) + ",")) << i;
  }
}

TEST(PageViews, SigtermRightAfterABurstKeepsEveryAnsweredView) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    ScratchDir dir;
    TestServer server(servingFrom(dir));
    std::atomic<int> answered = 0;
    burst(server, 300, answered);
    // The signal follows at once, with no wait for the file, so views not yet written have to be
    // saved during shutdown.
    const int status = server.stop(signal);
    // The process must end by itself with code 0; being killed by the signal would not count as a
    // normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(server.log(), testing::HasSubstr(std::string("\xF0\x9F\x9B\x91 Stopped on ") +
                                                 (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                                 ": 300 page views saved in ./data/pageviews.toon\n"));
    // Read once and without waiting: the process is gone, so whatever is missing now will never
    // arrive.
    const std::string text = dir.read(kViewsFile);
    EXPECT_TRUE(text.starts_with(header(300) + "\n")) << text.substr(0, 200);
    EXPECT_EQ(countRows(text), 300u);
  }
}

}  // namespace
