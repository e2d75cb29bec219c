// Quoting for error messages: escapes for quotes, backslashes, non-printable characters and invalid bytes.
#include "toon/quote.hpp"

#include <cstdint>

#include "text/utf8.hpp"
#include "toon/unicode.hpp"

namespace orvane::toon {
namespace {

// Builds quoted text for messages one code point at a time. quoteText and quoteCharacter handle
// the backslash and their own kind of quote first, then share appendQuotedCharacter, which prefers
// a short escape, then the character itself if printable, then a hex escape of fixed width.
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

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const text::Decoded d = text::decodeAt(text, i);
    if (d.codePoint == text::Decoded::kInvalid) {
      out += "\\x";
      // The cast keeps a byte such as 0xFF from being sign-extended where char is signed.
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
  // A double quote needs no escape between single quotes, so it takes the other branch.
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
