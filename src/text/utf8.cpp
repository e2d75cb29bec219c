// Encoding code points, and checking and repairing whole texts.
#include "text/utf8.hpp"

namespace orvane::text {

// The lead byte holds the top bits and each following byte six more: U+20AC gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ASCII bytes skip the decoder. Adding d.length keeps i on the first byte of a character, which
// decodeAt needs to judge it rightly.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeAt(text, i);
    if (!d.valid()) return false;
    i += d.length;
  }
  return true;
}

// Everything before copied has been dealt with, so a valid stretch is appended in one piece when
// an invalid byte or the end is reached. Text already in out stays.
void appendReplacingInvalid(std::string& out, std::string_view text) {
  std::size_t i = 0;
  std::size_t copied = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeAt(text, i);
    if (!d.valid()) {
      out.append(text.substr(copied, i - copied));
      out.append(kReplacement);
      copied = i + 1;
    }
    // The length is 1 for an invalid byte, which makes i equal to copied again.
    i += d.length;
  }
  // If the last byte was invalid, copied equals text.size() and substr gives an empty view.
  out.append(text.substr(copied));
}

}  // namespace orvane::text
