// The open-file cache: bounded, least recently used out, and true to the disk: a change drops the
// file it names, a directory's change everything.
#include "site/open_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::site::OpenFile;
using orvane::site::OpenFileCache;
using orvane::testing::ScratchDir;

// Watches and opens root/relative, as the file server does, and caches it under its full path.
std::string cacheFile(OpenFileCache& cache, const ScratchDir& dir, const std::string& relative) {
  // The key has to be spelled as watch() joins the root and the directory names, or a report would
  // name a path that find() does not know.
  const std::string full = (dir.path() / relative).string();
  EXPECT_TRUE(cache.watch(dir.path().native(), relative)) << relative;
  // info stays zeroed here, so holdContent does not take the file for a regular one and keeps no
  // content with it.
  auto file = std::make_shared<OpenFile>();
  file->fd = orvane::base::UniqueFd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file->fd.valid()) << full;
  cache.insert(full, file);
  return full;
}

TEST(OpenFileCache, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  ScratchDir dir;
  for (const char* name : {"a", "b", "c"}) dir.write(name, name);
  OpenFileCache cache(2);
  const std::string a = cacheFile(cache, dir, "a");
  const std::string b = cacheFile(cache, dir, "b");
  ASSERT_NE(cache.find(a), nullptr);  // a is now the more recent
  // The list runs a, b before this and c, a, b after the insert: three entries for a capacity of
  // 2, so b at the back is erased.
  const std::string c = cacheFile(cache, dir, "c");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.find(a), nullptr);
  EXPECT_EQ(cache.find(b), nullptr);
  EXPECT_NE(cache.find(c), nullptr);
}

TEST(OpenFileCache, ADroppedFileStaysOpenForItsHolder) {
  ScratchDir dir;
  dir.write("a", "content");
  dir.write("b", "other");
  OpenFileCache cache(1);
  const std::string a = cacheFile(cache, dir, "a");
  const std::shared_ptr<OpenFile> held = cache.find(a);
  ASSERT_NE(held, nullptr);
  cacheFile(cache, dir, "b");
  EXPECT_EQ(cache.find(a), nullptr);
  char buf[16] = {};
  // The pointer in held keeps the descriptor open after the eviction; 7 is the length of
  // "content". A closed descriptor would give -1.
  EXPECT_EQ(::pread(held->fd.get(), buf, sizeof buf, 0), 7);
}

// A change of a file drops that file alone: the file beside it and the files elsewhere stay cached
// (a log written every millisecond in the site folder must not cost the other files their entries).
// A change of a directory on the way empties the whole cache.
TEST(OpenFileCache, AChangeDropsTheFileItNamesAndADirectoryChangeEverything) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool everything;  // the whole cache goes, not sub/a alone
  } cases[] = {
      {"file written", [](const fs::path& root) { std::ofstream(root / "sub/a", std::ios::app) << "more"; }, false},
      {"file truncated", [](const fs::path& root) { fs::resize_file(root / "sub/a", 1); }, false},
      {"time set", [](const fs::path& root) {
         fs::last_write_time(root / "sub/a", fs::file_time_type::clock::now() - std::chrono::hours(24));
       }, false},
      {"mode changed", [](const fs::path& root) { fs::permissions(root / "sub/a", fs::perms::owner_read); }, false},
      {"file replaced", [](const fs::path& root) {
         // Writing sub/new reports a path that is not cached, which drops nothing; the rename's
         // IN_MOVED_TO names sub/a and drops it.
         std::ofstream(root / "sub/new") << "new";
         fs::rename(root / "sub/new", root / "sub/a");
       }, false},
      {"file renamed away", [](const fs::path& root) { fs::rename(root / "sub/a", root / "sub/c"); }, false},
      {"file removed", [](const fs::path& root) { fs::remove(root / "sub/a"); }, false},
      {"link put in the file's place", [](const fs::path& root) {
         fs::create_symlink("../other", root / "sub/link");
         fs::rename(root / "sub/link", root / "sub/a");
       }, false},
      {"precompressed sibling written", [](const fs::path& root) { std::ofstream(root / "sub/a.br") << "br"; }, false},
      {"written a thousand times", [](const fs::path& root) {
         // The reports must not overflow the queue, since IN_Q_OVERFLOW empties the cache and
         // sub/b would go too. inotify merges an unread report with an identical one just before
         // it.
         for (int i = 0; i < 1000; ++i) std::ofstream(root / "sub/a", std::ios::app) << i;
       }, false},
      {"directory renamed", [](const fs::path& root) { fs::rename(root / "sub", root / "old"); }, true},
      {"directory removed", [](const fs::path& root) { fs::remove_all(root / "sub"); }, true},
      {"directory's mode changed", [](const fs::path& root) {
         // The report carries IN_ISDIR from the root's watch, or no name from the directory's own;
         // either one makes forgetChanged give up. The owner keeps full access, so sub/a can be
         // cached again below.
         fs::permissions(root / "sub", fs::perms::owner_all | fs::perms::group_read);
       }, true},
      {"directory replaced by a link", [](const fs::path& root) {
         fs::rename(root / "sub", root / "old");
         fs::create_directory_symlink("old", root / "sub");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("sub/a", "content");
    dir.write("sub/b", "beside");
    dir.write("other", "other");
    OpenFileCache cache(8);
    const std::string a = cacheFile(cache, dir, "sub/a");
    const std::string b = cacheFile(cache, dir, "sub/b");
    const std::string other = cacheFile(cache, dir, "other");
    ASSERT_NE(cache.find(a), nullptr);
    c.change(dir.path());
    // This lookup reads the waiting reports; size() below does not, so it has to come after a
    // find().
    EXPECT_EQ(cache.find(a), nullptr);
    EXPECT_EQ(cache.find(b) == nullptr, c.everything);
    EXPECT_EQ(cache.find(other) == nullptr, c.everything);
    EXPECT_EQ(cache.size(), c.everything ? 0u : 2u);
    // A file changed again after it was dropped is dropped again once cached anew, and the next
    // file is cached as before.
    if (!fs::is_symlink(dir.path() / "sub") && fs::is_regular_file(fs::symlink_status(dir.path() / "sub/a"))) {
      // Cases that leave sub a link are kept out because watch() refuses a link on the way, though
      // sub/a still looks like a regular file through it. After a clear() this call also opens a
      // new inotify instance.
      cacheFile(cache, dir, "sub/a");
      EXPECT_NE(cache.find(a), nullptr);
      std::ofstream(dir.path() / "sub/a", std::ios::app) << "again";
      EXPECT_EQ(cache.find(a), nullptr);
      EXPECT_EQ(cache.find(other) == nullptr, c.everything);
    }
  }
}

TEST(OpenFileCache, ReadingAndNewEmptyNamesChangeNothing) {
  ScratchDir dir;
  dir.write("sub/a", "content");
  OpenFileCache cache(8);
  const std::string a = cacheFile(cache, dir, "sub/a");
  EXPECT_EQ(orvane::testing::readText(dir.path() / "sub/a"), "content");
  std::ofstream(dir.path() / "sub/new").close();
  // A new directory would come with IN_ISDIR and empty the cache if IN_CREATE were among the
  // watched changes.
  fs::create_directory(dir.path() / "sub/newer");
  EXPECT_NE(cache.find(a), nullptr);
}

// Caches root/relative with its stat, as the file server does for a file it serves.
std::shared_ptr<OpenFile> cacheServed(OpenFileCache& cache, const ScratchDir& dir, const std::string& relative) {
  const std::string full = (dir.path() / relative).string();
  EXPECT_TRUE(cache.watch(dir.path().native(), relative)) << relative;
  auto file = std::make_shared<OpenFile>();
  file->fd = orvane::base::UniqueFd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(::fstat(file->fd.get(), &file->info), 0) << full;
  // insert() reads the content into this same object, so the caller finds it through the returned
  // pointer. The fstat has to come first: holdContent goes by the mode and size in info.
  cache.insert(full, file);
  return file;
}

TEST(OpenFileCache, HoldsTheContentOfSmallFilesWithinItsRoom) {
  ScratchDir dir;
  const std::string small(1000, 's');
  const std::string limit(OpenFileCache::kContentBytes, 'l');
  // The bound is inclusive: 16384 bytes are held, 16385 are not.
  const std::string large(OpenFileCache::kContentBytes + 1, 'L');
  dir.write("small", small);
  dir.write("limit", limit);
  dir.write("large", large);
  dir.write("empty", "");
  OpenFileCache cache(8);
  EXPECT_EQ(cacheServed(cache, dir, "small")->content, small);
  EXPECT_EQ(cacheServed(cache, dir, "limit")->content, limit);
  EXPECT_EQ(cacheServed(cache, dir, "large")->content, std::nullopt);
  // An empty file has its content held as an empty string, which differs from no content at all;
  // it adds 0 to the count.
  EXPECT_EQ(cacheServed(cache, dir, "empty")->content, "");
  EXPECT_EQ(cache.contentBytes(), small.size() + limit.size());
  // Caching a path again counts its content once.
  cacheServed(cache, dir, "small");
  EXPECT_EQ(cache.contentBytes(), small.size() + limit.size());
  // A change drops the file, and the count of its content with it.
  dir.write("small", "changed");
  // The count is corrected when find() reads the report, not when the file changes, so this lookup
  // has to precede the check of contentBytes().
  EXPECT_EQ(cache.find((dir.path() / "small").string()), nullptr);
  EXPECT_EQ(cache.contentBytes(), limit.size());
  EXPECT_EQ(cacheServed(cache, dir, "small")->content, "changed");
}

TEST(OpenFileCache, ADroppedFileGivesBackTheRoomOfItsContent) {
  ScratchDir dir;
  dir.write("a", "aaaa");
  dir.write("b", "bb");
  OpenFileCache cache(1);
  cacheServed(cache, dir, "a");
  EXPECT_EQ(cache.contentBytes(), 4u);
  cacheServed(cache, dir, "b");
  EXPECT_EQ(cache.size(), 1u);
  // insert() reads b before it evicts a, so the count goes 4, 6 and then 2.
  EXPECT_EQ(cache.contentBytes(), 2u);
}

TEST(OpenFileCache, ContentsStopAtTheRoomAndTheFilesAreCachedStill) {
  ScratchDir dir;
  // 4 MiB of room over 16 KiB a file gives 256 files; the loop below writes 257, and the cache's
  // capacity of 257 keeps eviction out of it.
  const std::size_t files = OpenFileCache::kContentRoom / OpenFileCache::kContentBytes;
  const std::string content(OpenFileCache::kContentBytes, 'x');
  for (std::size_t i = 0; i <= files; ++i) dir.write("f" + std::to_string(i), content);
  OpenFileCache cache(files + 1);
  for (std::size_t i = 0; i < files; ++i) EXPECT_NE(cacheServed(cache, dir, "f" + std::to_string(i))->content, std::nullopt);
  EXPECT_EQ(cache.contentBytes(), OpenFileCache::kContentRoom);
  // The room is exactly full, so one more content would exceed it; insert() still keeps the file,
  // with its descriptor but without content.
  EXPECT_EQ(cacheServed(cache, dir, "f" + std::to_string(files))->content, std::nullopt);
  EXPECT_EQ(cache.size(), files + 1);
  EXPECT_EQ(cache.contentBytes(), OpenFileCache::kContentRoom);
}

TEST(OpenFileCache, APathThatCannotBeWatchedIsNotCachable) {
  ScratchDir dir;
  dir.write("real/a", "content");
  fs::create_directory_symlink("real", dir.path() / "link");
  OpenFileCache cache(8);
  EXPECT_FALSE(cache.watch(dir.path().native(), "missing/a"));
  // IN_DONT_FOLLOW and IN_ONLYDIR together make the watch on the link itself fail, although it
  // leads to a directory.
  EXPECT_FALSE(cache.watch(dir.path().native(), "link/a"));
  // A failed watch does not turn the cache off: the root is watched already, and real is added to
  // it.
  EXPECT_TRUE(cache.watch(dir.path().native(), "real/a"));
  OpenFileCache off(0);
  EXPECT_FALSE(off.watch(dir.path().native(), "real/a"));
}

}  // namespace
