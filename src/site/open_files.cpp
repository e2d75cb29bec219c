// The open-file cache and the inotify watches that keep it true to the disk.
#include "site/open_files.hpp"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace orvane::site {

namespace {

// Every change that can alter what a path in a watched directory leads to, or the content, size,
// times or mode of a file in it. Reads (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE) are left out, and so
// is IN_CREATE: a name that did not exist leads nowhere cached.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                   IN_DELETE_SELF | IN_MOVE_SELF;

// At most this many files per event loop; fewer when the descriptor limit is small, since every
// cached file holds a descriptor that a connection might need.
constexpr std::size_t kMaxEntries = 1024;

std::size_t capacityFromLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto allowed = limit.rlim_cur == RLIM_INFINITY ? kMaxEntries : static_cast<std::size_t>(limit.rlim_cur / 64);
  return std::min(kMaxEntries, allowed);
}

}  // namespace

OpenFileCache::OpenFileCache(std::size_t capacity) : capacity_(capacity) {}

OpenFileCache& OpenFileCache::forThisThread() {
  thread_local OpenFileCache cache(capacityFromLimit());
  return cache;
}

bool OpenFileCache::changeReported() {
  // The count of report bytes waiting, asked without reading them: cheaper than a read that finds
  // nothing (the read joins and leaves the instance's wait queue even when it will not wait).
  int waiting = 0;
  // A failure: trust nothing.
  return ::ioctl(notify_.get(), FIONREAD, &waiting) != 0 || waiting != 0;
}

bool OpenFileCache::forgetChanged() {
  alignas(inotify_event) char reports[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(notify_.get(), reports, sizeof reports);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* report = reinterpret_cast<const inotify_event*>(reports + at);
      at += sizeof(inotify_event) + report->len;
      // Lost reports; a watched directory removed, renamed or its mode changed (seen from its own
      // watch, without a name, or from its parent's, as a directory entry): what lies below it may
      // now be reached differently, or not at all.
      if ((report->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_ISDIR)) != 0 ||
          report->len == 0) {
        return false;
      }
      const auto directory = watches_.find(report->wd);
      if (directory == watches_.end()) return false;
      std::string path = directory->second;
      if (!path.ends_with('/')) path.push_back('/');
      path.append(report->name);  // the name ends with a NUL, and may be padded with more
      forget(path);
      // A precompressed sibling is kept with the file it belongs to.
      if (path.ends_with(".br") || path.ends_with(".gz")) forget(path.substr(0, path.size() - 3));
    }
  }
}

void OpenFileCache::forget(const std::string& path) {
  if (const auto found = index_.find(path); found != index_.end()) erase(found->second);
}

void OpenFileCache::clear() {
  index_.clear();
  recent_.clear();
  contentBytes_ = 0;
  // Closing the instance removes every watch and drops the reports still queued.
  notify_ = base::UniqueFd();
  watched_.clear();
  watches_.clear();
}

std::shared_ptr<OpenFile> OpenFileCache::find(const std::string& path) {
  if (index_.empty()) return nullptr;
  if (changeReported() && !forgetChanged()) {
    clear();
    return nullptr;
  }
  const auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->file;
}

bool OpenFileCache::watch(std::string_view root, std::string_view relative) {
  if (capacity_ == 0 || unavailable_) return false;
  if (!notify_.valid()) {
    notify_ = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify_.valid()) {
      // Out of instances (fs.inotify.max_user_instances) or memory: files are served uncached.
      unavailable_ = true;
      return false;
    }
  }
  std::string directory(root);
  for (;;) {
    if (!watched_.contains(directory)) {
      const int wd = ::inotify_add_watch(notify_.get(), directory.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0) return false;
      // A directory watched already under another name (a bind mount): its reports would name
      // the other path, so files reached through this one must not be cached.
      if (const auto [it, added] = watches_.emplace(wd, directory); !added && it->second != directory) return false;
      watched_.insert(directory);
    }
    const std::size_t slash = relative.find('/');
    if (slash == std::string_view::npos) return true;
    // Joined as the file server joins the root and the path, so that a report's path is the key.
    if (!directory.ends_with('/')) directory.push_back('/');
    directory.append(relative.substr(0, slash));
    relative.remove_prefix(slash + 1);
  }
}

void OpenFileCache::insert(const std::string& path, std::shared_ptr<OpenFile> file) {
  if (capacity_ == 0 || !notify_.valid()) return;
  if (const auto found = index_.find(path); found != index_.end()) erase(found->second);
  holdContent(*file);
  recent_.push_front({path, std::move(file)});
  index_.emplace(recent_.front().path, recent_.begin());
  if (index_.size() > capacity_) erase(std::prev(recent_.end()));
}

void OpenFileCache::erase(std::list<Entry>::iterator entry) {
  if (entry->file->content) contentBytes_ -= entry->file->content->size();
  index_.erase(entry->path);
  recent_.erase(entry);
}

void OpenFileCache::holdContent(OpenFile& file) {
  if (file.content || !S_ISREG(file.info.st_mode) || file.info.st_size < 0) return;
  const auto size = static_cast<std::size_t>(file.info.st_size);
  if (size > kContentBytes || contentBytes_ + size > kContentRoom) return;
  std::string content(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::pread(file.fd.get(), content.data() + have, size - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    // Failed, or shorter than its stat: the file changed since, which the watch reports; it is sent
    // from its descriptor meanwhile.
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
  }
  contentBytes_ += size;
  file.content = std::move(content);
}

std::string CompressedCopies::keyOf(std::string_view path, const struct stat& info, std::string_view coding) {
  std::string key(path);
  key.push_back('\0');
  key.append(std::to_string(info.st_size)).push_back(' ');
  key.append(std::to_string(info.st_mtim.tv_sec)).push_back('.');
  key.append(std::to_string(info.st_mtim.tv_nsec)).push_back(' ');
  key.append(std::to_string(info.st_dev)).push_back(':');
  key.append(std::to_string(info.st_ino)).push_back(' ');
  key.append(coding);
  return key;
}

std::shared_ptr<const std::string> CompressedCopies::find(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->copy;
}

void CompressedCopies::insert(const std::string& key, std::shared_ptr<const std::string> copy) {
  if (copy->size() > maxBytes_) return;
  const std::lock_guard lock(mutex_);
  if (index_.contains(key)) return;  // made twice at once: the first one stays
  bytes_ += copy->size();
  recent_.push_front({key, std::move(copy)});
  index_.emplace(recent_.front().key, recent_.begin());
  while (bytes_ > maxBytes_) {
    bytes_ -= recent_.back().copy->size();
    index_.erase(recent_.back().key);
    recent_.pop_back();
  }
}

std::size_t CompressedCopies::bytes() {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace orvane::site
