// Test helpers that need no running server: scratch directories, whole-file reads, process checks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

// A fresh directory under the test temp dir, removed by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes a file below the directory, creating its parents.
  void write(const std::filesystem::path& relative, std::string_view content) const;
  [[nodiscard]] std::string read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

// Sets the process's time zone (TZ) for its lifetime, then restores the one before.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool hadZone_ = false;
  std::string before_;
};

// The whole content of the file; empty when it cannot be read.
[[nodiscard]] std::string readText(const std::filesystem::path& path);

// The process ids written in the file, one per line or word; none when it cannot be read.
[[nodiscard]] std::vector<pid_t> readPids(const std::filesystem::path& path);

// Whether text has the shape: '#' stands for one ASCII digit, every other character for itself.
[[nodiscard]] bool hasShape(std::string_view text, std::string_view shape);

// What the shell command line writes, its standard error too.
[[nodiscard]] std::string shellOutput(const std::string& line);

// How many times part occurs in text, overlapping occurrences included.
[[nodiscard]] std::size_t countOf(std::string_view text, std::string_view part);

// The first line of a data file's table: "name[#count]{fields}:".
[[nodiscard]] std::string tableHeader(std::string_view name, std::size_t count, std::string_view fields);

// SIGKILL takes effect asynchronously: waits up to 3 seconds for the process to no longer exist
// (or to be a zombie waiting for someone else's reaping).
[[nodiscard]] bool becomesGone(pid_t pid);

}  // namespace orvane::testing
