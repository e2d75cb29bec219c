// Whole-file reads, atomic replacement and setting files aside.
#include "storage/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::storage;
using orvane::base::UniqueFd;
using orvane::testing::readText;

// Each test runs on a fresh fixture, so it starts with an empty scratch directory of its own.
// names() lists hidden dot files too, which is how the tests notice a temporary file left beside a
// target.
class FileIo : public ::testing::Test {
 protected:
  // Names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
  // taken from scratch_.path().
  orvane::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(FileIo, WritesCreateOrReplaceWithExactBytesAndMode0644) {
  const fs::path file = dir_ / "messages.toon";
  // The order matters: a shorter text after a longer one would show an old tail if the file were
  // overwritten in place. The last text gives its length, 4, because a plain literal would end at
  // the NUL after "a".
  const std::string texts[] = {"first version, longer than the next", "second", "", std::string("a\0b\n", 4)};
  // With this mask a mode given at creation would come out as 0600. Only the fchmod in commit(),
  // which ignores the mask, can give 0644. The mask belongs to the whole process, so it is put
  // back after the loop.
  const mode_t oldMask = ::umask(0077);
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto written = writeFileAtomically(file, text);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(readText(file), text);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(names(), std::vector<std::string>{"messages.toon"});  // no temporary file left behind
  }
  ::umask(oldMask);
}

TEST_F(FileIo, FailedRenameRemovesTheTemporaryFileAndReportsTheSystemReason) {
  // A non-empty directory under the target name makes the final rename fail after the write.
  const fs::path target = dir_ / "messages.toon";
  fs::create_directory(target);
  std::ofstream(target / "keep") << "kept";
  auto written = writeFileAtomically(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), boost::system::error_code(EISDIR, boost::system::system_category()));
  EXPECT_EQ(written.error().message(), "Is a directory");
  EXPECT_EQ(readText(target / "keep"), "kept");
  // The failed rename leaves temp_ set, so the destructor of FileReplacement unlinks the temporary
  // file when writeFileAtomically returns.
  EXPECT_EQ(names(), std::vector<std::string>{"messages.toon"});
}

TEST_F(FileIo, WriteIntoMissingDirectoryFails) {
  // The temporary file goes into the target's own directory, which is not created on demand, so
  // begin() already fails in mkostemp.
  auto written = writeFileAtomically(dir_ / "absent" / "file", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().value(), ENOENT);
}

TEST_F(FileIo, ReadsWholeFilesAndReportsWhyNot) {
  // Larger than four 64 KiB blocks (262144 bytes), so the content has to be joined from at least
  // five reads.
  const std::string big(300000, 'x');
  ASSERT_TRUE(writeFileAtomically(dir_ / "big", big));
  auto read = readFile(dir_ / "big");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);

  const struct {
    fs::path path;
    int error;
  } failures[] = {{dir_ / "missing", ENOENT}, {dir_, EISDIR}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path.string());
    auto failed = readFile(f.path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().value(), f.error);
  }
}

TEST_F(FileIo, ReadingLinesStopsAtTheFirstLineOverTheBound) {
  // The bound is inclusive and leaves out the line feed: ten bytes pass, eleven do not, and a last
  // line without a line feed is measured too. In the last case three empty lines bring the count
  // to 4 before the long line.
  const struct {
    std::string text;
    std::string error;  // empty: read whole
  } cases[] = {
      {"", ""},
      {"0123456789\n0123456789\n\n0123456789", ""},
      {"0123456789\n01234567890", "line 2: longer than 10 bytes"},
      {"\n\n\n" + std::string(100000, 'x') + "\nshort", "line 4: longer than 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(writeFileAtomically(dir_ / "lines", c.text));
    auto fd = openRegularFile(dir_ / "lines");
    ASSERT_TRUE(fd);
    auto read = readLines(fd->get(), 10);
    EXPECT_EQ(read ? *read : read.error(), c.error.empty() ? c.text : c.error);
  }

  // Nothing after the long line is waited for: the writer of this pipe never closes it.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const UniqueFd readEnd(pipeEnds[0]);
  const UniqueFd writeEnd(pipeEnds[1]);
  // 3 bytes for "ok" and its line feed, then 19 without one. The 19 exceed the bound of 10 within
  // the first read; a second read would block, because writeEnd is still open here.
  ASSERT_EQ(::write(writeEnd.get(), "ok\nfar too long a line", 22), 22);
  auto read = readLines(readEnd.get(), 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "line 2: longer than 10 bytes");
}

TEST_F(FileIo, RunningOutOfMemoryWhileLoadingSetsTheFileAside) {
  const fs::path file = dir_ / "messages.toon";
  ASSERT_TRUE(writeFileAtomically(file, "messages[#0]:"));
  // The file opens normally, so the first callback is not used. The exception from load becomes a
  // reason text, and the file then takes the same path as one that load refuses.
  const DataFileReport report = loadOrSetAside(
      file, [](const boost::system::error_code& ec) { return ec.message(); },
      [](UniqueFd&) -> boost::system::result<void, std::string> { throw std::bad_alloc(); });
  EXPECT_EQ(report.outcome, DataFileReport::Outcome::SetAside);
  EXPECT_EQ(report.reason, "not enough memory to read it");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(readText(report.asideAt), "messages[#0]:");
}

TEST_F(FileIo, SetAsideRenamesWithTimeStampAndNeverReplacesAnEarlierCopy) {
  const fs::path file = dir_ / "messages.toon";
  std::vector<fs::path> copies;
  for (const char* content : {"broken one", "broken two"}) {
    ASSERT_TRUE(writeFileAtomically(file, content));
    auto aside = setAsideFile(file);
    ASSERT_TRUE(aside) << aside.error().message();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(readText(*aside), content);
    copies.push_back(*aside);
  }
  // Both rounds may fall within one second. The second link then meets EEXIST and the name gets
  // ".1"; otherwise the time stamps differ. The format is checked on the first copy, which has no
  // suffix because the directory held no earlier one.
  EXPECT_NE(copies[0], copies[1]);
  const std::string name = copies[0].filename().string();
  ASSERT_EQ(name.size(), std::string("messages.toon.corrupt-20250102T030405").size()) << name;
  EXPECT_EQ(name.substr(0, 22), "messages.toon.corrupt-");
  // The prefix takes 22 characters and the date 8 (positions 22 to 29), which puts the T at 30.
  EXPECT_EQ(name[30], 'T');

  auto missing = setAsideFile(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST_F(FileIo, LeftoverTemporariesAreRemovedAndNothingElse) {
  const fs::path file = dir_ / "messages.toon";
  ASSERT_TRUE(writeFileAtomically(file, "kept"));
  // Only the first two match. The others differ in one respect each: another target's name, five
  // characters instead of six at the end, and no leading dot.
  for (const char* name : {".messages.toon.tmp-a1B2c3", ".messages.toon.tmp-zzzzzz", ".pageviews.toon.tmp-a1B2c3",
                           ".messages.toon.tmp-short", "messages.toon.tmp-a1B2c3"}) {
    std::ofstream(dir_ / name) << "partial";
  }
  removeLeftoverTemporaries(file);
  EXPECT_EQ(names(), (std::vector<std::string>{".messages.toon.tmp-short", ".pageviews.toon.tmp-a1B2c3", "messages.toon",
                                               "messages.toon.tmp-a1B2c3"}));
  EXPECT_EQ(readText(file), "kept");
}

TEST_F(FileIo, AReplacementTakesEffectOnlyWhenCommitted) {
  const fs::path file = dir_ / "pageviews.toon";
  ASSERT_TRUE(writeFileAtomically(file, "old"));
  {
    // Dropped at the end of this block without commit(), so the destructor removes the temporary
    // file before the names are checked.
    auto dropped = FileReplacement::begin(file);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(writeAt(dropped->fd(), "never seen", 0));
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"pageviews.toon"}));
  EXPECT_EQ(readText(file), "old");

  auto kept = FileReplacement::begin(file);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(writeAt(kept->fd(), "new", 0));
  auto fd = kept->commit();
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(names(), (std::vector<std::string>{"pageviews.toon"}));
  EXPECT_EQ(readText(file), "new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  char back[3];
  EXPECT_EQ(::pread(fd->get(), back, sizeof back, 0), 3);  // the descriptor reads what the file now holds
  EXPECT_EQ(std::string(back, 3), "new");
}

TEST_F(FileIo, CopiesRangesBetweenOffsetsAndReportsAShortSource) {
  const fs::path from = dir_ / "from";
  std::string source;
  // The pattern repeats every 26 bytes, so a copy shifted by a few bytes does not compare equal.
  for (int i = 0; i < 300000; ++i) source += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(writeFileAtomically(from, source));
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  const struct {
    // Offsets both on and off 4096-byte boundaries. 123 + 299877 ends exactly at the source's
    // 300000 bytes, which must not count as short. The last case copies nothing, so its target
    // stays empty despite the offset 3.
    std::uint64_t fromOffset, toOffset, length;
  } cases[] = {{0, 0, 300000}, {0, 0, 7}, {5, 0, 4096}, {4096, 4096, 200000}, {123, 77, 299877}, {300000, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fromOffset << " -> " << c.toOffset << " x " << c.length);
    const fs::path to = dir_ / "to";
    // The open below does not truncate, so a longer result of the previous case would spoil the
    // size check.
    fs::remove(to);
    UniqueFd out(::open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(copyRange(in.get(), c.fromOffset, out.get(), c.toOffset, c.length));
    const std::string copied = readText(to);
    // The gap before toOffset counts towards the size: 77 + 299877 gives 299954.
    EXPECT_EQ(copied.size(), c.length ? c.toOffset + c.length : 0);
    if (c.length) {
      EXPECT_EQ(copied.substr(c.toOffset), source.substr(c.fromOffset, c.length));
    }
  }
  UniqueFd out(::open((dir_ / "short").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Only 10 of the 20 bytes exist after 299990. The copy gets those, then meets the end of the
  // source with 10 still to go, which is EIO.
  auto beyond = copyRange(in.get(), 299990, out.get(), 0, 20);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().value(), EIO);
}

TEST_F(FileIo, OnlyRegularFilesAreOpenedAndNothingWaitsForAWriter) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(dir_ / "dir");
  // The open follows the link, so the check sees the character device behind it and refuses it
  // without reading its endless content.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  std::ofstream(dir_ / "plain") << "x";
  const struct {
    const char* name;
    std::string error;  // empty: opened
  } cases[] = {
      {"plain", ""},
      {"fifo", "not a regular file"},
      {"zero", "not a regular file"},
      {"dir", "Is a directory"},
      {"absent", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = openRegularFile(dir_ / c.name);
    EXPECT_EQ(fd ? std::string() : fd.error().message(), c.error);
  }
}

}  // namespace
