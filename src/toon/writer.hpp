// The writer's building blocks: the quoting rule, the escapes, keys, array headers and whole value trees.
// Every text the writer produces, the data files' rows included, goes through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "toon/document.hpp"
#include "toon/value.hpp"

namespace orvane::toon {

// A primitive as written: a number's decimal text, a text's bytes, or a literal.
struct Primitive {
  enum class Kind : std::uint8_t { Null, False, True, Number, Text };
  Kind kind = Kind::Null;
  std::string_view text;
};

// Room for the decimal digits of any 64-bit integer.
struct IntegerText {
  char chars[24];
};

// An integer as the writer holds it: a number when |v| <= 2^53-1, else a text of the same digits.
// The result points into buffer.
[[nodiscard]] Primitive integerPrimitive(std::int64_t v, IntegerText& buffer);

// Fails with "toon: unsupported ..." for a delimiter other than ',', '\t' or '|', or an indent width
// outside 1..32.
[[nodiscard]] Result<void> checkOptions(const EncodeOptions& options);

// Appends text bare or quoted by the quoting rule, with delimiter the one in force for its context.
// Fails, appending nothing, on a control character other than TAB, LF and CR.
[[nodiscard]] Result<void> appendText(std::string& out, std::string_view text, char delimiter);

// Appends a key, bare when it is an identifier (letter or "_", then letters, digits, "_" or "."),
// else quoted. Fails like appendText.
[[nodiscard]] Result<void> appendKey(std::string& out, std::string_view key);

[[nodiscard]] Result<void> appendPrimitive(std::string& out, const Primitive& value, char delimiter);

// Appends an array header: the key when there is one, "[", the optional "#", the count, the delimiter
// when it is not a comma, "]", "{fields}" when fields is not empty, ":".
[[nodiscard]] Result<void> appendHeader(std::string& out, std::optional<std::string_view> key, std::size_t count,
                                        std::span<const std::string_view> fields, const EncodeOptions& options);

// The whole document text of a value tree, or the first failure.
[[nodiscard]] Result<std::string> encodeValue(const Value& root, const EncodeOptions& options);

}  // namespace orvane::toon
