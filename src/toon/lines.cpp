// Lines, indentation and the tokens of one line.
#include "toon/lines.hpp"

#include <cassert>
#include <charconv>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <system_error>

#include "toon/syntax.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "toon/unicode.hpp"

namespace orvane::toon {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Bytes of word equal to the byte in pattern (kOnes times it) get their high bit set; the lowest flagged
// byte is always a true match.
std::uint64_t matches(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  return (x - kOnes) & ~x & kHighBits;
}

// The offset of the first byte equal to a, b or c, or n; eight bytes at a time.
std::size_t findAny(const char* p, std::size_t n, char a, char b, char c) {
  const std::uint64_t pa = kOnes * static_cast<unsigned char>(a);
  const std::uint64_t pb = kOnes * static_cast<unsigned char>(b);
  const std::uint64_t pc = kOnes * static_cast<unsigned char>(c);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t word = load8(p + i);
    if (const std::uint64_t hit = matches(word, pa) | matches(word, pb) | matches(word, pc)) {
      return i + static_cast<std::size_t>(std::countr_zero(hit) >> 3);
    }
  }
  for (; i < n; ++i) {
    if (p[i] == a || p[i] == b || p[i] == c) return i;
  }
  return n;
}

bool hasNonAscii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) high |= load8(text.data() + i);
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & kHighBits) != 0;
}

// Walks text by the quote rules shared by every scan outside quotes: a double quote switches between
// outside and inside; inside, a backslash takes the next byte with it. Calls onOutside(i) for each
// occurrence of c or d outside quotes, until it returns false; returns whether the text ended inside
// quotes.
template <class OnOutside>
bool scanOutsideQuotes(std::string_view text, char c, char d, OnOutside onOutside) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (;;) {
    i += findAny(p + i, n - i, '"', c, d);
    if (i >= n) return false;
    if (p[i] != '"') {
      if (!onOutside(i)) return false;
      ++i;
      continue;
    }
    ++i;  // inside quotes
    for (;;) {
      i += findAny(p + i, n - i, '"', '\\', '\\');
      if (i >= n) return true;
      if (p[i] == '"') break;
      i += 2;  // the backslash and the byte after it
      if (i >= n) return true;
    }
    ++i;
  }
}

// Splits text at delimiter outside quotes; with stopAtColon, a colon outside quotes ends the walk at once
// and the result is false. The values are trimmed and repaired as splitDelimited promises.
LineResult<bool> split(std::string_view text, char delimiter, bool stopAtColon, std::size_t line, TextArena& arena,
                       std::vector<std::string_view>& values) {
  values.clear();
  const bool nonAscii = hasNonAscii(text);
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
  if (colon) return false;
  if (unterminated) return LineError(line, "unterminated string in delimited values");
  finish(start, text.size());
  return true;
}

struct Cut {
  Line line;
  std::size_t next = 0;
};

// The line that starts at offset (offset < text.size()).
LineResult<Cut> cutLine(std::string_view text, std::size_t offset, std::size_t number) {
  const char* begin = text.data() + offset;
  const std::size_t left = text.size() - offset;
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
  std::size_t length = lf ? static_cast<std::size_t>(lf - begin) : left;
  Cut cut;
  cut.next = lf ? offset + length + 1 : text.size();
  if (lf && length > 0 && begin[length - 1] == '\r') --length;  // CR LF reads as LF
  auto line = measureLine(std::string_view(begin, length), number);
  if (!line) return line.error();
  cut.line = *line;
  return cut;
}

}  // namespace

LineResult<Line> measureLine(std::string_view piece, std::size_t number) {
  Line line;
  line.number = number;
  std::size_t spaces = 0;
  bool tab = false;
  std::size_t i = 0;
  for (; i < piece.size() && (piece[i] == ' ' || piece[i] == '\t'); ++i) {
    if (piece[i] == ' ') {
      ++spaces;
    } else {
      tab = true;
    }
  }
  if (tab) return LineError(number, "tabs are not allowed in indentation (strict mode)");
  if (i == piece.size()) return line;  // empty, or spaces only: a blank line of depth 0
  if (spaces % kIndentSize != 0) {
    return LineError(number, "indentation must be a multiple of " + std::to_string(kIndentSize) + " spaces");
  }
  line.depth = spaces / kIndentSize;
  line.content = piece.substr(i);
  line.blank = text::isBlank(line.content);
  return line;
}

namespace {

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// The escape of one character inside %q, after the quotes and backslash cases.
void appendQuotedCharacter(std::string& out, char32_t cp) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (unicode::isPrintable(cp)) {
    text::appendUtf8(out, cp);
  } else if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    appendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    appendHex(out, cp, 4);
  } else {
    out += "\\U";
    appendHex(out, cp, 8);
  }
}

// The decimal exponent of a number token's first significant digit (0 for "1.5", -2 for "0.01", 3 for
// "1e3"), or nothing when every digit is zero. Large exponents are clamped, which keeps their sign.
std::optional<long long> decimalExponent(std::string_view token) {
  if (token.front() == '-') token.remove_prefix(1);
  const std::size_t e = token.find_first_of("eE");
  long long written = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = token.substr(e + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    for (const char c : digits) written = std::min<long long>(written * 10 + (c - '0'), 1'000'000'000);
    if (negative) written = -written;
    token = token.substr(0, e);
  }
  const std::size_t point = std::min(token.find('.'), token.size());
  const std::size_t first = token.find_first_of("123456789");
  if (first == std::string_view::npos) return std::nullopt;
  const long long position = first < point ? static_cast<long long>(point - first - 1)
                                           : -static_cast<long long>(first - point);
  return position + written;
}

// The value of a number token: the nearest double; too small for the format reads as zero, too large fails.
LineResult<Node> decodeNumber(std::string_view token, std::size_t line) {
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const auto exponent = decimalExponent(token);
    if (!exponent || *exponent < 0) return Node::ofNumber(0);
    return LineError(line, "number " + quoteText(token) + " is out of range for a 64-bit float");
  }
  assert(ec == std::errc() && end == token.data() + token.size() && "isNumberForm accepted the token");
  if (value == 0) value = 0;  // negative zero reads as zero
  return Node::ofNumber(value);
}

bool hasForbiddenLeadingZero(std::string_view t) {
  if (t.size() < 2) return false;
  const bool leading = (t[0] == '0' && isAsciiDigit(t[1])) || (t.size() > 2 && t[0] == '-' && t[1] == '0' && isAsciiDigit(t[2]));
  return leading && t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::string LineError::text() const { return "line " + std::to_string(line) + ": " + message; }

LineResult<std::size_t> checkLines(std::string_view text) {
  std::size_t offset = 0;
  std::size_t number = 0;
  while (offset < text.size()) {
    auto cut = cutLine(text, offset, ++number);
    if (!cut) return cut.error();
    offset = cut->next;
  }
  return number;
}

LineCursor::LineCursor(std::string_view text, std::size_t lineCount) : text_(text), lineCount_(lineCount) {
  line_.number = 0;
  load();
}

void LineCursor::load() {
  offset_ = next_;
  if (offset_ >= text_.size()) {
    atEnd_ = true;
    line_ = Line{lineCount_ + 1, 0, {}, true};
    return;
  }
  auto cut = cutLine(text_, offset_, line_.number + 1);
  assert(cut && "checkLines accepted every line");
  line_ = cut->line;
  next_ = cut->next;
}

void LineCursor::consume() {
  assert(!atEnd_);
  lastConsumed_ = line_.number;
  load();
}

void LineCursor::skip() {
  assert(!atEnd_);
  load();
}

std::optional<Line> LineCursor::nextNonBlank() {
  if (atEnd_) return std::nullopt;
  const std::size_t from = next_;
  if (from >= lookFrom_ && from <= lookTo_) return lookResult_;
  std::size_t offset = from;
  std::size_t number = line_.number;
  std::optional<Line> found;
  while (offset < text_.size()) {
    auto cut = cutLine(text_, offset, ++number);
    assert(cut && "checkLines accepted every line");
    if (!cut->line.blank) {
      found = cut->line;
      break;
    }
    offset = cut->next;
  }
  lookFrom_ = from;
  lookTo_ = offset;
  lookResult_ = found;
  return found;
}

void TextArena::reset() {
  if (blocks_.size() > 1) blocks_.resize(1);
  large_.clear();
  used_ = blocks_.empty() ? kBlockSize : 0;
}

std::string_view TextArena::store(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kBlockSize / 4) {
    auto& block = large_.emplace_back(new char[text.size()]);
    std::memcpy(block.get(), text.data(), text.size());
    return {block.get(), text.size()};
  }
  if (used_ + text.size() > kBlockSize) {
    blocks_.emplace_back(new char[kBlockSize]);
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

std::size_t findOutsideQuotes(std::string_view text, char c) {
  std::size_t found = std::string_view::npos;
  scanOutsideQuotes(text, c, c, [&](std::size_t at) {
    found = at;
    return false;
  });
  return found;
}

LineResult<KeyValue> splitKeyValue(std::string_view content, std::size_t line, TextArena& arena) {
  const std::size_t colon = findOutsideQuotes(content, ':');
  if (colon == std::string_view::npos) return LineError(line, "missing colon after key");
  auto key = decodeKey(text::trim(content.substr(0, colon)), line, arena);
  if (!key) return key.error();
  return KeyValue{*key, text::trim(content.substr(colon + 1))};
}

LineResult<std::string_view> decodeKey(std::string_view keyText, std::size_t line, TextArena& arena) {
  if (keyText.empty()) return LineError(line, "empty key");
  if (keyText.front() == '"') return unquote(keyText, line, arena);
  if (!isBareKey(keyText)) return LineError(line, "invalid unquoted key " + quoteText(keyText));
  return keyText;
}

LineResult<Node> decodePrimitive(std::string_view token, std::size_t line, TextArena& arena) {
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
  if (hasForbiddenLeadingZero(token)) return Node::ofText(token);
  if (isNumberForm(token)) return decodeNumber(token, line);
  return Node::ofText(token);
}

LineResult<void> splitDelimited(std::string_view text, char delimiter, std::size_t line, TextArena& arena,
                                std::vector<std::string_view>& values) {
  if (text::trim(text).empty()) {
    values.clear();
    return {};
  }
  auto r = split(text, delimiter, false, line, arena, values);
  if (!r) return r.error();
  return {};
}

LineResult<bool> splitRow(std::string_view content, char delimiter, std::size_t line, TextArena& arena,
                          std::vector<std::string_view>& values) {
  return split(content, delimiter, true, line, arena, values);
}

LineResult<std::string_view> unquote(std::string_view token, std::size_t line, TextArena& arena) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return LineError(line, "invalid quoted string");
  }
  const std::string_view inner = token.substr(1, token.size() - 2);
  std::size_t backslash = inner.find('\\');
  if (backslash == std::string_view::npos) return inner;
  std::string out(inner.substr(0, backslash));
  for (std::size_t i = backslash; i < inner.size(); ++i) {
    const char ch = inner[i];
    if (ch != '\\') {
      out.push_back(ch);
      continue;
    }
    if (i + 1 == inner.size()) return LineError(line, "unterminated escape sequence");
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
        return LineError(line, std::move(message));
      }
    }
  }
  return arena.store(out);
}

LineResult<std::optional<ArrayHeader>> readArrayHeader(std::string_view content, std::size_t line, TextArena& arena,
                                                       std::vector<std::string_view>& fields,
                                                       std::vector<std::string_view>& scratch) {
  const std::size_t colon = findOutsideQuotes(content, ':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = text::trim(content.substr(0, colon));
  if (head.empty()) return std::nullopt;
  const std::size_t open = findOutsideQuotes(head, '[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t closeOffset = findOutsideQuotes(head.substr(open + 1), ']');
  if (closeOffset == std::string_view::npos) return LineError(line, "missing closing bracket in array header");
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
  if (bracket.empty()) return LineError(line, "missing array length");
  std::string digits;
  bool asciiDigits = true;
  for (std::size_t i = 0; i < bracket.size();) {
    const text::Decoded d = text::decodeAt(bracket, i);
    const char32_t cp = d.codePoint == text::Decoded::kInvalid ? char32_t{0xFFFD} : d.codePoint;
    if (cp == '\t' || cp == '|') {
      header.delimiter = static_cast<char>(cp);
    } else if (unicode::isDecimalDigit(cp)) {
      digits.append(bracket.substr(i, d.length));
      asciiDigits = asciiDigits && cp < 0x80;
    } else {
      return LineError(line, "invalid delimiter symbol " + quoteCharacter(cp));
    }
    i += d.length;
  }
  if (digits.empty()) return LineError(line, "missing digits in array length");
  if (!asciiDigits) return LineError(line, "array length " + quoteText(digits) + " is not in ASCII digits");
  std::int64_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return LineError(line, "array length " + quoteText(digits) + " is out of range");
  }
  header.length = static_cast<std::uint64_t>(length);

  fields.clear();
  const std::string_view segment = text::trim(head.substr(close + 1));
  if (!segment.empty()) {
    if (segment.size() < 2 || segment.front() != '{' || segment.back() != '}') {
      return LineError(line, "invalid field segment in array header");
    }
    const std::string_view inner = segment.substr(1, segment.size() - 2);
    if (auto r = splitDelimited(inner, header.delimiter, line, arena, scratch); !r) return r.error();
    for (const std::string_view piece : scratch) {
      auto key = decodeKey(piece, line, arena);
      if (!key) return key.error();
      fields.push_back(*key);
    }
  }
  return header;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const text::Decoded d = text::decodeAt(text, i);
    if (d.codePoint == text::Decoded::kInvalid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (d.codePoint == '"' || d.codePoint == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.codePoint));
    } else {
      appendQuotedCharacter(out, d.codePoint);
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

std::string quoteCharacter(char32_t cp) {
  std::string out = "'";
  if (cp == '\'' || cp == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
  } else {
    appendQuotedCharacter(out, cp);
  }
  out.push_back('\'');
  return out;
}

}  // namespace orvane::toon
