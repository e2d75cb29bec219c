// The tokens of one line.
#include "toon/tokens.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <string>
#include <system_error>

#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "toon/quote.hpp"
#include "toon/scan.hpp"
#include "toon/syntax.hpp"
#include "toon/unicode.hpp"

namespace orvane::toon {
namespace {

// Splits text at delimiter outside quotes; with stopAtColon, a colon outside quotes ends the walk at once
// and the result is false. The values are trimmed and repaired as splitDelimited promises.
Result<bool> split(std::string_view text, char delimiter, bool stopAtColon, std::size_t line, TextArena& arena,
                   std::vector<std::string_view>& values) {
  // The caller's vector is reused from line to line. After a false result or an error it may hold
  // the values found up to that point.
  values.clear();
  // Checked once for the whole text, so plain ASCII lines skip the UTF-8 check on each value.
  const bool nonAscii = hasNonAscii(text);
  // A value is normally a view into text. A repaired one must go to the arena, because the local
  // string dies on return.
  auto finish = [&](std::size_t from, std::size_t to) {
    std::string_view value = text::trim(text.substr(from, to - from));
    if (nonAscii && !text::isValidUtf8(value)) {
      std::string repaired;
      text::appendReplacingInvalid(repaired, value);
      value = arena.store(repaired);
    }
    values.push_back(value);
  };
  std::size_t start = 0;
  bool colon = false;
  // Without stopAtColon the delimiter is passed twice, so the callback never sees a colon.
  // Returning false from it ends the walk.
  const bool unterminated =
      scanOutsideQuotes(text, delimiter, stopAtColon ? ':' : delimiter, [&](std::size_t at) {
        if (text[at] == ':') {
          colon = true;
          return false;
        }
        finish(start, at);
        start = at + 1;
        return true;
      });
  // Tested before the open quote: the walk stopped at the colon, so what follows it has not been
  // judged.
  if (colon) return false;
  if (unterminated) return Error(line, "unterminated string in delimited values");
  // No delimiter follows the last value, so it is added here. "a," thus gives two values, the
  // second empty.
  finish(start, text.size());
  return true;
}

// The decimal exponent of a number token's first significant digit (0 for "1.5", -2 for "0.01", 3 for
// "1e3"), or nothing when every digit is zero. Large exponents are clamped, which keeps their sign.
std::optional<long long> decimalExponent(std::string_view token) {
  // The token must have the number form, which guarantees the characters that front() reads here
  // and after the "e".
  if (token.front() == '-') token.remove_prefix(1);
  const std::size_t e = token.find_first_of("eE");
  long long written = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = token.substr(e + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    // Clamping at every step keeps the product within long long however many digits the exponent
    // has.
    for (const char c : digits) written = std::min<long long>(written * 10 + (c - '0'), 1'000'000'000);
    if (negative) written = -written;
    // The exponent is cut off before the search for a nonzero digit, or "0e5" would seem to have
    // one.
    token = token.substr(0, e);
  }
  const std::size_t point = std::min(token.find('.'), token.size());
  const std::size_t first = token.find_first_of("123456789");
  if (first == std::string_view::npos) return std::nullopt;
  // In "150" the first digit is at 0 and the point counts as 3, giving 2. In "0.01" they are at 3
  // and 1, giving -2. An exponent of -400 on the latter makes -402.
  const long long position = first < point ? static_cast<long long>(point - first - 1)
                                           : -static_cast<long long>(first - point);
  return position + written;
}

// The value of a number token: the nearest double; too small for the format reads as zero, too large fails.
Result<Node> decodeNumber(std::string_view token, std::size_t line) {
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars reports too large and too small with the same code, so the sign of the decimal
  // exponent decides: "1e999" gives 999 and fails, "1e-999" gives -999 and reads as zero.
  if (ec == std::errc::result_out_of_range) {
    const auto exponent = decimalExponent(token);
    if (!exponent || *exponent < 0) return Node::ofNumber(0);
    return Error(line, "number " + quoteText(token) + " is out of range for a 64-bit float");
  }
  assert(ec == std::errc() && end == token.data() + token.size() && "isNumberForm accepted the token");
  if (value == 0) value = 0;  // negative zero reads as zero
  return Node::ofNumber(value);
}

// "05" and "-05" count, "0" and "-0" do not. A point or an exponent lifts the rule, so "0.5" stays
// a number.
bool hasForbiddenLeadingZero(std::string_view t) {
  if (t.size() < 2) return false;
  const bool leading = (t[0] == '0' && isAsciiDigit(t[1])) || (t.size() > 2 && t[0] == '-' && t[1] == '0' && isAsciiDigit(t[2]));
  return leading && t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// Later colons stay in the value, which is returned still undecoded.
Result<KeyValue> splitKeyValue(std::string_view content, std::size_t line, TextArena& arena) {
  const std::size_t colon = findOutsideQuotes(content, ':');
  if (colon == std::string_view::npos) return Error(line, "missing colon after key");
  auto key = decodeKey(text::trim(content.substr(0, colon)), line, arena);
  if (!key) return key.error();
  return KeyValue{*key, text::trim(content.substr(colon + 1))};
}

// A quoted empty key is allowed: only a key with no characters at all is refused here.
Result<std::string_view> decodeKey(std::string_view keyText, std::size_t line, TextArena& arena) {
  if (keyText.empty()) return Error(line, "empty key");
  if (keyText.front() == '"') return unquote(keyText, line, arena);
  if (!isBareKey(keyText)) return Error(line, "invalid unquoted key " + quoteText(keyText));
  return keyText;
}

Result<Node> decodePrimitive(std::string_view token, std::size_t line, TextArena& arena) {
  if (token.empty()) return Node::ofText({});
  switch (token.front()) {
    case '"': {
      auto text = unquote(token, line, arena);
      if (!text) return text.error();
      return Node::ofText(*text);
    }
    case 'n':
      if (token == "null") return Node::make(Node::Kind::Null);
      break;
    case 't':
      if (token == "true") return Node::make(Node::Kind::True);
      break;
    case 'f':
      if (token == "false") return Node::make(Node::Kind::False);
      break;
    default:
      break;
  }
  // Must come before the number test, which accepts leading zeros and would turn "007" into 7.
  if (hasForbiddenLeadingZero(token)) return Node::ofText(token);
  if (isNumberForm(token)) return decodeNumber(token, line);
  return Node::ofText(token);
}

Result<void> splitDelimited(std::string_view text, char delimiter, std::size_t line, TextArena& arena,
                                std::vector<std::string_view>& values) {
  // split would return one empty value for blank text. Returning none is what lets "[0]:" match
  // its length and "{  }" mean no fields.
  if (text::trim(text).empty()) {
    values.clear();
    return {};
  }
  auto r = split(text, delimiter, false, line, arena, values);
  if (!r) return r.error();
  return {};
}

Result<bool> splitRow(std::string_view content, char delimiter, std::size_t line, TextArena& arena,
                          std::vector<std::string_view>& values) {
  // False tells the caller that the line is not a row, and values is then incomplete.
  return split(content, delimiter, true, line, arena, values);
}

Result<std::string_view> unquote(std::string_view token, std::size_t line, TextArena& arena) {
  // The size check is needed because a lone quote is both the first and the last character.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return Error(line, "invalid quoted string");
  }
  const std::string_view inner = token.substr(1, token.size() - 2);
  std::size_t backslash = inner.find('\\');
  // Without escapes the result is a view into the source and the arena is not touched.
  if (backslash == std::string_view::npos) return inner;
  std::string out(inner.substr(0, backslash));
  for (std::size_t i = backslash; i < inner.size(); ++i) {
    const char ch = inner[i];
    if (ch != '\\') {
      out.push_back(ch);
      continue;
    }
    // Happens for a token such as "a\", whose closing quote is really the escaped character.
    if (i + 1 == inner.size()) return Error(line, "unterminated escape sequence");
    const char next = inner[++i];
    switch (next) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: {
        std::string message = "invalid escape sequence \\";
        text::appendUtf8(message, static_cast<unsigned char>(next));  // the byte, as the character of that code
        return Error(line, std::move(message));
      }
    }
  }
  return arena.store(out);
}

// Nothing means the line is no array header and may be read as something else; an error means it
// has an opening bracket but is malformed. fields holds this header's names only when a header is
// returned, and it must not be the same vector as scratch, which is read while fields grows.
Result<std::optional<ArrayHeader>> readArrayHeader(std::string_view content, std::size_t line, TextArena& arena,
                                                       std::vector<std::string_view>& fields,
                                                       std::vector<std::string_view>& scratch) {
  const std::size_t colon = findOutsideQuotes(content, ':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = text::trim(content.substr(0, colon));
  if (head.empty()) return std::nullopt;
  // Only the part before the first colon is searched, outside quotes, so neither a: [x nor "a[1]":
  // x is a header.
  const std::size_t open = findOutsideQuotes(head, '[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t closeOffset = findOutsideQuotes(head.substr(open + 1), ']');
  if (closeOffset == std::string_view::npos) return Error(line, "missing closing bracket in array header");
  const std::size_t close = open + 1 + closeOffset;

  ArrayHeader header;
  header.inlineText = text::trim(content.substr(colon + 1));
  if (const std::string_view keyText = text::trim(head.substr(0, open)); !keyText.empty()) {
    auto key = decodeKey(keyText, line, arena);
    if (!key) return key.error();
    header.key = *key;
  }

  std::string_view bracket = head.substr(open + 1, close - open - 1);
  if (!bracket.empty() && bracket.front() == '#') bracket.remove_prefix(1);
  if (bracket.empty()) return Error(line, "missing array length");
  std::string digits;
  bool asciiDigits = true;
  // Symbols may stand before, between or after the digits. The digits are joined and the last
  // symbol is kept.
  for (std::size_t i = 0; i < bracket.size();) {
    const text::Decoded d = text::decodeAt(bracket, i);
    // An invalid byte is treated as the replacement character, so it ends in the error for an
    // invalid symbol.
    const char32_t cp = d.codePoint == text::Decoded::kInvalid ? char32_t{0xFFFD} : d.codePoint;
    if (cp == '\t' || cp == '|') {
      header.delimiter = static_cast<char>(cp);
    } else if (unicode::isDecimalDigit(cp)) {
      digits.append(bracket.substr(i, d.length));
      asciiDigits = asciiDigits && cp < 0x80;
    } else {
      return Error(line, "invalid delimiter symbol " + quoteCharacter(cp));
    }
    i += d.length;
  }
  if (digits.empty()) return Error(line, "missing digits in array length");
  if (!asciiDigits) return Error(line, "array length " + quoteText(digits) + " is not in ASCII digits");
  // Parsed as signed, so lengths above 9223372036854775807 are out of range. Leading zeros do no
  // harm: "003" is 3.
  std::int64_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Error(line, "array length " + quoteText(digits) + " is out of range");
  }
  header.length = static_cast<std::uint64_t>(length);

  // Cleared even without a field segment, so that names from an earlier header do not carry over.
  fields.clear();
  const std::string_view segment = text::trim(head.substr(close + 1));
  if (!segment.empty()) {
    if (segment.size() < 2 || segment.front() != '{' || segment.back() != '}') {
      return Error(line, "invalid field segment in array header");
    }
    const std::string_view inner = segment.substr(1, segment.size() - 2);
    // The field names are split at the header's own delimiter, so the brackets have to be read
    // first.
    if (auto r = splitDelimited(inner, header.delimiter, line, arena, scratch); !r) return r.error();
    for (const std::string_view piece : scratch) {
      auto key = decodeKey(piece, line, arena);
      if (!key) return key.error();
      fields.push_back(*key);
    }
  }
  return header;
}

}  // namespace orvane::toon
