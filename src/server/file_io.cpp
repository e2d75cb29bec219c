// Whole-file reads, atomic replacement and setting files aside.
#include "server/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "server/time_text.hpp"
#include "server/unique_fd.hpp"

namespace orvane::server {

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

boost::system::result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes the directory entry of a rename; some file systems refuse fsync on a directory, and the
// file's own content is already on disk, so a failure here is not reported.
void syncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Temporary files of one target are hidden beside it: ".NAME.tmp-" and six random characters.
std::string temporaryPrefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

}  // namespace

boost::system::result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return lastError();
  std::string content;
  // Room for the whole file up front: growing a large text step by step copies it several times.
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return content;
}

boost::system::result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / (temporaryPrefix(path) + "XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return lastError();

  auto fail = [&temp](boost::system::error_code ec) -> boost::system::result<void> {
    ::unlink(temp.c_str());
    return ec;
  };
  if (auto written = writeAll(fd.get(), text); !written) return fail(written.error());
  if (::fchmod(fd.get(), 0644) != 0) return fail(lastError());
  // fsync before rename: a crash must not leave an empty or short file under the real name.
  if (::fsync(fd.get()) != 0) return fail(lastError());
  if (fd.close() != 0) return fail(lastError());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(lastError());
  syncDirectory(dir);
  return {};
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
      syncDirectory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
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
    return boost::system::error_code(linkError, boost::system::system_category());
  }
}

void removeLeftoverTemporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = temporaryPrefix(path);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.is_regular_file(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace orvane::server
