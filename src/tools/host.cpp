// Host validation and the query reading of the ping and traceroute endpoints.
#include "tools/host.hpp"

#include <cstdint>
#include <optional>

#include <boost/regex.hpp>

#include "server/path.hpp"

namespace orvane::tools {

// Compiled during program initialisation, before the server listens, and only read afterwards, so
// every request may match against it at once.
const boost::regex hostPattern("^[a-zA-Z0-9.\\-]{1,253}$");

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// The UTF-8 sequence starting at the front of text; nullopt for a byte that starts no valid one.
std::optional<CodePoint> decodeFront(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return CodePoint{lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0u) != 0x80u) return std::nullopt;
    value = (value << 6) | (next & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no characters.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character at the front of text, 0 when there is none.
std::size_t spaceAtFront(std::string_view text) {
  const auto cp = decodeFront(text);
  return cp && isSpace(cp->value) ? cp->length : 0;
}

// Length of the white-space character at the back of text, 0 when there is none.
std::size_t spaceAtBack(std::string_view text) {
  // A character is at most four bytes; find where the last one starts.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto byte = static_cast<unsigned char>(text[text.size() - length]);
    if ((byte & 0xC0u) == 0x80u) continue;
    const auto cp = decodeFront(text.substr(text.size() - length));
    return cp && cp->length == length && isSpace(cp->value) ? length : 0;
  }
  return 0;
}

// Decodes one form component: "+" is a blank, then %XX escapes; nullopt for a malformed escape.
std::optional<std::string> decodeFormComponent(std::string_view text) {
  std::string plusAsBlank(text);
  for (char& c : plusAsBlank) {
    if (c == '+') c = ' ';
  }
  return server::percentDecode(plusAsBlank);
}

}  // namespace

std::string_view hostErrorText(HostError error) {
  switch (error) {
    case HostError::Required:
      return kHostRequired;
    case HostError::Invalid:
      return kHostInvalid;
  }
  return kHostInvalid;
}

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
  while (std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
  return text;
}

boost::system::result<std::string, HostError> sanitizeHost(std::string_view text) {
  const std::string_view host = trimSpace(text);
  if (host.empty()) return HostError::Required;
  if (!boost::regex_match(host.begin(), host.end(), hostPattern)) return HostError::Invalid;
  if (host.front() == '-') return HostError::Invalid;
  return std::string(host);
}

std::string formValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const auto key = decodeFormComponent(pair.substr(0, eq));
    if (!key) continue;
    const auto value = decodeFormComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    if (*key == name) return *value;
  }
  return {};
}

}  // namespace orvane::tools
