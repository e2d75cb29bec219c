// The intent record of an in-place write of a table document and the repair at start: every state a write cut
// short can leave on disk is put back whole, and nothing else is touched.
#include "storage/append_intent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::storage::AppendIntent;
using orvane::storage::AppendRepair;
using orvane::testing::readText;
using Outcome = AppendRepair::Outcome;

// The stream closes as the function returns, so the text has left its buffer before a test runs
// the repair on the file.
void writeText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Counts with equally many digits give headers of equal length, which an in-place write needs: 120
// and 123 both give 42 bytes.
std::string header(std::uint64_t count) { return "views[#" + std::to_string(count) + "]{path,ip,user_agent,timestamp}:"; }

constexpr std::string_view kMagic = "orvane page-view append 1";
const orvane::storage::AppendFormat kFormat{kMagic, header};

// Half-open range. Each row begins with its line feed instead of ending with one, so rows(0, 120)
// + rows(120, 123) equals rows(0, 123), and before + added differs from after in the header alone.
std::string rows(std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    text += "\n  /page/" + std::to_string(i) + ",\"10.0.0.1:" + std::to_string(2000 + i) + "\",agent," +
            "\"2025-01-02T03:04:05+07:00\"";
  }
  return text;
}

// A log of 120 views (its old rows longer than the tail check) gaining 3.
struct Write {
  std::string before = header(120) + rows(0, 120);
  std::string added = rows(120, 123);
  std::string after = header(123) + rows(0, 123);
  AppendIntent intent() const {
    AppendIntent i;
    i.sizeBefore = before.size();
    i.countBefore = 120;
    i.sizeAfter = before.size() + added.size();
    i.countAfter = 123;
    // before is 7372 bytes long, so the tail check starts at 7372 - 4096 = 3276, well past the
    // header, and the substr below runs from there to sizeBefore.
    const std::uint64_t from = orvane::storage::tailStart(before.size(), header(120).size());
    i.tailCheck = orvane::storage::crc32(std::string_view(before).substr(from));
    i.rowsCheck = orvane::storage::crc32(added);
    return i;
  }
};

TEST(AppendIntent, Crc32IsTheUsualOneAndContinues) {
  EXPECT_EQ(orvane::storage::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(orvane::storage::crc32("6789", orvane::storage::crc32("12345")), 0xCBF43926u);
  EXPECT_EQ(orvane::storage::crc32(""), 0u);
}

TEST(AppendIntent, RecordReadsBackOnlyWhole) {
  const AppendIntent intent = Write().intent();
  const std::string record = orvane::storage::encodeIntent(intent, kMagic);
  ASSERT_EQ(record.size(), orvane::storage::kIntentBytes);
  EXPECT_EQ(orvane::storage::parseIntent(record, kMagic), intent);
  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    EXPECT_EQ(orvane::storage::parseIntent(record.substr(0, cut), kMagic), std::nullopt) << cut;
  }
  for (std::size_t at = 0; at < record.size(); ++at) {
    std::string changed = record;
    // Picks a digit that differs from the one there, so every pass really changes the record, be
    // it in a value, the padding or the closing CRC.
    changed[at] = changed[at] == '7' ? '8' : '7';
    EXPECT_EQ(orvane::storage::parseIntent(changed, kMagic), std::nullopt) << at;
  }
  // The old record's tail under a new record's head: a torn overwrite.
  AppendIntent next = intent;
  // The next write begins where this one ended: size 7558 and count 123, growing to 7658 and 124.
  next.sizeBefore = intent.sizeAfter;
  next.countBefore = intent.countAfter;
  next.sizeAfter += 100;
  next.countAfter += 1;
  const std::string newer = orvane::storage::encodeIntent(next, kMagic);
  for (std::size_t cut = 1; cut < record.size(); ++cut) {
    const std::string torn = newer.substr(0, cut) + record.substr(cut);
    // A cut before the first differing byte gives the old record and one after the last gives the
    // new one. Both are whole and would rightly parse.
    if (torn == newer || torn == record) continue;
    EXPECT_EQ(orvane::storage::parseIntent(torn, kMagic), std::nullopt) << cut;
  }
}

class AppendRepairTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  AppendRepair repair() {
    auto result = orvane::storage::repairInterruptedAppend(file_, kFormat);
    EXPECT_TRUE(result) << result.error().message();
    // After a failure the default result reads as NoIntent, but the expectation above has already
    // failed the test.
    return result ? *result : AppendRepair{};
  }
  void writeIntent(const AppendIntent& intent) { writeText(intent_, orvane::storage::encodeIntent(intent, kMagic)); }

  // Declared before the paths because members are initialised in this order and dir_ asks it for
  // its path.
  orvane::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path() / "data";
  const fs::path file_ = dir_ / "pageviews.toon";
  // Spelled out instead of taken from intentPathFor, so the tests also pin the name that the
  // repair looks for.
  const fs::path intent_ = dir_ / ".pageviews.toon.pending";
  const Write write_;
};

TEST_F(AppendRepairTest, NoIntentLeavesTheFileAlone) {
  writeText(file_, write_.before + "garbage");
  EXPECT_EQ(repair().outcome, Outcome::NoIntent);
  EXPECT_EQ(readText(file_), write_.before + "garbage");
}

TEST_F(AppendRepairTest, TornIntentMeansTheFileWasNotTouched) {
  writeText(file_, write_.before);
  const std::string record = orvane::storage::encodeIntent(write_.intent(), kMagic);
  // From an empty file to a record that lacks only its last byte.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, record.size() / 2, record.size() - 1}) {
    writeText(intent_, record.substr(0, cut));
    EXPECT_EQ(repair().outcome, Outcome::NoIntent);
    EXPECT_EQ(readText(file_), write_.before);
    EXPECT_FALSE(fs::exists(intent_));
  }
}

// Every size from the old end to the new one, under the old and the new header: back to the old
// state unless every new row is there, and the file is then always one of the two whole states.
TEST_F(AppendRepairTest, EveryCutInsideTheNewRowsIsPutBackWhole) {
  const std::string appended = write_.before + write_.added;
  for (const std::string& head : {header(120), header(123)}) {
    for (std::size_t size = write_.before.size(); size <= appended.size(); ++size) {
      SCOPED_TRACE(head + " " + std::to_string(size));
      // Both headers have the same length, so either one can replace the first head.size() bytes
      // without moving the rows. The sizes run from 7372 to 7558.
      writeText(file_, head + appended.substr(head.size(), size - head.size()));
      // Needed on every pass, since the repair before it removed the intent.
      writeIntent(write_.intent());
      const AppendRepair done = repair();
      const bool whole = size == appended.size();
      // The old size under the new header is not untouched: no row arrived but the header did, so
      // it must be rolled back.
      const bool untouched = size == write_.before.size() && head == header(120);
      const bool finished = whole && head == header(123);
      EXPECT_EQ(done.outcome, untouched || finished ? Outcome::Finished
                              : whole                ? Outcome::RolledForward
                                                     : Outcome::RolledBack);
      EXPECT_EQ(readText(file_), whole ? write_.after : write_.before);
      EXPECT_FALSE(fs::exists(intent_));
    }
  }
}

TEST_F(AppendRepairTest, DamagedNewRowsAreUndone) {
  std::string damaged = write_.after;
  // Turns /page/120 into /page/130. Size and header still match a finished write, so only the CRC
  // of the new rows can tell.
  damaged[write_.before.size() + 10] ^= 1;
  writeText(file_, damaged);
  writeIntent(write_.intent());
  EXPECT_EQ(repair().outcome, Outcome::RolledBack);
  EXPECT_EQ(readText(file_), write_.before);
}

// A file that the intent's write cannot have left is not touched, whatever it holds.
TEST_F(AppendRepairTest, FilesTheWriteCannotHaveLeftAreNotTouched) {
  std::string otherTail = write_.after;
  // Turns the last old row's +07:00 into +06:00, inside the bytes the tail check covers, while
  // size, header and new rows still match.
  otherTail[write_.before.size() - 5] ^= 1;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"shorter than before the write", write_.before.substr(0, write_.before.size() - 1)},
      {"longer than after it", write_.after + "\n  /x,y,z,w"},
      {"another header", header(121) + rows(0, 123)},
      {"an old row changed", otherTail},
      {"empty", ""},
      {"another document of the same size", std::string(write_.after.size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(file_, c.text);
    writeIntent(write_.intent());
    EXPECT_EQ(repair().outcome, Outcome::OtherFile);
    EXPECT_EQ(readText(file_), c.text);
    // The intent goes even though the file stays, so the next start does not judge the file by it
    // again.
    EXPECT_FALSE(fs::exists(intent_));
  }
  // The loop's last repair removed the intent. With a fresh one and no file, the repair must
  // report OtherFile instead of an error, and must not create the file.
  writeIntent(write_.intent());
  fs::remove(file_);
  EXPECT_EQ(repair().outcome, Outcome::OtherFile);
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
