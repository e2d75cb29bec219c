// A table document that grows in place: new rows appended at its end and the header written again
// with the new count, each write announced first by an intent record (append_intent.hpp), so that a
// stop at any moment leaves a file that the repair at start puts back whole. The page-view log and
// the message store both keep their files through one of these.
//
// A write in place goes in this order:
//   1. The intent record is written over the one of the last write in ".NAME.pending" and flushed
//      (fdatasync; the directory too when the record was created). The file is not yet touched.
//   2. The new rows are appended at the old end of the file.
//   3. The header is written over the old one with the new count (same length).
//   4. The file is flushed (fdatasync). The intent stays until the next write replaces it, and that
//      write begins only after this flush.
// What a start finds (repairInterruptedAppend, before the file is read): see append_intent.hpp.
// A write that fails half-way in a running process (a full disk) undoes itself the same way before
// the next write. When the header would change its length (the count gains a digit), the owner
// builds the file anew beside the old one and renames it over it, after forgetIntent(): the intent
// describes the old file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/unique_fd.hpp"
#include "storage/append_intent.hpp"

namespace orvane::storage {

class AppendFile {
 public:
  // Steps of a write at which a test build can be stopped (base::crashPoint) are named
  // crashPrefix + "intent-written", "rows-half-appended", "rows-appended", "header-written",
  // "file-flushed".
  AppendFile(std::filesystem::path file, AppendFormat format, std::string crashPrefix);

  // The file as it is now, in the writer's form: size bytes, a header of headerBytes and rows rows.
  // writable tells whether fd was opened for writing (otherwise it is reopened so before the first
  // write, and only if the name still leads to the same file).
  void adopt(base::UniqueFd fd, bool writable, std::uint64_t size, std::uint64_t headerBytes, std::uint64_t rows);
  // No file in the writer's form (none yet, or the owner keeps it another way).
  void release();

  [[nodiscard]] bool holdsFile() const { return fd_.valid(); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::uint64_t headerBytes() const { return headerBytes_; }
  [[nodiscard]] std::uint64_t rows() const { return rows_; }
  [[nodiscard]] const std::filesystem::path& path() const { return file_; }

  // Whether a write that brings the file to count rows can be made in place (the header keeps its
  // length). Undoes first what a failed write left, if anything; false when even that fails.
  [[nodiscard]] bool canAppend(std::uint64_t count);

  enum class InPlace { Written, NotPossible };
  // Steps 1 to 4 for rows (each row after its line feed and indentation), giving count rows in all.
  // NotPossible: the name no longer leads to the file written last (replaced or removed behind the
  // writer's back); nothing was done and the owner must build the file anew. On a failure the file
  // is put back as it was (or, if that fails too, before the next write).
  [[nodiscard]] boost::system::result<InPlace> append(std::string_view rows, std::uint64_t count);

  // Removes the intent record: call it just before a new file is renamed over the old one.
  [[nodiscard]] boost::system::result<void> forgetIntent();

 private:
  [[nodiscard]] boost::system::result<void> rollBack();

  const std::filesystem::path file_;
  const std::filesystem::path intentPath_;
  const AppendFormat format_;
  const std::string crashPrefix_;

  base::UniqueFd fd_;
  bool writable_ = false;
  // The bytes from tailStart(size, headerBytes) up to size, once a write has read them; kept so that
  // no write reads the file.
  std::optional<std::string> tail_;
  std::uint64_t size_ = 0;
  std::uint64_t headerBytes_ = 0;
  std::uint64_t rows_ = 0;
  base::UniqueFd intentFd_;  // the intent file, once a write made it
  // A write failed after it touched the file: before anything else, the file goes back to size_
  // bytes and the header of rows_ rows.
  bool rollbackOwed_ = false;
};

}  // namespace orvane::storage
