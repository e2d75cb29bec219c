// The reader's tokens of one line: key and value, keys, primitive values, delimited values, quoted texts
// and array headers. Failures carry the number of the line at fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "toon/document.hpp"
#include "toon/text_arena.hpp"
#include "toon/tree.hpp"

namespace orvane::toon {

struct KeyValue {
  std::string_view key;
  std::string_view value;  // trimmed, may be empty
};

// Splits a line's content at its first colon outside quotes and decodes the key.
[[nodiscard]] Result<KeyValue> splitKeyValue(std::string_view content, std::size_t line, TextArena& arena);

// A bare or quoted key.
[[nodiscard]] Result<std::string_view> decodeKey(std::string_view keyText, std::size_t line, TextArena& arena);

// A trimmed token as a text, number, boolean or null.
[[nodiscard]] Result<Node> decodePrimitive(std::string_view token, std::size_t line, TextArena& arena);

// Splits text at delimiter outside quotes into trimmed values (none for white space only); invalid UTF-8
// bytes in the values become U+FFFD. values is cleared first.
[[nodiscard]] Result<void> splitDelimited(std::string_view text, char delimiter, std::size_t line,
                                              TextArena& arena, std::vector<std::string_view>& values);

// A tabular row: false when the content holds a colon outside quotes (the line is then no row), else
// true with the values split as splitDelimited does. The same as findOutsideQuotes(content, ':') followed
// by splitDelimited, in one pass. content is trimmed and not empty.
[[nodiscard]] Result<bool> splitRow(std::string_view content, char delimiter, std::size_t line, TextArena& arena,
                                        std::vector<std::string_view>& values);

// The text of a quoted token, its five escapes resolved.
[[nodiscard]] Result<std::string_view> unquote(std::string_view token, std::size_t line, TextArena& arena);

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
[[nodiscard]] Result<std::optional<ArrayHeader>> readArrayHeader(std::string_view content, std::size_t line,
                                                                     TextArena& arena,
                                                                     std::vector<std::string_view>& fields,
                                                                     std::vector<std::string_view>& scratch);

}  // namespace orvane::toon
