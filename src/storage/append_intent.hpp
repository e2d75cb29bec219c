// The record that makes an in-place write of a data file (a table document: one header line that
// names the count, then one row per line) safe to cut short, and the repair at start of a write that
// a crash or a power cut interrupted. The page-view log and the message store both write this way.
//
// The writer adds rows to the file where it lies: it appends the new rows at the old end and
// writes the header again with the new count (same length). Before it touches the file it writes an
// intent to ".NAME.pending" beside it and flushes it: the size and count before and after the write,
// a CRC of the last bytes before the old end (so that a repair can tell the file is the one the
// intent speaks of) and a CRC of the new rows, the whole record closed by a CRC of its own. Then it
// appends the rows and writes the header, and flushes the file. The intent stays until the next
// write replaces it, and the next write only begins after this one was flushed, so an intent that
// reads back whole always describes the last write that may have touched the file; one that does
// not read back whole (a torn record) was being written when the process stopped, and the file was
// not yet touched by that write. See repairInterruptedAppend for what a start makes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace orvane::storage {

// What tells one kind of file from another: the first line of its intent records, and the header
// line of its document for a count of rows (the same length for the counts before and after an
// in-place write).
struct AppendFormat {
  std::string_view magic;
  std::function<std::string(std::uint64_t count)> header;
};

// One in-place write: the rows go from sizeBefore up to sizeAfter, and the header's count goes from
// countBefore to countAfter, whose headers have the same length.
struct AppendIntent {
  std::uint64_t sizeBefore = 0;
  std::uint64_t countBefore = 0;
  std::uint64_t sizeAfter = 0;
  std::uint64_t countAfter = 0;
  std::uint32_t tailCheck = 0;  // CRC-32 of the bytes from tailStart() up to sizeBefore
  std::uint32_t rowsCheck = 0;  // CRC-32 of the new rows, from sizeBefore up to sizeAfter
  bool operator==(const AppendIntent&) const = default;
};

// Every record is this long, so that a new one overwrites the old one in place and whole.
inline constexpr std::size_t kIntentBytes = 256;
// How much of the old content before sizeBefore the tail check covers, at most.
inline constexpr std::uint64_t kTailCheckBytes = 4096;

// Where the intent of the file's writes lives: ".NAME.pending" in the same directory.
[[nodiscard]] std::filesystem::path intentPathFor(const std::filesystem::path& file);

// The first byte the tail check covers: kTailCheckBytes before sizeBefore, never inside the header.
[[nodiscard]] std::uint64_t tailStart(std::uint64_t sizeBefore, std::uint64_t headerBytes);

// CRC-32 (the one of zip and PNG) of bytes, continued from an earlier value for a text in pieces.
[[nodiscard]] std::uint32_t crc32(std::string_view bytes, std::uint32_t previous = 0);

// The record as it is written: kIntentBytes of text, lines of a name and a value, padded with line
// feeds, ending with the CRC of everything before it.
[[nodiscard]] std::string encodeIntent(const AppendIntent& intent, std::string_view magic);

// The record read back, or nothing when it is not one whole record whose own CRC matches.
[[nodiscard]] std::optional<AppendIntent> parseIntent(std::string_view text, std::string_view magic);

// What repairInterruptedAppend found and did.
struct AppendRepair {
  enum class Outcome {
    NoIntent,      // no intent, or a torn one: the file was not touched since the last finished write
    Finished,      // the last write had finished: nothing to do
    RolledBack,    // the write was cut short: the file is put back as it was before it
    RolledForward, // the rows were all in place but not the header: the write is finished
    OtherFile,     // the file is not in any state the intent's write can leave: left as it is
  };
  Outcome outcome = Outcome::NoIntent;
  std::uint64_t rows = 0;  // RolledBack, RolledForward: the rows the file now holds
};

// Run at start, before the file is read. With an intent that reads back whole and a file that the
// intent's write can have left (its size between the sizes before and after, its header that of one
// of the two counts, its tail before the old end unchanged), the file is put in one of the two whole
// states: forward when every new row is on disk (size and rows' CRC match), otherwise back to the
// old size and header. The result is flushed before the intent is removed; in every other case the
// file is not touched and the intent, which does not describe it, is removed. A failure (the file
// cannot be opened for writing, a flush fails) leaves the intent in place for the next start. Blocks
// on the disk.
[[nodiscard]] boost::system::result<AppendRepair> repairInterruptedAppend(const std::filesystem::path& file,
                                                                         const AppendFormat& format);

}  // namespace orvane::storage
