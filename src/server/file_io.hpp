// Whole-file reads and writes of the data files: a write never leaves a half-written file under the
// real name, and a file that cannot be used can be set aside instead of being overwritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace orvane::server {

// The whole content of the file, or the system's reason it could not be read (a directory gives
// EISDIR). Blocks on the disk.
[[nodiscard]] boost::system::result<std::string> readFile(const std::filesystem::path& path);

// Replaces the file with exactly text: writes a temporary file in the same directory, flushes it to
// disk, gives it mode 0644 and renames it over path. On failure the temporary file is removed and
// path still holds its old content (or is still absent); the error is errno-based. Blocks on the
// disk: call it through runBlocking from a request. Callers serialise writes of one path.
[[nodiscard]] boost::system::result<void> writeFileAtomically(const std::filesystem::path& path,
                                                              std::string_view text);

// Renames the file to "NAME.corrupt-YYYYMMDDTHHMMSS" (local time now) beside it and gives the new
// path; an existing file of that name is never replaced (a ".N" suffix is added instead).
[[nodiscard]] boost::system::result<std::filesystem::path> setAsideFile(const std::filesystem::path& path);

// Removes the temporary files that writeFileAtomically left beside path when the process died in the
// middle of a write; path itself is untouched. Best effort: nothing is reported.
void removeLeftoverTemporaries(const std::filesystem::path& path);

}  // namespace orvane::server
