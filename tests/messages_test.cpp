// The contact, messages and health endpoints and the messages file, against the real server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::hasShape;
using orvane::testing::HttpResponse;
using orvane::testing::httpRequest;
using orvane::testing::readText;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;

// Relative to the server's working directory. The tests join it to workDir() or the scratch
// directory, while the log names the same file as ./data/messages.toon.
constexpr const char* kFile = "data/messages.toon";
// The reason follows this prefix directly: "read ..." for a missing file, "unmarshal toon: ..."
// for one that does not parse. Tests that expect a quiet start search for the bare prefix.
const std::string kWarning = "\xE2\x9A\xA0\xEF\xB8\x8F  No existing TOON data, starting fresh: ";
const std::string kLoaded = "\xF0\x9F\x93\x82 Loaded ";
const std::string kNewMessage = "\xF0\x9F\x93\xA9 [TOON] Pesan baru dari ";

// The first line of the document, with the row count in it and no line break at its end. Rows are
// appended as "\n  ...", so the rows of an existing document can be kept and its count changed by
// cutting at the first '\n' and putting another header in front.
std::string header(std::size_t count) {
  return orvane::testing::tableHeader("messages", count, "id,name,email,subject,message,created_at");
}

// Length of the local time stamp ("2025-01-02T03:04:05+07:00" or "...Z") at the start of text, or 0.
std::size_t timeStampLength(std::string_view text) {
  constexpr std::string_view kDateTime = "####-##-##T##:##:##";
  // The shape is 19 characters long and one more is needed for the zone, so a text under 20
  // characters gives 0 and the index below stays in range.
  if (text.size() < kDateTime.size() + 1 || !hasShape(text.substr(0, kDateTime.size()), kDateTime)) return 0;
  if (text[kDateTime.size()] == 'Z') return kDateTime.size() + 1;
  // substr cuts off at the end of the text, so a short tail gives a shorter zone instead of an
  // exception. A stamp ending in "+07:00" gives 19 + 6 = 25, one ending in "Z" gives 20.
  const std::string_view zone = text.substr(kDateTime.size(), 6);
  return hasShape(zone, "+##:##") || hasShape(zone, "-##:##") ? kDateTime.size() + 6 : 0;
}

// The text with every time stamp replaced by "T", so the rest can be compared byte for byte.
std::string withoutTimes(std::string_view text) {
  std::string out;
  // Each pass removes a whole stamp or one byte, so the loop ends. Quotes around a stamp stay:
  // "2025-01-02T03:04:05+07:00" in quotes becomes "T" in quotes, and text that already holds "T"
  // is unchanged, so expected strings may be written either way.
  while (!text.empty()) {
    if (const std::size_t length = timeStampLength(text)) {
      out += 'T';
      text.remove_prefix(length);
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

// Every integer that follows the marker in text, in order.
std::vector<long long> numbersAfter(const std::string& text, const std::string& marker) {
  std::vector<long long> out;
  // The marker has to be followed by a number wherever it occurs, since stoll throws otherwise.
  // stoll stops at the first character that is no digit, so "{\"id\":12,\"name\"" gives 12. A text
  // without the marker gives an empty list.
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    out.push_back(std::stoll(text.substr(at + marker.size())));
  }
  return out;
}

HttpResponse post(const TestServer& server, const std::string& body) {
  return httpRequest(server.port(), "POST", "/api/contact", body);
}

// Builds the body by pasting the arguments in unescaped, so callers pass text that is already
// valid inside a JSON string: "\\n" in C++ source sends the two characters \n, which the server
// decodes to a line break. The subject comes last here because it has a default, though it
// precedes the message in the JSON.
std::string contact(const std::string& name, const std::string& email, const std::string& message,
                    const std::string& subject = "") {
  return R"({"name":")" + name + R"(","email":")" + email + R"(","subject":")" + subject + R"(","message":")" +
         message + R"("})";
}

// Holds for refusals as well as successes. The checks are EXPECTs, so a wrong header does not hide
// the others, and the caller's SCOPED_TRACE tells which request it was.
void expectJsonAnswer(const HttpResponse& res) {
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
}

// The whole body of an accepted insert, line break included. Comparing with it checks the ID given
// as well as the success.
std::string okId(long long id) {
  return R"({"success":true,"message":"pesan berhasil dikirim","data":{"id":)" + std::to_string(id) + "}}\n";
}

#ifdef ORVANE_FAILPOINTS
// A run-time constant instead of an #ifdef around the test, so the crash test is compiled in both
// builds and reports itself as skipped where the crash points are absent.
constexpr bool kCrashPoints = true;
#else
constexpr bool kCrashPoints = false;
#endif

// A file of count messages as the server writes it, each row with a fixed time stamp.
std::string storedFile(std::size_t count) {
  std::string text = header(count);
  for (std::size_t i = 1; i <= count; ++i) {
    text += "\n  " + std::to_string(i) + ",Sender " + std::to_string(i) + ",s" + std::to_string(i) +
            "@example.org,Hi,\"Hello, number " + std::to_string(i) + "\",\"2025-01-02T03:04:05+07:00\"";
  }
  return text;
}

// The row that posting storedBody(id) has to produce. Its time is "T" because the server stamps
// the message itself, so it is only comparable after withoutTimes. storedFile, storedRow and
// storedBody must change together.
std::string storedRow(long long id) {
  return "\n  " + std::to_string(id) + ",Sender " + std::to_string(id) + ",s" + std::to_string(id) +
         "@example.org,Hi,\"Hello, number " + std::to_string(id) + "\",\"T\"";
}

std::string storedBody(long long id) {
  return contact("Sender " + std::to_string(id), "s" + std::to_string(id) + "@example.org",
                 "Hello, number " + std::to_string(id), "Hi");
}

// Tells writing in place from replacement: a file renamed over the old one brings its own inode.
// If stat fails the check is recorded and 0 is returned, as info starts zeroed.
ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

const std::string kMethodNotAllowed = "{\"success\":false,\"message\":\"method not allowed\"}\n";
const std::string kInvalidJson = "{\"success\":false,\"message\":\"invalid JSON body\"}\n";
const std::string kRequired = "{\"success\":false,\"message\":\"name, email dan message wajib diisi\"}\n";
const std::string kControl = "{\"success\":false,\"message\":\"karakter kontrol tidak diizinkan\"}\n";

// The entries of ./data other than the statistics' own files (their journal, which a start makes,
// and their summary): what the messages store left there.
std::vector<fs::path> messageFilesIn(const fs::path& data) {
  // Whatever is not one of the two statistics files is returned, so a leftover temporary or a file
  // set aside shows up too. The order is that of the directory, which is unspecified, so callers
  // check the number or each name.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name != "stats-today.txt" && name != "stats.toon") found.push_back(entry.path());
  }
  return found;
}

// The cases run in order against one server, so the accepted ones must get IDs 1 to 5 without a
// gap. A refused request that used up an ID would make every later okId fail.
TEST(ContactEndpoint, AnswersEveryEdgeCaseAndStoresOnlyWhatItAccepts) {
  TestServer server;
  const struct {
    const char* what;
    const char* method;
    std::string body;
    int status;
    // The complete body, compared byte for byte with its final line break.
    std::string answer;
  } cases[] = {
      {"GET", "GET", "", 405, kMethodNotAllowed},
      {"lower-case post", "post", contact("A", "a@b", "m"), 405, kMethodNotAllowed},
      {"PUT", "PUT", contact("A", "a@b", "m"), 405, kMethodNotAllowed},
      {"empty body", "POST", "", 400, kInvalidJson},
      {"not JSON", "POST", "name=Ana", 400, kInvalidJson},
      {"array", "POST", "[]", 400, kInvalidJson},
      {"ends inside the value", "POST", R"({"name":"Ana","email":"a@b")", 400, kInvalidJson},
      {"id as text", "POST", R"({"id":"5","name":"A","email":"a@b","message":"m"})", 400, kInvalidJson},
      {"id with fraction", "POST", R"({"id":1.5,"name":"A","email":"a@b","message":"m"})", 400, kInvalidJson},
      {"id too large", "POST", R"({"id":9223372036854775808,"name":"A","email":"a@b","message":"m"})", 400,
       kInvalidJson},
      {"name as number", "POST", R"({"name":7,"email":"a@b","message":"m"})", 400, kInvalidJson},
      {"null body", "POST", "null", 400, kRequired},
      {"blank name", "POST", contact("   ", "a@b", "m"), 400, kRequired},
      {"no-break space email", "POST", contact("A", "\\u00a0", "m"), 400, kRequired},
      {"missing message", "POST", R"({"name":"A","email":"a@b"})", 400, kRequired},
      {"bell in message", "POST", contact("A", "a@b", "ding\\u0007"), 400, kControl},
      {"escape in subject", "POST", contact("A", "a@b", "m", "\\u001b[31m"), 400, kControl},
      {"keys in capitals", "POST", R"({"Name":"Caps","EMAIL":"c@d","Message":"hi"})", 200, okId(1)},
      {"id 99 replaced", "POST", R"({"id":99,"name":"B","email":"b@c","message":"m","created_at":"x"})", 200, okId(2)},
      {"no subject, extra member", "POST", R"({"name":"C","email":"c@d","message":"m","phone":"0812"})", 200, okId(3)},
      {"trailing text", "POST", contact("D", "d@e", "m") + " and {more", 200, okId(4)},
      {"leading blanks kept", "POST", contact("  Ana", "a@b", " hi "), 200, okId(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = httpRequest(server.port(), c.method, "/api/contact", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    expectJsonAnswer(res);
  }

  // The list runs from the newest message to the oldest, and the refused requests must be missing
  // from it. The sent ID 99 and created_at "x" must not appear either: that message has ID 2 and a
  // time stamp from the server.
  const auto list = httpRequest(server.port(), "GET", "/api/messages");
  EXPECT_EQ(withoutTimes(list.body),
            "{\"success\":true,\"data\":["
            R"({"id":5,"name":"  Ana","email":"a@b","subject":"","message":" hi ","created_at":"T"},)"
            R"({"id":4,"name":"D","email":"d@e","subject":"","message":"m","created_at":"T"},)"
            R"({"id":3,"name":"C","email":"c@d","subject":"","message":"m","created_at":"T"},)"
            R"({"id":2,"name":"B","email":"b@c","subject":"","message":"m","created_at":"T"},)"
            R"({"id":1,"name":"Caps","email":"c@d","subject":"","message":"hi","created_at":"T"})"
            "]}\n");
  // The file keeps the order of insertion, the reverse of the list. Empty fields are written as
  // "", and text with blanks at its ends is quoted, so that "  Ana" and " hi " keep them when read
  // back.
  EXPECT_EQ(withoutTimes(readText(server.workDir() / kFile)),
            header(5) +
                "\n  1,Caps,c@d,\"\",hi,\"T\""
                "\n  2,B,b@c,\"\",m,\"T\""
                "\n  3,C,c@d,\"\",m,\"T\""
                "\n  4,D,d@e,\"\",m,\"T\""
                "\n  5,\"  Ana\",a@b,\"\",\" hi \",\"T\"");

  // The log comes from another process, so it may lag behind the answers. The list request was
  // sent last, and once its access line is there the snapshot below can be searched for the lines
  // of the earlier inserts.
  ASSERT_TRUE(server.waitForLog("[GET] /api/messages"));
  const std::string log = server.log();
  EXPECT_NE(log.find(kNewMessage + "Caps <c@d> [ID:1]\n"), std::string::npos) << log;
  EXPECT_NE(log.find(kNewMessage + "  Ana <a@b> [ID:5]\n"), std::string::npos) << log;
  // Refusals write nothing but their access lines.
  EXPECT_EQ(log.find("TOON store error"), std::string::npos) << log;
  std::size_t newMessageLines = 0;
  for (std::size_t at = log.find(kNewMessage); at != std::string::npos; at = log.find(kNewMessage, at + 1)) {
    ++newMessageLines;
  }
  // One line for each of the five accepted cases, so no refusal was announced as a new message.
  EXPECT_EQ(newMessageLines, 5u);
}

// Follows one name with a line break through three encodings: escaped in the log, JSON escapes in
// the list, and a quoted string with escapes in the file.
TEST(ContactEndpoint, ControlCharactersNeverBreakTheLogLineButAreStoredAsSent) {
  TestServer server;
  // Line feed, carriage return and tab are accepted, unlike the bell and escape characters of the
  // edge-case test. The server decodes them to real control characters, so the name would start a
  // second log line if it were printed raw.
  const auto res = post(server, contact("Ana\\n2026/01/01 00:00:00 forged\\r", "a@b\\tc", "line one\\nline two"));
  ASSERT_EQ(res.body, okId(1));
  ASSERT_TRUE(server.waitForLog("[ID:1]"));
  // In this literal "\\n" is a backslash and an n, which is what the log must show in place of the
  // line break.
  EXPECT_NE(server.log().find(kNewMessage + "Ana\\n2026/01/01 00:00:00 forged\\r <a@b\\tc> [ID:1]\n"),
            std::string::npos)
      << server.log();
  // The counter-check: the forged date must not stand at the start of a line.
  EXPECT_EQ(server.log().find("\n2026/01/01 00:00:00 forged"), std::string::npos);
  const auto list = httpRequest(server.port(), "GET", "/api/messages");
  EXPECT_NE(list.body.find(R"("name":"Ana\n2026/01/01 00:00:00 forged\r","email":"a@b\tc")"), std::string::npos)
      << list.body;
  EXPECT_EQ(withoutTimes(readText(server.workDir() / kFile)),
            header(1) + "\n  1,\"Ana\\n2026/01/01 00:00:00 forged\\r\",\"a@b\\tc\",\"\",\"line one\\nline two\",\"T\"");
}

TEST(MessagesFile, HoldsTheExactDocumentAfterInserts) {
  // Declared before the server, so it is destroyed after it and the directory outlives the process
  // that works in it.
  ScratchDir dir;
  // The two messages of the format's worked example; the second cannot come through the contact
  // endpoint (its e-mail is empty), so the file starts with both.
  const std::string worked = header(2) +
                             "\n  1,Ana,ana.mail,\"Hello, there\",\"Line one\\nLine two\",\"2025-01-02T03:04:05+07:00\""
                             "\n  2,\"true\",\"\",\"42\",Hi there,\"2025-01-03T10:00:00+07:00\"";
  dir.write(kFile, worked);
  ServerOptions options;
  options.workDir = dir.path();
  TestServer server(options);
  ASSERT_TRUE(server.waitForLog(kLoaded + "2 message(s) from TOON store\n"));
  EXPECT_EQ(readText(dir.path() / kFile), worked);  // not rewritten before the first insert

  // The quoted "true" and "42" of the file must come back as JSON strings, not as a boolean or a
  // number.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages").body,
            "{\"success\":true,\"data\":["
            R"({"id":2,"name":"true","email":"","subject":"42","message":"Hi there","created_at":"2025-01-03T10:00:00+07:00"},)"
            R"({"id":1,"name":"Ana","email":"ana.mail","subject":"Hello, there","message":"Line one\nLine two","created_at":"2025-01-02T03:04:05+07:00"})"
            "]}\n");

  // Each body is paired with the row it must become. contact takes the message before the subject
  // but the row has the subject first, so "007" ends up behind a#b|c. Text that would read as null
  // or a number, or that starts with a dash or bracket or holds a colon, is quoted; a#b|c and x/y
  // stay bare.
  const struct {
    std::string body;
    std::string row;
  } inserts[] = {
      {contact("null", "-dash", "007", "a#b|c"), "3,\"null\",\"-dash\",a#b|c,\"007\",\"T\""},
      {contact("Ana Maria", "x/y", "say \\\"hi\\\" \\\\ ok", "1e5"), "4,Ana Maria,x/y,\"1e5\",\"say \\\"hi\\\" \\\\ ok\",\"T\""},
      {contact("caf\xC3\xA9 \xF0\x9F\x98\x80", "a:b", "tab\\there", "[x]"),
       "5,caf\xC3\xA9 \xF0\x9F\x98\x80,\"a:b\",\"[x]\",\"tab\\there\",\"T\""},
  };
  // Only the rows, starting with their first line break. The header is put in front anew for each
  // comparison, as its count changes.
  std::string want = worked.substr(worked.find('\n'));
  for (std::size_t i = 0; i < std::size(inserts); ++i) {
    SCOPED_TRACE(inserts[i].body);
    ASSERT_EQ(post(server, inserts[i].body).status, 200);
    want += "\n  " + inserts[i].row;
    // Two rows were there before and i + 1 have been added, hence 3 + i. Both sides go through
    // withoutTimes because the first two rows carry real stamps.
    EXPECT_EQ(withoutTimes(readText(dir.path() / kFile)), withoutTimes(header(3 + i) + want));
  }
  const std::string file = readText(dir.path() / kFile);
  EXPECT_NE(file.back(), '\n');
  // Checks the stamps themselves, which the comparisons in the loop mask: the old rows must keep
  // their times when new ones are added.
  EXPECT_NE(file.find("\"2025-01-02T03:04:05+07:00\"\n  2,\"true\",\"\",\"42\",Hi there,\"2025-01-03T10:00:00+07:00\""),
            std::string::npos);
  EXPECT_TRUE(withoutTimes(file).ends_with("\n  5,caf\xC3\xA9 \xF0\x9F\x98\x80,\"a:b\",\"[x]\",\"tab\\there\",\"T\""))
      << file;
}

// The next ID is one more than the largest in the file, wherever that stands: 3, 7, 5 gives 8, and
// 0, -2 gives 1. Nothing is renumbered or sorted, and duplicates are kept. The list is the file
// order reversed, so 3, 7, 5 and the new 8 are listed as 8, 5, 7, 3.
TEST(MessagesFile, StartUpFromPreMadeFiles) {
  const auto row = [](int id) {
    return "\n  " + std::to_string(id) + ",n,e@x,\"\",m,\"2025-01-02T03:04:05+07:00\"";
  };
  const struct {
    const char* what;
    std::string content;
    std::string logLine;  // "" when nothing may be logged about the file
    // The first entry is also the ID the insert must be given.
    std::vector<long long> listedAfterInsert;
  } cases[] = {
      {"unsorted ids", header(3) + row(3) + row(7) + row(5), kLoaded + "3 message(s) from TOON store\n", {8, 5, 7, 3}},
      {"zero and negative ids", header(2) + row(0) + row(-2), kLoaded + "2 message(s) from TOON store\n", {1, -2, 0}},
      {"duplicate ids", header(2) + row(4) + row(4), kLoaded + "2 message(s) from TOON store\n", {5, 4, 4}},
      {"empty list", "messages[#0]:", kLoaded + "0 message(s) from TOON store\n", {1}},
      {"blank lines", "\n   \n\t\n", "", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write(kFile, c.content);
    ServerOptions options;
    options.workDir = dir.path();
    TestServer server(options);
    ASSERT_TRUE(server.waitForLog("\xE2\x9C\x85 TOON store initialized: ./data/messages.toon\n"));
    const std::string log = server.log();
    // A file of blanks alone counts as no data: it is neither reported as loaded nor warned about.
    if (c.logLine.empty()) {
      EXPECT_EQ(log.find(kLoaded), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
      // The load has to be logged before the store is announced as ready; the line before has
      // already made sure that it is there.
      EXPECT_LT(log.find(c.logLine), log.find("TOON store initialized"));
    }
    EXPECT_EQ(log.find(kWarning), std::string::npos) << log;
    ASSERT_EQ(post(server, contact("x", "y", "z")).body, okId(c.listedAfterInsert.front()));
    const std::string list = httpRequest(server.port(), "GET", "/api/messages").body;
    // The marker starts with the opening brace of a list object, so it gives one number per
    // message, in list order.
    EXPECT_EQ(numbersAfter(list, "{\"id\":"), c.listedAfterInsert);
  }
}

// The start makes the data directory but no messages file. Until the first insert the store is
// empty in memory alone, and the list still answers with an empty array.
TEST(MessagesFile, MissingFileWarnsAndIsCreatedByTheFirstInsert) {
  TestServer server;
  ASSERT_TRUE(server.waitForLog("TOON store initialized"));
  EXPECT_NE(server.log().find(kWarning + "read ./data/messages.toon: No such file or directory\n"), std::string::npos)
      << server.log();
  EXPECT_TRUE(fs::is_directory(server.workDir() / "data"));
  EXPECT_FALSE(fs::exists(server.workDir() / kFile));
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/messages").body, "{\"success\":true,\"data\":[]}\n");
  ASSERT_EQ(post(server, contact("Ana", "a@b", "hi")).body, okId(1));
  EXPECT_EQ(withoutTimes(readText(server.workDir() / kFile)), header(1) + "\n  1,Ana,a@b,\"\",hi,\"T\"");
  // Mode 0644. Masking with perms::all leaves the nine permission bits and drops the set-ID and
  // sticky bits from the comparison.
  EXPECT_EQ(fs::status(server.workDir() / kFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A file that does not parse is moved, not deleted or partly loaded: although row 1 is whole, the
// store starts empty and the next ID is 1 again.
TEST(MessagesFile, BrokenFileIsSetAsideWithItsWarningAndTheStoreStartsEmpty) {
  ScratchDir dir;
  // The header promises two rows of six fields and the second has three. That row is the third
  // line of the file, which is the line number the warning must give.
  const std::string broken = header(2) + "\n  1,a,b,c,d,\"2025-01-02T03:04:05+07:00\"\n  2,a,b";
  dir.write(kFile, broken);
  ServerOptions options;
  options.workDir = dir.path();
  TestServer server(options);
  ASSERT_TRUE(server.waitForLog("TOON store initialized"));
  const std::string log = server.log();
  EXPECT_NE(log.find(kWarning + "unmarshal toon: line 3: tabular row width mismatch\n"), std::string::npos) << log;

  const std::vector<fs::path> aside = messageFilesIn(dir.path() / "data");
  // Exactly one file: the broken one under its new name, with nothing left at the old path. This
  // is an ASSERT because aside[0] is used below.
  ASSERT_EQ(aside.size(), 1u);
  const std::string name = aside[0].filename().string();
  EXPECT_TRUE(hasShape(name, "messages.toon.corrupt-########T######")) << name;
  EXPECT_EQ(readText(aside[0]), broken);
  EXPECT_NE(log.find("\xE2\x9A\xA0\xEF\xB8\x8F  Unreadable TOON data set aside: ./data/messages.toon moved to ./data/" +
                     name + "\n"),
            std::string::npos)
      << log;

  EXPECT_EQ(post(server, contact("Ana", "a@b", "hi")).body, okId(1));
  // The insert creates a new messages.toon and must leave the file set aside untouched.
  EXPECT_EQ(readText(aside[0]), broken);
  EXPECT_EQ(withoutTimes(readText(dir.path() / kFile)), header(1) + "\n  1,Ana,a@b,\"\",hi,\"T\"");
}

// A message whose save fails stays in memory under its ID. The client gets a 500, yet the health
// count is 1, and the next insert that can write puts both messages into the file. The second
// message therefore gets ID 2, not 1.
TEST(MessagesFile, FailedSaveAnswers500AndTheMessageReachesTheFileLater) {
  TestServer server;
  ASSERT_TRUE(server.waitForLog("TOON store initialized"));
  // A directory at the file's path can neither be opened for writing nor be replaced by renaming a
  // file over it, so the save fails whichever way it is done.
  fs::create_directories(server.workDir() / kFile / "in-the-way");
  const auto failed = post(server, contact("Ana", "a@b", "first"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"success\":false,\"message\":\"gagal menyimpan pesan\"}\n");
  expectJsonAnswer(failed);
  ASSERT_TRUE(server.waitForLog("TOON store error: write ./data/messages.toon: Is a directory\n")) << server.log();
  // The line for a new message belongs to a completed save; the error line stands in its place.
  EXPECT_EQ(server.log().find(kNewMessage), std::string::npos);
  EXPECT_NE(httpRequest(server.port(), "GET", "/api/health").body.find(R"("messages":"1")"), std::string::npos);

  fs::remove_all(server.workDir() / kFile);
  EXPECT_EQ(post(server, contact("Bob", "b@c", "second")).body, okId(2));
  EXPECT_EQ(withoutTimes(readText(server.workDir() / kFile)),
            header(2) + "\n  1,Ana,a@b,\"\",first,\"T\"\n  2,Bob,b@c,\"\",second,\"T\"");
}

// The start ends with exit code 1 when ./data is a regular file, instead of running without a
// place to store messages.
TEST(MessagesFile, DataDirectoryThatCannotBeMadeEndsTheStart) {
  ScratchDir dir;
  dir.write("data", "a file where the directory belongs");
  ServerOptions options;
  options.workDir = dir.path();
  // The server never gets ready here, so the constructor must not wait for it.
  options.waitUntilReady = false;
  TestServer server(options);
  const int status = server.waitExit(std::chrono::seconds(10));
  // The exit code means something only after a normal exit, so this is checked first and ends the
  // test if it fails.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string log = server.log();
  EXPECT_TRUE(hasShape(log, "####/##/## ##:##:## TOON store init failed: create data dir: mkdir ./data: Not a directory\n"))
      << log;
}

TEST(MessagesFile, ConcurrentInsertsGetConsecutiveIdsAndAllReachTheFile) {
  TestServer server;
  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // The values are read after the joins.
  std::vector<int> statuses(kClients);
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value, since the loop goes on changing it while the threads run.
    clients.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] = post(server, contact("c" + std::to_string(i), "e", "m")).status;
    });
  }
  for (auto& client : clients) client.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  const std::string file = readText(server.workDir() / kFile);
  // rfind with position 0 can match only at the start, so this is a test for the prefix: the
  // header counts all eight rows.
  EXPECT_EQ(file.rfind(header(kClients), 0), 0u) << file;
  std::vector<long long> wantIds;
  std::set<std::string> names;
  for (int id = 1; id <= kClients; ++id) {
    wantIds.push_back(id);
    const std::size_t row = file.find("\n  " + std::to_string(id) + ",c");
    ASSERT_NE(row, std::string::npos) << file;
    // Skips the line break and two blanks (3), the digits of the ID and the comma (1). For ID 1
    // the name starts at row + 5 and runs to the next comma.
    const std::size_t name = row + 3 + std::to_string(id).size() + 1;
    names.insert(file.substr(name, file.find(',', name) - name));
  }
  // The IDs in file order must be 1 to 8, so concurrent inserts reach the file in the order of
  // their IDs.
  EXPECT_EQ(numbersAfter(file, "\n  "), wantIds);
  // Which client got which ID is open, but eight different names mean that none was lost or
  // written twice.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kClients));
}

// The method, the query string and a body make no difference to this endpoint. The count is a JSON
// string, "3" and not 3.
TEST(HealthEndpoint, ReportsCountAsTextForAnyMethod) {
  TestServer server;
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(post(server, contact(name, "e", "m")).status, 200);
  for (const char* method : {"GET", "POST", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    const auto res = httpRequest(server.port(), method, "/api/health?x=1", "ignored");
    EXPECT_EQ(res.status, 200);
    expectJsonAnswer(res);
    EXPECT_EQ(withoutTimes(res.body),
              "{\"success\":true,\"message\":\"Orvane API running (TOON store)\","
              "\"data\":{\"messages\":\"3\",\"storage\":\"TOON\",\"time\":\"T\",\"version\":\"2.0.0\"}}\n");
  }
}

// A POST with a body here is answered with the list and stores nothing, as the unchanged empty
// array in the next round shows.
TEST(MessagesEndpoint, ListsForAnyMethodAndAnEmptyStoreGivesAnEmptyArray) {
  TestServer server;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto res = httpRequest(server.port(), method, "/api/messages", R"({"name":"ignored"})");
    EXPECT_EQ(res.status, 200);
    expectJsonAnswer(res);
    EXPECT_EQ(res.body, "{\"success\":true,\"data\":[]}\n");
  }
  ASSERT_EQ(post(server, contact("<b>&", "e", "m")).status, 200);
  const auto res = httpRequest(server.port(), "DELETE", "/api/messages");
  EXPECT_EQ(withoutTimes(res.body),
            R"({"success":true,"data":[{"id":1,"name":"\u003cb\u003e\u0026","email":"e","subject":"","message":"m",)"
            R"("created_at":"T"}]})"
            "\n");
}

// A list far longer than one piece is sent in pieces (chunked; to the close for HTTP/1.0) without
// being built whole, and its bytes are exactly the envelope's.
TEST(MessagesEndpoint, ALongListIsSentInPiecesWithTheEnvelopesBytes) {
  ScratchDir dir;
  constexpr std::size_t kCount = 3000;
  const std::string filler(900, 'x');
  std::string file = header(kCount);
  std::string want = "{\"success\":true,\"data\":[";
  // Counts down because the list is newest first, while the file below is built in ascending
  // order. The unsigned id reaches 0 and ends the loop before it could wrap.
  for (std::size_t id = kCount; id >= 1; --id) {
    if (id != kCount) want += ",";
    want += "{\"id\":" + std::to_string(id) + ",\"name\":\"N" + std::to_string(id) +
            "\",\"email\":\"e\",\"subject\":\"s\",\"message\":\"" + filler +
            "\",\"created_at\":\"2025-01-02T03:04:05+07:00\"}";
  }
  want += "]}\n";
  for (std::size_t id = 1; id <= kCount; ++id) {
    file += "\n  " + std::to_string(id) + ",N" + std::to_string(id) + ",e,s," + filler + ",\"2025-01-02T03:04:05+07:00\"";
  }
  dir.write(kFile, file);
  ServerOptions options;
  options.workDir = dir.path();
  TestServer server(options);
  ASSERT_TRUE(server.waitForLog(kLoaded + std::to_string(kCount) + " message(s) from TOON store\n"));
  const auto res = httpRequest(server.port(), "GET", "/api/messages");
  EXPECT_EQ(res.status, 200);
  expectJsonAnswer(res);
  EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res.body.size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of over 2.7 MB (3000
  // messages of 900 filler bytes and more). The size check before it gives a first hint.
  EXPECT_TRUE(res.body == want);
  const std::string old = orvane::testing::rawExchange(server.port(), "GET /api/messages HTTP/1.0\r\n\r\n");
  // Needed before the cut below: npos + 4 would wrap round to 3 and compare the wrong bytes.
  ASSERT_NE(old.find("\r\n\r\n"), std::string::npos);
  // The body starts after the four bytes of the blank line. HTTP/1.0 knows no chunked coding, so
  // the bytes must come plain, with no chunk sizes among them.
  EXPECT_TRUE(old.substr(old.find("\r\n\r\n") + 4) == want);
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos);
}

// Killing the server at any moment must leave a file that loads and holds every answered insert.
TEST(MessagesFile, SurvivesKillNineWhileInserting) {
  ScratchDir dir;
  // Grows over the rounds, so each start is checked for the inserts of all the rounds before it,
  // not just the last.
  std::set<long long> answered;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ServerOptions options;
    options.workDir = dir.path();
    TestServer server(options);
    ASSERT_TRUE(server.waitForLog("TOON store initialized"));
    const std::string log = server.log();
    // The first round has no file yet, so its first warning must be the one about reading it.
    // After that a warning would mean that a kill left a file which does not load.
    EXPECT_EQ(log.find(kWarning), round == 0 ? log.find(kWarning + "read ") : std::string::npos) << log;
    if (round > 0) {
      EXPECT_NE(log.find(kLoaded), std::string::npos) << log;
    }

    const std::string list = httpRequest(server.port(), "GET", "/api/messages").body;
    for (long long id : answered) {
      // The comma after the number keeps ID 1 from being found in 10 or 12.
      EXPECT_NE(list.find("{\"id\":" + std::to_string(id) + ","), std::string::npos) << "lost ID " << id;
    }

    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    // Written by the client thread and read here only after join, so it needs no lock. done and
    // stop are used by both threads while they run and are therefore atomic.
    std::vector<long long> ids;
    std::thread client([&] {
      while (!stop) {
        try {
          const auto res = post(server, contact("crash" + std::to_string(round), "e", "m"));
          const auto newIds = numbersAfter(res.body, "{\"id\":");
          // Only an ID that arrived in a complete 200 answer counts. A message whose answer the
          // kill cut off may or may not be in the file, and the test accepts both.
          if (res.status == 200 && newIds.size() == 1) {
            ids.push_back(newIds.front());
            ++done;
          }
        } catch (const std::exception&) {
          return;  // the server is gone
        }
      }
    });
    // One to four answers before the kill: round 0 waits for 1, round 3 for 4, round 4 for 1
    // again. The deadline keeps a server that stops answering from hanging the loop; the check
    // after the join then reports it.
    const int wanted = 1 + round % 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The client is still posting at this point, so the kill can land in the middle of an insert.
    // stop is set afterwards, or the inserts could have ended before the signal.
    server.stop(SIGKILL);
    stop = true;
    client.join();
    EXPECT_GE(done.load(), wanted);
    answered.insert(ids.begin(), ids.end());
  }
  ServerOptions options;
  options.workDir = dir.path();
  TestServer last(options);
  ASSERT_TRUE(last.waitForLog("TOON store initialized"));
  // Nothing set aside, and no half-written copy left beside the file.
  for (const auto& entry : messageFilesIn(dir.path() / "data")) EXPECT_EQ(entry.filename().string(), "messages.toon");
  const std::string list = httpRequest(last.port(), "GET", "/api/messages").body;
  for (long long id : answered) EXPECT_NE(list.find("{\"id\":" + std::to_string(id) + ","), std::string::npos);
}

// A new message is added where the file lies: the file keeps its inode and stays byte for byte the
// document of the whole list; only the insert that gives the count a digit more (9 to 10) builds it
// anew, and a file read in another form is rebuilt by the first insert, in the writer's form.
TEST(MessagesFile, GrowsInPlaceAndStaysTheDocumentOfTheWholeList) {
  ScratchDir dir;
  const fs::path file = dir.path() / kFile;
  dir.write(kFile, storedFile(7));
  ServerOptions options;
  options.workDir = dir.path();
  {
    TestServer server(options);
    ASSERT_TRUE(server.waitForLog(kLoaded + "7 message(s) from TOON store\n"));
    std::string want = storedFile(7);
    for (long long id = 8; id <= 12; ++id) {
      SCOPED_TRACE(id);
      // Taken anew before each insert, since the one that brings the count to 10 changes it.
      const ino_t before = inodeOf(file);
      ASSERT_EQ(post(server, storedBody(id)).body, okId(id));
      // The rows so far under a header with the new count, plus the new row.
      want = header(static_cast<std::size_t>(id)) + want.substr(want.find('\n')) + storedRow(id);
      EXPECT_EQ(withoutTimes(readText(file)), withoutTimes(want));
      // From 9 to 10 the count in the header grows by a byte, which would shift every row behind
      // it. From 8 to 9 or 10 to 11 the header keeps its length and can be overwritten where it
      // stands.
      EXPECT_EQ(inodeOf(file) == before, id != 10) << "written in place unless the count gains a digit";
      want = readText(file);
    }
  }
  // CR LF line ends: a document the reader takes, which the writer never writes.
  std::string crlf;
  // Doubles each line end and leaves the other characters as they are. The server of the block
  // above has been destroyed by now, so nothing else uses the file when it is replaced.
  for (const char c : storedFile(3)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  dir.write(kFile, crlf);
  TestServer server(options);
  ASSERT_TRUE(server.waitForLog(kLoaded + "3 message(s) from TOON store\n"));
  ASSERT_EQ(post(server, storedBody(4)).body, okId(4));
  // The old rows are expected with plain LF, so the first insert has to rewrite them and not just
  // append to them.
  EXPECT_EQ(withoutTimes(readText(file)), withoutTimes(header(4) + storedFile(3).substr(storedFile(3).find('\n')) +
                                                        storedRow(4)));
  const ino_t rebuilt = inodeOf(file);
  ASSERT_EQ(post(server, storedBody(5)).body, okId(5));
  EXPECT_EQ(withoutTimes(readText(file)), withoutTimes(header(5) + storedFile(3).substr(storedFile(3).find('\n')) +
                                                        storedRow(4) + storedRow(5)));
  // After that rebuild the file is in the writer's form, so the next insert (4 to 5, same number
  // of digits) goes in place again.
  EXPECT_EQ(inodeOf(file), rebuilt);
}

// A stop (SIGKILL) at each step of an insert: the next start finds the file as the document of the
// list before the insert or after it (never a message twice, never set aside), logs what it
// repaired, and later inserts go on from there. The message cut short was never answered.
TEST(MessagesFile, CrashAtEachStepOfAnInsertLeavesTheLastOrTheNextWholeList) {
  if (!kCrashPoints) GTEST_SKIP() << "needs a build with -DORVANE_FAILPOINTS=ON (make test configures one)";
  const struct {
    const char* step;
    std::size_t rows;   // messages in the file before: 20 is written in place, 9 gains a digit
    bool keepsMessage;  // the message cut short is in the file after the next start
    // Null when the next start must not log a repair at all.
    const char* repairLine;
  } steps[] = {
      {"messages-intent-written", 20, false, nullptr},
      {"messages-rows-half-appended", 20, false,
       "Messages: undid a write cut short by a stop; ./data/messages.toon holds 20 messages again"},
      {"messages-rows-appended", 20, true,
       "Messages: finished a write cut short by a stop; ./data/messages.toon holds 21 messages"},
      {"messages-header-written", 20, true, nullptr},
      {"messages-file-flushed", 20, true, nullptr},
      {"messages-rebuild-written", 9, false, nullptr},
      {"messages-rebuild-renamed", 9, true, nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    ScratchDir dir;
    dir.write(kFile, storedFile(s.rows));
    ServerOptions options;
    options.workDir = dir.path();
    {
      // A copy, so the crash point applies to this server alone; the restart below uses the plain
      // options.
      ServerOptions crashing = options;
      crashing.env.emplace_back("ORVANE_FAILPOINT", s.step);
      TestServer server(crashing);
      const auto id = static_cast<long long>(s.rows + 1);
      try {
        const HttpResponse res = post(server, storedBody(id));
        // The request may come back without a status or throw, depending on how the connection
        // ends. Both are accepted, but not an answer.
        EXPECT_EQ(res.status, 0) << "answered before the row was on disk: " << res.body;
      } catch (const std::exception&) {
        // the server is gone, without an answer
      }
      const int status = server.waitExit(std::chrono::seconds(10));
      // WTERMSIG is valid only after WIFSIGNALED. This also makes sure that the step was reached:
      // if the server lived on or exited by itself, the rest would check nothing about a crash.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status << "\n" << server.log();
    }
    const std::size_t now = s.rows + (s.keepsMessage ? 1 : 0);
    std::string want = storedFile(s.rows);
    // The expected document is one of two whole lists. For 9 rows and a kept message it is
    // header(10), the nine old rows and storedRow(10).
    if (s.keepsMessage) want = header(now) + want.substr(want.find('\n')) + storedRow(static_cast<long long>(now));
    TestServer server(options);
    ASSERT_TRUE(server.waitForLog("TOON store initialized"));
    const std::string log = server.log();
    EXPECT_NE(log.find(kLoaded + std::to_string(now) + " message(s) from TOON store\n"), std::string::npos) << log;
    if (s.repairLine) {
      EXPECT_NE(log.find(std::string("\xE2\x9A\xA0\xEF\xB8\x8F  ") + s.repairLine + "\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("cut short"), std::string::npos) << log;
    }
    for (const auto& entry : messageFilesIn(dir.path() / "data")) EXPECT_EQ(entry.filename().string(), "messages.toon");
    // Read before any further insert, so the file must already be whole after the start.
    EXPECT_EQ(withoutTimes(readText(dir.path() / kFile)), withoutTimes(want));
    // A message that was undone frees its ID: after "messages-intent-written" 20 rows remain and
    // the next ID is 21, after "messages-rows-appended" it is 22.
    const auto next = static_cast<long long>(now + 1);
    ASSERT_EQ(post(server, storedBody(next)).body, okId(next));
    EXPECT_EQ(withoutTimes(readText(dir.path() / kFile)),
              withoutTimes(header(now + 1) + want.substr(want.find('\n')) + storedRow(next)));
  }
}

// ORVANE_MESSAGES_MAX_MB: a message that would make the file longer than the bound is refused with
// 507 and its envelope, nothing stored and no ID used, and the log says so once however many are
// refused; with room made (here: a larger bound), messages are taken again.
TEST(MessagesFile, ABoundOnTheFileRefusesNewMessagesWith507AndSaysSoOnce) {
  ScratchDir dir;
  const std::string head = header(1) + "\n  1,a,b,c,";
  const std::string tail = ",\"2025-01-02T03:04:05+07:00\"";
  // The filler is sized so that the whole file is 1048576 - 200 = 1048376 bytes, 200 short of the
  // bound of 1 MiB.
  const std::string file = head + std::string((1u << 20) - 200 - head.size() - tail.size(), 'x') + tail;
  dir.write(kFile, file);
  ServerOptions options;
  options.workDir = dir.path();
  options.env.emplace_back("ORVANE_MESSAGES_MAX_MB", "1");
  {
    TestServer server(options);
    ASSERT_TRUE(server.waitForLog("TOON store initialized"));
    // Its row fits in the 200 bytes left.
    ASSERT_EQ(post(server, contact("Ana", "a@b", "hi")).body, okId(2));
    const std::string afterFirst = readText(dir.path() / kFile);
    // The row for Ana takes at most 46 bytes with its line break and stamp, and the count keeps
    // its one digit, so at least 154 bytes remain. A message of 300 bytes cannot fit.
    for (int i = 0; i < 3; ++i) {
      const auto res = post(server, contact("Budi", "b@c", std::string(300, 'y')));
      EXPECT_EQ(res.status, 507);
      expectJsonAnswer(res);
      EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"penyimpanan pesan penuh, coba lagi nanti\"}\n");
    }
    EXPECT_EQ(readText(dir.path() / kFile), afterFirst);
    // Unlike a message whose save failed, a refused one is not kept in memory, so the count stays
    // at 2.
    EXPECT_NE(httpRequest(server.port(), "GET", "/api/health").body.find("\"messages\":\"2\""), std::string::npos);
    const std::string refused = "Messages refused: ./data/messages.toon would pass its bound of 1048576 bytes";
    ASSERT_TRUE(server.waitForLog(refused));
    const std::string log = server.log();
    // The first and the last occurrence are the same, so the line is there once for three
    // refusals. The wait before it rules out that both are npos.
    EXPECT_EQ(log.find(refused), log.rfind(refused)) << log;
    EXPECT_EQ(log.find("[ID:3]"), std::string::npos);
  }
  // Changes the one setting added above. The first server is gone by now, so the new one loads the
  // two stored messages, and ID 3 shows that the refusals used none.
  options.env.back().second = "2";
  TestServer server(options);
  ASSERT_EQ(post(server, contact("Budi", "b@c", std::string(300, 'y'))).body, okId(3));
}

// The setting takes a whole number of MiB and nothing else.
TEST(MessagesFile, ABoundThatIsNoWholeNumberOfMebibytesStopsTheStart) {
  // Zero, a sign, a fraction and text are refused, and so is a whole number that is too large.
  for (const char* value : {"0", "-1", "1.5", "abc", "2000000"}) {
    SCOPED_TRACE(value);
    ServerOptions options;
    // The start is meant to fail, so there is no ready state to wait for; the exit is awaited
    // instead.
    options.waitUntilReady = false;
    options.env.emplace_back("ORVANE_MESSAGES_MAX_MB", value);
    TestServer server(options);
    const int status = server.waitExit(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The log has to name the setting, so that whoever starts the server can tell which value
    // stopped it.
    EXPECT_NE(server.log().find("ORVANE_MESSAGES_MAX_MB"), std::string::npos) << server.log();
  }
}

}  // namespace
