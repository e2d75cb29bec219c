// A table document that grows in place, each write announced by an intent record.
#include "storage/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/system_error.hpp"
#include "base/test_hooks.hpp"
#include "storage/file_io.hpp"

namespace orvane::storage {

namespace {

using base::systemError;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

AppendFile::AppendFile(std::filesystem::path file, AppendFormat format, std::string crashPrefix)
    : file_(std::move(file)),
      intentPath_(intentPathFor(file_)),
      format_(std::move(format)),
      crashPrefix_(std::move(crashPrefix)) {}

void AppendFile::adopt(base::UniqueFd fd, bool writable, std::uint64_t size, std::uint64_t headerBytes,
                       std::uint64_t rows) {
  fd_ = std::move(fd);
  writable_ = writable;
  tail_.reset();
  size_ = size;
  headerBytes_ = headerBytes;
  rows_ = rows;
  rollbackOwed_ = false;
}

void AppendFile::release() {
  fd_ = base::UniqueFd();
  writable_ = false;
  tail_.reset();
  size_ = headerBytes_ = rows_ = 0;
  rollbackOwed_ = false;
}

bool AppendFile::canAppend(std::uint64_t count) {
  if (!fd_.valid()) return false;
  if (rollbackOwed_ && !rollBack()) return false;
  return format_.header(count).size() == headerBytes_;
}

boost::system::result<AppendFile::InPlace> AppendFile::append(std::string_view rows, std::uint64_t count) {
  const auto crashPoint = [this](std::string_view step) { base::crashPoint(crashPrefix_ + std::string(step)); };
  const std::string header = format_.header(count);
  // The name must still lead to the file the writer last wrote: one put in its place (or a file
  // removed) is replaced by a whole new file, as it always was.
  struct stat named {};
  struct stat ours {};
  if (::stat(file_.c_str(), &named) != 0) {
    if (errno == ENOENT) return InPlace::NotPossible;
    return systemError(errno);
  }
  if (::fstat(fd_.get(), &ours) != 0) return systemError(errno);
  if (!sameFile(named, ours)) return InPlace::NotPossible;
  if (!writable_) {
    base::UniqueFd rw(::open(file_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat reopened {};
    if (!rw.valid() || ::fstat(rw.get(), &reopened) != 0 || !sameFile(reopened, ours)) return InPlace::NotPossible;
    fd_ = std::move(rw);
    writable_ = true;
  }
  const int fd = fd_.get();

  // 1. The intent, on disk before the file is touched.
  AppendIntent intent;
  intent.sizeBefore = size_;
  intent.countBefore = rows_;
  intent.sizeAfter = size_ + rows.size();
  intent.countAfter = count;
  intent.rowsCheck = crc32(rows);
  if (!tail_) {
    const std::uint64_t from = tailStart(size_, headerBytes_);
    std::string tail(static_cast<std::size_t>(size_ - from), '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
      const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemError(errno);
      if (n == 0) return systemError(EIO);  // shorter than the writer left it: not written in place
      got += static_cast<std::size_t>(n);
    }
    tail_ = std::move(tail);
    // The file was read (at start) or written (by a rebuild) in large page-cache folios, and a
    // write into one dirties and writes back the whole folio: up to megabytes for a 44-byte header.
    // Its pages are clean now and nothing reads them again; dropped, each later write brings back
    // only the small pages it touches. Advice only: a failure costs bytes, not correctness.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  intent.tailCheck = crc32(*tail_);
  const bool created = !intentFd_.valid();
  if (created) {
    intentFd_ = base::UniqueFd(::open(intentPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644));
    if (!intentFd_.valid()) return systemError(errno);
  }
  const auto intentFailed = [this](int error) -> boost::system::result<InPlace> {
    intentFd_ = base::UniqueFd();  // made again, and its directory flushed, by the next write
    return systemError(error);
  };
  if (auto w = writeAt(intentFd_.get(), encodeIntent(intent, format_.magic), 0); !w) {
    return intentFailed(w.error().value());
  }
  if (::fdatasync(intentFd_.get()) != 0) return intentFailed(errno);
  if (created) {
    const std::filesystem::path dir = intentPath_.parent_path();
    if (auto synced = flushDirectory(dir.empty() ? std::filesystem::path(".") : dir); !synced) {
      return intentFailed(synced.error().value());
    }
  }
  crashPoint("intent-written");

  // 2 to 4: the rows at the old end, the header over the old one, both on disk. A failure on the
  // way puts the file back at once (or, if that fails too, before the next write).
  const auto failed = [this](const boost::system::error_code& error) -> boost::system::result<InPlace> {
    (void)rollBack();
    return error;
  };
  rollbackOwed_ = true;
  const std::size_t half = rows.size() / 2;
  if (auto w = writeAt(fd, rows.substr(0, half), size_); !w) return failed(w.error());
  crashPoint("rows-half-appended");
  if (auto w = writeAt(fd, rows.substr(half), size_ + half); !w) return failed(w.error());
  crashPoint("rows-appended");
  if (auto w = writeAt(fd, header, 0); !w) return failed(w.error());
  crashPoint("header-written");
  if (::fdatasync(fd) != 0) return failed(systemError(errno));
  crashPoint("file-flushed");
  // The new rows' pages are clean now, and the next write would otherwise dirty (and write back)
  // the whole large folio that holds the last of them; dropped, it rereads one small page instead.
  static const auto kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  (void)::posix_fadvise(fd, static_cast<off_t>(intent.sizeBefore / kPage * kPage), 0, POSIX_FADV_DONTNEED);
  rollbackOwed_ = false;
  std::string& tail = *tail_;  // from tailStart(sizeBefore): the new one never starts earlier
  tail.append(rows);
  tail.erase(0, tail.size() - static_cast<std::size_t>(intent.sizeAfter - tailStart(intent.sizeAfter, headerBytes_)));
  size_ = intent.sizeAfter;
  rows_ = count;
  return InPlace::Written;
}

boost::system::result<void> AppendFile::forgetIntent() {
  intentFd_ = base::UniqueFd();
  if (::unlink(intentPath_.c_str()) != 0 && errno != ENOENT) return systemError(errno);
  return {};
}

boost::system::result<void> AppendFile::rollBack() {
  const int fd = fd_.get();
  if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) return systemError(errno);
  if (auto w = writeAt(fd, format_.header(rows_), 0); !w) return w.error();
  if (::fdatasync(fd) != 0) return systemError(errno);
  rollbackOwed_ = false;
  return {};
}

}  // namespace orvane::storage
