// What the TOON writer and reader share with their callers: the failure value, the writer's options,
// the characters no text may hold and the reader's line bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace orvane::toon {

// A writer or reader failure: the line at fault (from 1; 0 for a failure that belongs to no one line,
// as the writer's and the mapping's do) and the reason. message() is the exact text callers log or
// wrap: "line %d: %s" with a line, the reason alone without.
struct Error {
  Error() = default;
  explicit Error(std::string why) : reason(std::move(why)) {}
  Error(std::size_t lineNumber, std::string why) : line(lineNumber), reason(std::move(why)) {}
  [[nodiscard]] std::string message() const {
    return line == 0 ? reason : "line " + std::to_string(line) + ": " + reason;
  }

  std::size_t line = 0;
  std::string reason;
};

template <class T>
using Result = boost::system::result<T, Error>;

// The control characters the writer refuses in every text: U+0000 to U+001F but TAB, LF and CR. Each
// is one byte in UTF-8 and never occurs inside a longer sequence, so a byte-wise test finds them all.
[[nodiscard]] constexpr bool isRefusedControl(char32_t cp) {
  return cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r';
}

// The failure of writing a text that holds the refused character cp:
// "toon: unsupported control character U+%04X in string".
[[nodiscard]] Error refusedControlError(char32_t cp);

// Writer options.
struct EncodeOptions {
  int indent = 2;                // 1 to 32 spaces a level
  char documentDelimiter = ',';  // ',', '\t' or '|'
  char arrayDelimiter = ',';     // ',', '\t' or '|'
  bool lengthMarker = false;     // "[#N]" rather than "[N]"
};

// The options the data files are written with: the defaults and the length marker.
inline constexpr EncodeOptions kDataFileOptions{.lengthMarker = true};

// The longest line the reader takes, in bytes (without its line feed, or the CR of a CR LF pair): a
// longer one fails with "line %d: longer than 4194304 bytes". Each record kept in a data file says
// beside its field table why its rows stay below it.
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

}  // namespace orvane::toon
