// Whole-file reads, atomic replacement and setting files aside.
#include "storage/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "storage/time_text.hpp"

namespace orvane::storage {

using base::UniqueFd;

namespace {

using base::lastError;

// The one failure of openRegularFile that the system has no number for. Boost's category base has a
// protected non-virtual destructor by design (categories are never deleted through it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class NotRegularCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orvane.file"; }
  std::string message(int) const override { return "not a regular file"; }
};
#pragma GCC diagnostic pop

const boost::system::error_category& notRegularCategory() {
  static const NotRegularCategory category;
  return category;
}

// Flushes the directory entry of a rename; the file's own content is already on disk, so a failure
// here is not reported.
void syncDirectory(const std::filesystem::path& dir) { (void)flushDirectory(dir); }

// Temporary files of one target are hidden beside it: ".NAME.tmp-" and six random characters.
std::string temporaryPrefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

std::filesystem::path directoryOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// What the reads of data files take from the disk at a time.
constexpr std::size_t kReadBlock = 64 * 1024;

struct BlockRead {
  boost::system::error_code error;
  std::size_t longLine = 0;  // the number of the line longer than the bound, if one stopped the reading
};

// Appends fd's content to content in blocks, until its end or a line longer than maxLine. Read and
// grown as it comes: a size taken from the file would reserve memory for content not yet seen.
BlockRead readBlocks(int fd, std::size_t maxLine, std::string& content) {
  std::vector<char> block(kReadBlock);
  std::size_t lineNumber = 1;
  std::size_t lineLength = 0;  // of the last line so far
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {lastError()};
    }
    if (n == 0) return {};
    const std::string_view piece(block.data(), static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < piece.size();) {
      const std::size_t lf = piece.find('\n', at);
      lineLength += (lf == std::string_view::npos ? piece.size() : lf) - at;
      if (lineLength > maxLine) return {{}, lineNumber};
      if (lf == std::string_view::npos) break;
      ++lineNumber;
      lineLength = 0;
      at = lf + 1;
    }
    content.append(piece);
  }
}

// load, with memory running out while it reads taken as one more reason the file is unusable.
base::Outcome<void> loadWithinMemory(
    const std::function<base::Outcome<void>(UniqueFd& fd)>& load, UniqueFd& fd) {
  try {
    return load(fd);
  } catch (const std::bad_alloc&) {
    return std::string("not enough memory to read it");
  }
}

}  // namespace

boost::system::result<UniqueFd> openRegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return lastError();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return lastError();
  if (S_ISDIR(info.st_mode)) return base::systemError(EISDIR);
  if (!S_ISREG(info.st_mode)) return boost::system::error_code(1, notRegularCategory());
  return fd;
}

boost::system::result<std::string> readAll(int fd) {
  std::string content;
  const BlockRead read = readBlocks(fd, std::numeric_limits<std::size_t>::max(), content);
  if (read.error) return read.error;
  return content;
}

base::Outcome<std::string> readLines(int fd, std::size_t maxLine) {
  std::string content;
  const BlockRead read = readBlocks(fd, maxLine, content);
  // Value and error are both texts: the tags say which is meant.
  using boost::system::in_place_error;
  if (read.error) return {in_place_error, read.error.message()};
  if (read.longLine != 0) return {in_place_error, fmt::format("line {}: longer than {} bytes", read.longLine, maxLine)};
  return {boost::system::in_place_value, std::move(content)};
}

boost::system::result<std::string> readFile(const std::filesystem::path& path) {
  auto fd = openRegularFile(path);
  if (!fd) return fd.error();
  return readAll(fd->get());
}

DataFileReport loadOrSetAside(
    const std::filesystem::path& path,
    const std::function<std::string(const boost::system::error_code&)>& describeOpenError,
    const std::function<base::Outcome<void>(UniqueFd& fd)>& load) {
  // Copies a killed process left half-written; the file itself is always whole.
  removeLeftoverTemporaries(path);
  DataFileReport report;
  auto fd = openRegularFile(path);
  if (!fd) {
    report.reason = describeOpenError(fd.error());
    if (fd.error() == boost::system::errc::no_such_file_or_directory) {
      report.outcome = DataFileReport::Outcome::Missing;
      return report;
    }
  } else if (auto loaded = loadWithinMemory(load, *fd); !loaded) {
    report.reason = std::move(loaded.error());
  } else {
    return report;
  }
  fd = UniqueFd();
  auto aside = setAsideFile(path);
  if (aside) {
    report.outcome = DataFileReport::Outcome::SetAside;
    report.asideAt = std::move(*aside);
  } else {
    report.outcome = DataFileReport::Outcome::LeftInPlace;
    report.asideError = aside.error();
  }
  return report;
}

FileReplacement::FileReplacement(std::filesystem::path target, std::string temp, UniqueFd fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}

FileReplacement::~FileReplacement() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

boost::system::result<FileReplacement> FileReplacement::begin(const std::filesystem::path& path) {
  const std::filesystem::path dir = directoryOf(path);
  std::string temp = (dir / (temporaryPrefix(path) + "XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return lastError();
  return FileReplacement(path, std::move(temp), std::move(fd));
}

boost::system::result<UniqueFd> FileReplacement::commit() {
  if (::fchmod(fd_.get(), 0644) != 0) return lastError();
  // fsync before rename: a crash must not leave an empty or short file under the real name.
  if (::fsync(fd_.get()) != 0) return lastError();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return lastError();
  temp_.clear();
  syncDirectory(directoryOf(target_));
  return std::move(fd_);
}

boost::system::result<void> writeAt(int fd, std::string_view text, std::uint64_t offset) {
  while (!text.empty()) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

boost::system::result<void> copyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset,
                                      std::uint64_t length) {
  const boost::system::error_code ended = base::systemError(EIO);
  while (length > 0) {
    auto in = static_cast<off_t>(fromOffset);
    auto out = static_cast<off_t>(toOffset);
    const ssize_t n = ::copy_file_range(from, &in, to, &out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
      return lastError();
    }
    if (n == 0) return ended;
    fromOffset += static_cast<std::uint64_t>(n);
    toOffset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  // Where the kernel cannot copy between these files, a buffer does.
  std::vector<char> buffer(length > 0 ? std::size_t{1} << 20 : 0);
  while (length > 0) {
    const ssize_t n = ::pread(from, buffer.data(), std::min<std::uint64_t>(length, buffer.size()),
                              static_cast<off_t>(fromOffset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return ended;
    const auto chunk = static_cast<std::size_t>(n);
    if (auto w = writeAt(to, std::string_view(buffer.data(), chunk), toOffset); !w) return w.error();
    fromOffset += chunk;
    toOffset += chunk;
    length -= chunk;
  }
  return {};
}

boost::system::result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view text) {
  auto replacement = FileReplacement::begin(path);
  if (!replacement) return replacement.error();
  if (auto written = writeAt(replacement->fd(), text, 0); !written) return written.error();
  auto committed = replacement->commit();
  if (!committed) return committed.error();
  // close(2) can carry a late write error; the data is already on disk, so it is not reported here.
  return {};
}

boost::system::result<std::filesystem::path> writeAsideCopy(const std::filesystem::path& path, std::string_view text) {
  const std::string base = path.string() + ".corrupt-" + compactLocalTime(std::time(nullptr));
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path target = attempt == 0 ? base : base + "." + std::to_string(attempt);
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      if (errno == EEXIST && attempt < 100) continue;
      return lastError();
    }
    const auto failed = [&target](const boost::system::error_code& ec) {
      ::unlink(target.c_str());
      return ec;
    };
    if (auto w = writeAt(fd.get(), text, 0); !w) return failed(w.error());
    if (::fsync(fd.get()) != 0) return failed(lastError());
    syncDirectory(directoryOf(path));
    return target;
  }
}

boost::system::result<std::filesystem::path> setAsideFile(const std::filesystem::path& path) {
  const std::string base = path.string() + ".corrupt-" + compactLocalTime(std::time(nullptr));
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path target = attempt == 0 ? base : base + "." + std::to_string(attempt);
    // link then unlink instead of rename: link refuses to replace an earlier copy of the same name.
    if (::link(path.c_str(), target.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) {
        const auto ec = lastError();
        ::unlink(target.c_str());
        return ec;
      }
      syncDirectory(directoryOf(path));
      return target;
    }
    const int linkError = errno;
    if (linkError == EEXIST && attempt < 100) continue;
    // File systems without hard links: rename, after checking by hand that the name is free.
    if (linkError == EPERM || linkError == ENOTSUP || linkError == EOPNOTSUPP) {
      struct stat existing {};
      if (::lstat(target.c_str(), &existing) == 0 && attempt < 100) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return target;
      return lastError();
    }
    return base::systemError(linkError);
  }
}

boost::system::result<void> flushDirectory(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return lastError();
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return lastError();
  return {};
}

base::Outcome<void> createDirectory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  int error = errno;
  if (error == EEXIST) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    error = ENOTDIR;
  }
  return fmt::format("mkdir {}: {}", dir.string(), base::systemError(error).message());
}

boost::system::result<UniqueFd> lockDirectory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return lastError();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return lastError();
  return fd;
}

void removeLeftoverTemporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir = directoryOf(path);
  const std::string prefix = temporaryPrefix(path);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.is_regular_file(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace orvane::storage
