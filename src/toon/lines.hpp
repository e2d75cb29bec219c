// The reader's first layer: numbered lines with their depth, and the tokens of one line (key and value,
// keys, primitive values, delimited values, quoted texts). Failures carry the number of the line at fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "toon/tree.hpp"

namespace orvane::toon {

inline constexpr std::size_t kIndentSize = 2;

// A parse failure: the line at fault (from 1) and the reason; text() is "line %d: %s".
struct LineError {
  LineError() = default;
  LineError(std::size_t lineNumber, std::string reason) : line(lineNumber), message(std::move(reason)) {}
  [[nodiscard]] std::string text() const;

  std::size_t line = 0;
  std::string message;
};

template <class T>
using LineResult = boost::system::result<T, LineError>;

struct Line {
  std::size_t number = 0;
  std::size_t depth = 0;
  std::string_view content;  // after the indentation, not trimmed
  bool blank = true;
};

// One line's depth, content and blankness; piece is the line without its line feed (and without the CR
// of a CR LF pair). Fails on a TAB in the indentation or an odd number of spaces.
[[nodiscard]] LineResult<Line> measureLine(std::string_view piece, std::size_t number);

// Checks the indentation of every line; returns the number of lines, or the first failing line's error.
[[nodiscard]] LineResult<std::size_t> checkLines(std::string_view text);

// Walks the lines of a text that checkLines accepted. Consuming a line records it as the last consumed;
// stepping over a blank line does not.
class LineCursor {
 public:
  LineCursor(std::string_view text, std::size_t lineCount);

  [[nodiscard]] bool atEnd() const { return atEnd_; }
  [[nodiscard]] const Line& current() const { return line_; }
  void consume();
  void skip();
  [[nodiscard]] std::size_t lastConsumed() const { return lastConsumed_; }
  // Lines from the current one to the end.
  [[nodiscard]] std::size_t remainingLines() const { return lineCount_ - line_.number + 1; }
  [[nodiscard]] std::size_t remainingBytes() const { return text_.size() - offset_; }
  // The first non-blank line after the current one, if any.
  [[nodiscard]] std::optional<Line> nextNonBlank();

 private:
  void load();

  std::string_view text_;
  std::size_t lineCount_;
  std::size_t offset_ = 0;  // where the current line starts
  std::size_t next_ = 0;    // where the line after it starts
  bool atEnd_ = false;
  Line line_;
  std::size_t lastConsumed_ = 0;
  // The last look-ahead: from the line at lookFrom_ the first non-blank line is lookResult_; several
  // levels ending at one run of blank lines ask the same question.
  std::size_t lookFrom_ = ~std::size_t{0};
  std::size_t lookTo_ = 0;
  std::optional<Line> lookResult_;
};

// Where c first occurs outside double quotes (inside, a backslash steps over the next byte), or npos.
[[nodiscard]] std::size_t findOutsideQuotes(std::string_view text, char c);

struct KeyValue {
  std::string_view key;
  std::string_view value;  // trimmed, may be empty
};

// Splits a line's content at its first colon outside quotes and decodes the key.
[[nodiscard]] LineResult<KeyValue> splitKeyValue(std::string_view content, std::size_t line, TextArena& arena);

// A bare or quoted key.
[[nodiscard]] LineResult<std::string_view> decodeKey(std::string_view keyText, std::size_t line, TextArena& arena);

// A trimmed token as a text, number, boolean or null.
[[nodiscard]] LineResult<Node> decodePrimitive(std::string_view token, std::size_t line, TextArena& arena);

// Splits text at delimiter outside quotes into trimmed values (none for white space only); invalid UTF-8
// bytes in the values become U+FFFD. values is cleared first.
[[nodiscard]] LineResult<void> splitDelimited(std::string_view text, char delimiter, std::size_t line,
                                              TextArena& arena, std::vector<std::string_view>& values);

// A tabular row: false when the content holds a colon outside quotes (the line is then no row), else
// true with the values split as splitDelimited does. The same as findOutsideQuotes(content, ':') followed
// by splitDelimited, in one pass. content is trimmed and not empty.
[[nodiscard]] LineResult<bool> splitRow(std::string_view content, char delimiter, std::size_t line, TextArena& arena,
                                        std::vector<std::string_view>& values);

// The text of a quoted token, its five escapes resolved.
[[nodiscard]] LineResult<std::string_view> unquote(std::string_view token, std::size_t line, TextArena& arena);

// An array header line: an optional key, "[", an optional "#", the length, an optional delimiter
// symbol, "]", an optional field segment, ":" and optional inline values.
struct ArrayHeader {
  std::optional<std::string_view> key;  // absent when nothing stands before "["
  std::uint64_t length = 0;
  char delimiter = ',';
  std::string_view inlineText;  // trimmed, may be empty
};

// The header on a line's content, nothing when the content is no header (no colon outside quotes, an
// empty head, no "[" in it), or the line's error. fields receives the field names (none without a
// field segment); scratch is working room.
[[nodiscard]] LineResult<std::optional<ArrayHeader>> readArrayHeader(std::string_view content, std::size_t line,
                                                                     TextArena& arena,
                                                                     std::vector<std::string_view>& fields,
                                                                     std::vector<std::string_view>& scratch);

// %q of a text: double quotes, with escapes for quotes, backslashes, non-printable characters and
// invalid bytes.
[[nodiscard]] std::string quoteText(std::string_view text);
// %q of one character: single quotes, with escapes for a single quote, a backslash and non-printables.
[[nodiscard]] std::string quoteCharacter(char32_t cp);

}  // namespace orvane::toon
