// Writing the data files' records as TOON document text and reading them back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "toon/records.hpp"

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

// The options both data files are written with: the defaults and the length marker.
inline constexpr EncodeOptions kDataFileOptions{.lengthMarker = true};

// The whole document text of a root record, or the first failure ("toon: unsupported control
// character U+%04X in string"); nothing partial is ever returned.
[[nodiscard]] Result<std::string> encodeDocument(const MessagesPayload& root, const EncodeOptions& options = {});
[[nodiscard]] Result<std::string> encodeDocument(const ViewsPayload& root, const EncodeOptions& options = {});

// Pieces of the page-view table, for a caller that keeps each row's text once made. For N >= 1 views
// the document is exactly viewsHeader(N) followed, for each view, by "\n", the indentation and
// the view's row text; encodeDocument builds its text through these same functions.
[[nodiscard]] std::string viewsHeader(std::size_t count, const EncodeOptions& options);
[[nodiscard]] Result<std::string> encodeViewRow(const ViewEntry& row, const EncodeOptions& options);
// The same row text appended to out; on failure out is as it was. options must be valid (checkOptions).
[[nodiscard]] Result<void> appendViewRow(std::string& out, const ViewFields& row, const EncodeOptions& options);

// The longest line the reader takes, in bytes (without its line feed, or the CR of a CR LF pair): a
// longer one fails with "line %d: longer than 4194304 bytes". No row the writer makes for the server
// comes near it. A contact body is at most 1 MiB, and the longest row grows from the body's bytes
// at most threefold: an invalid UTF-8 byte, one byte in the body, is stored as U+FFFD, three bytes;
// every escape the writer adds (\" \\ \n \r \t) stood in the JSON body as two bytes already.
// With the ID, the time stamp, quotes, delimiters and indentation (under 100 bytes), a message row
// stays under 3 MiB + 100 bytes. A page-view row holds texts from a header block of at most 64 KiB.
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

// Parses the whole text, then fills target; on a parse failure target is untouched, and a list field
// is replaced only when every element mapped. The error text is exactly the reader's message.
[[nodiscard]] Result<void> decodeDocument(std::string_view text, MessagesPayload& target);
[[nodiscard]] Result<void> decodeDocument(std::string_view text, ViewsPayload& target);

// The same, also telling whether the document's root object holds the record's list at all ("messages"
// or "views", possibly empty): a document of another kind decodes without error and fills nothing.
[[nodiscard]] Result<bool> decodeListDocument(std::string_view text, MessagesPayload& target);
[[nodiscard]] Result<bool> decodeListDocument(std::string_view text, ViewsPayload& target);

}  // namespace orvane::toon
