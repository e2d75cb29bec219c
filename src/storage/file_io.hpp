// Whole-file reads and writes of the data files: a write never leaves a half-written file under the
// real name, and a file that cannot be used can be set aside instead of being overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "base/unique_fd.hpp"

namespace orvane::storage {

// The file opened for reading, only if it is a regular file. The open never waits (a FIFO without a
// writer, a device), and nothing is read: a directory gives EISDIR, any other kind of file an error
// whose message() is "not a regular file"; other failures are the system's.
[[nodiscard]] boost::system::result<base::UniqueFd> openRegularFile(const std::filesystem::path& path);

// Everything from fd's current position to its end, read in blocks. Blocks on the disk.
[[nodiscard]] boost::system::result<std::string> readAll(int fd);

// Everything from fd's current position to its end, read in blocks, for a data file whose lines
// are never longer than maxLine bytes (line feed not counted). Nothing is reserved by the file's
// size, and a longer line ends the reading at once, without reading the rest: the error is then
// "line N: longer than MAX bytes", otherwise the system's reason. Blocks on the disk.
[[nodiscard]] base::Outcome<std::string> readLines(int fd, std::size_t maxLine);

// The whole content of a regular file (openRegularFile, then readAll). Blocks on the disk.
[[nodiscard]] boost::system::result<std::string> readFile(const std::filesystem::path& path);

// What became of a data file that a store read at start.
struct DataFileReport {
  enum class Outcome {
    Loaded,      // read and taken (an empty or blank file included)
    Missing,     // there is no such file
    SetAside,    // unusable; renamed to asideAt
    LeftInPlace  // unusable, and it could not be renamed (asideError): it must not be written over
  };
  Outcome outcome = Outcome::Loaded;
  std::string reason;  // every outcome but Loaded: why the file was not used
  std::filesystem::path asideAt;
  boost::system::error_code asideError;
};

// The one way a store reads its data file at start. Removes the half-written temporaries a killed
// process left beside path, opens path with openRegularFile and hands the descriptor to load, which
// reads it (it may keep the descriptor) and gives the reason when the content is unusable. A file that
// cannot be opened for any reason but its absence, one that is not a regular file, and one that load
// refuses, are renamed aside with setAsideFile, so the store's next write cannot replace what it could
// not read. describeOpenError words a failed open (its result becomes the reason). Memory running
// out while load reads (std::bad_alloc) makes the file unusable like any other reason, never the
// end of the process. Blocks on the disk.
[[nodiscard]] DataFileReport loadOrSetAside(
    const std::filesystem::path& path,
    const std::function<std::string(const boost::system::error_code&)>& describeOpenError,
    const std::function<base::Outcome<void>(base::UniqueFd& fd)>& load);

// Replaces the file with exactly text: writes a temporary file in the same directory, flushes it to
// disk, gives it mode 0644 and renames it over path. On failure the temporary file is removed and
// path still holds its old content (or is still absent); the error is errno-based. Blocks on the
// disk: call it through runBlocking from a request. Callers serialise writes of one path.
[[nodiscard]] boost::system::result<void> writeFileAtomically(const std::filesystem::path& path,
                                                              std::string_view text);

// A new content for path under construction: a temporary file beside it (".NAME.tmp-" and six
// random characters), open for reading and writing. commit() puts it in place of path atomically;
// dropping it uncommitted removes the temporary file, and path keeps its old content. Blocks on the disk.
class FileReplacement {
 public:
  [[nodiscard]] static boost::system::result<FileReplacement> begin(const std::filesystem::path& path);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Flushes the content to disk, gives it mode 0644 and renames it over path. Gives the descriptor,
  // which now reads path's new content; on failure the temporary file is removed.
  [[nodiscard]] boost::system::result<base::UniqueFd> commit();

 private:
  FileReplacement(std::filesystem::path target, std::string temp, base::UniqueFd fd);
  std::filesystem::path target_;
  std::string temp_;  // empty once committed or moved from
  base::UniqueFd fd_;
};

// Writes all of text at offset (pwrite), or gives the system's reason.
[[nodiscard]] boost::system::result<void> writeAt(int fd, std::string_view text, std::uint64_t offset);

// Copies length bytes from one file to another at the given offsets inside the kernel
// (copy_file_range: on file systems that share extents, block-aligned ranges are shared rather than
// copied), through a buffer where the kernel cannot. Reaching the end of from early is EIO.
[[nodiscard]] boost::system::result<void> copyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset,
                                                    std::uint64_t length);

// Renames the file to "NAME.corrupt-YYYYMMDDTHHMMSS" (local time now) beside it and gives the new
// path; an existing file of that name is never replaced (a ".N" suffix is added instead).
[[nodiscard]] boost::system::result<std::filesystem::path> setAsideFile(const std::filesystem::path& path);

// Writes text to a new file "NAME.corrupt-YYYYMMDDTHHMMSS" beside path (the name setAsideFile would
// give; never one that exists), mode 0644, flushed with its directory, and gives its path. For the
// part of a file that cannot be read when the rest is kept. Blocks on the disk.
[[nodiscard]] boost::system::result<std::filesystem::path> writeAsideCopy(const std::filesystem::path& path,
                                                                          std::string_view text);

// Flushes the entries of a directory (files created, renamed or removed in it) to disk. A file system
// that cannot flush a directory (EINVAL) is taken as one that needs no such flush. Blocks on the disk.
[[nodiscard]] boost::system::result<void> flushDirectory(const std::filesystem::path& dir);

// Creates the directory with mode 0755 (its parent must exist); one that exists already is fine. The
// error reads "mkdir DIR: REASON".
[[nodiscard]] base::Outcome<void> createDirectory(const std::filesystem::path& dir);

// Holds the directory for this process alone while the descriptor stays open: an exclusive lock
// (flock) on the directory itself, released by the system however the process ends. Never waits: a
// directory that another process holds gives EWOULDBLOCK. Not passed on to programs this one starts.
[[nodiscard]] boost::system::result<base::UniqueFd> lockDirectory(const std::filesystem::path& dir);

// Removes the temporary files that writeFileAtomically left beside path when the process died in the
// middle of a write; path itself is untouched. Best effort: nothing is reported.
void removeLeftoverTemporaries(const std::filesystem::path& path);

}  // namespace orvane::storage
