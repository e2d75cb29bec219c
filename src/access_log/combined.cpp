// Writing one Combined Log Format line.
#include "access_log/combined.hpp"

#include <array>

#include "text/decimal.hpp"

namespace orvane::access_log {

namespace {

bool needsEscape(char c) {
  // Where char is signed, a byte of 0x80 or more would be negative, fall below 0x20 and turn UTF-8
  // text into escapes; the cast prevents that.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || c == '"' || c == '\\';
}

// Runs of plain bytes go in whole; only the bytes to escape are looked at one by one.
void appendQuoted(std::string& out, std::string_view value) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::size_t from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!needsEscape(value[i])) continue;
    // For a"b the quote is met at i = 1: the run "a" goes in, then \x22, and from becomes 2, so
    // the append after the loop adds the "b".
    out.append(value.data() + from, i - from);
    const auto byte = static_cast<unsigned char>(value[i]);
    // The array has no terminating zero, so sizeof is exactly the four characters of one escape.
    const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escaped, sizeof escaped);
    from = i + 1;
  }
  out.append(value.data() + from, value.size() - from);
}

void appendField(std::string& out, std::string_view value) {
  out.push_back('"');
  if (value.empty()) {
    out.push_back('-');
  } else {
    appendQuoted(out, value);
  }
  out.push_back('"');
}

// The version is ten times the major number plus the minor one; a value without a case of its own,
// 11 included, is written as HTTP/1.1.
std::string_view protocolName(int version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2.0";
    default:
      return "HTTP/1.1";
  }
}

}  // namespace

std::string combinedTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  std::array<char, 40> text{};
  // strftime gives 0 when the text does not fit, and the result is then an empty string.
  const std::size_t length = std::strftime(text.data(), text.size(), "%d/%b/%Y:%H:%M:%S %z", &local);
  return {text.data(), length};
}

void appendCombinedLine(std::string& out, std::string_view visitor, std::string_view time,
                        const server::Request& req, int status, std::uint64_t bodyBytes) {
  // This column has no quotes around it, so an empty value must become "-" to keep the later
  // columns in place.
  appendQuoted(out, visitor.empty() ? std::string_view("-") : visitor);
  out.append(" - - [").append(time).append("] \"");
  appendQuoted(out, req.method);
  out.push_back(' ');
  appendQuoted(out, req.target);
  out.push_back(' ');
  out.append(protocolName(req.version)).append("\" ");
  text::appendDecimal(out, status);
  out.push_back(' ');
  if (bodyBytes == 0) {
    out.push_back('-');
  } else {
    text::appendDecimal(out, bodyBytes);
  }
  out.push_back(' ');
  appendField(out, req.headers.get("Referer"));
  out.push_back(' ');
  appendField(out, req.headers.get("User-Agent"));
  out.push_back('\n');
}

}  // namespace orvane::access_log
