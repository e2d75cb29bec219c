// The open-file cache: the descriptors and stats of recently served files, so that a file asked for
// again costs no open, stat or close.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/unique_fd.hpp"

namespace orvane::site {

// One served file as it was opened: the descriptor stays valid for whoever holds the entry, even
// once the cache has dropped it.
struct OpenFile {
  base::UniqueFd fd;
  struct stat info {};
  // Filled on first need by the one thread that owns the cache.
  std::optional<std::string> contentType;
  std::string lastModified;  // the modification time as an HTTP date
  // The whole content of a small cached file, read when it was cached (OpenFileCache::insert), so
  // that it goes out with its head in one write; empty otherwise.
  std::optional<std::string> content;
  // The precompressed siblings (NAME.br, NAME.gz), looked for on first need; null when there is
  // none, or it is older than the file.
  struct Sibling {
    bool looked = false;
    std::shared_ptr<OpenFile> file;
  };
  Sibling brotli;
  Sibling gzip;
};

// Compressed copies of files, made once and kept in memory under a key of the file's path, size,
// modification time and identity and the coding; bounded in bytes, least recently used out.
// Shared by every thread (a short lock).
class CompressedCopies {
 public:
  explicit CompressedCopies(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Enough for every text file of a personal site several times over.
  static constexpr std::size_t kMaxBytes = 32 * 1024 * 1024;

  [[nodiscard]] static std::string keyOf(std::string_view path, const struct stat& info, std::string_view coding);

  [[nodiscard]] std::shared_ptr<const std::string> find(const std::string& key);
  // Keeps the copy (unless it alone exceeds the bound), dropping the least recently used ones.
  void insert(const std::string& key, std::shared_ptr<const std::string> copy);

  [[nodiscard]] std::size_t bytes();

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> copy;
  };
  std::mutex mutex_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::list<Entry> recent_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// A bounded cache (least recently used out) of files opened by path. It never hands out a file whose
// path may now lead elsewhere or whose content or times may have changed: every directory from the
// root down to a cached file is watched through inotify, and the changes reported are read before
// the next lookup. A change of a file's entry (created by rename, removed or renamed; the file
// written, truncated, or its times or mode changed) drops that path alone, with the file beside
// whose precompressed sibling (NAME.br, NAME.gz) it is; a change of a directory on the way (renamed,
// removed, its mode), or reports lost, empty the whole cache. So a log written every millisecond in
// the site folder costs the other files nothing. Only files reached without a symbolic link are
// cached, so the watched directories are all that decides where a path leads.
//
// Not thread-safe: each event loop uses its own (forThisThread), so lookups take no lock.
class OpenFileCache {
 public:
  // capacity 0 caches nothing.
  explicit OpenFileCache(std::size_t capacity);

  // The calling thread's cache, sized from the descriptor limit.
  static OpenFileCache& forThisThread();

  // The file cached under path, made the most recently used; nullptr when it is not cached. Reads
  // whether change reports wait first (one system call when the cache holds anything).
  [[nodiscard]] std::shared_ptr<OpenFile> find(const std::string& path);

  // Starts watching root and each directory below it on the way to the file at root/relative, so
  // that any later change of them is seen. Call it before opening the file: what the open then
  // finds cannot change unseen. False when the cache is off or a directory could not be watched
  // (missing, not a directory, a link, no watch left); the file must not be cached then.
  [[nodiscard]] bool watch(std::string_view root, std::string_view relative);

  // Keeps file under path (after watch() succeeded for it), dropping the least recently used
  // entry when full. A regular file of at most kContentBytes has its content read and kept with
  // it while the cache's room for contents allows.
  void insert(const std::string& path, std::shared_ptr<OpenFile> file);

  [[nodiscard]] std::size_t size() const { return index_.size(); }
  // The bytes of the contents held by the cached files.
  [[nodiscard]] std::size_t contentBytes() const { return contentBytes_; }

  static constexpr std::size_t kContentBytes = 16 * 1024;
  static constexpr std::size_t kContentRoom = 4 * 1024 * 1024;

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<OpenFile> file;
  };
  // Whether change reports wait to be read.
  [[nodiscard]] bool changeReported();
  // Reads the reports that wait and drops what they name; false when the whole cache must go (a
  // directory changed, reports were lost, or they could not be read).
  [[nodiscard]] bool forgetChanged();
  // Drops the entry cached under path, if any.
  void forget(const std::string& path);
  void clear();
  // Reads the content of a small file into it, within the room left.
  void holdContent(OpenFile& file);
  // Drops the entry, and the count of its content.
  void erase(std::list<Entry>::iterator entry);

  std::size_t capacity_;
  std::list<Entry> recent_;  // the most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys point into recent_
  base::UniqueFd notify_;                     // the inotify instance, opened on the first watch
  std::unordered_set<std::string> watched_;     // the directories notify_ watches
  std::unordered_map<int, std::string> watches_;  // each watch's directory, as watched_ names it
  bool unavailable_ = false;                    // inotify could not be had: nothing is cached
  std::size_t contentBytes_ = 0;
};

}  // namespace orvane::site
