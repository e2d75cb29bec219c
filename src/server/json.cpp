// JSON text for the API answers.
#include "server/json.hpp"

#include "text/utf8.hpp"

namespace orvane::server {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Appends to what out already holds, so callers can build a whole object in one string. ASCII is
// handled byte by byte, anything from 0x80 up one decoded sequence at a time.
void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain char may be signed, which would make 0xC3 negative and let it miss the test for 0x80.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const text::Decoded d = text::decodeAt(text, i);
      if (!d.valid()) {
        out.append("\\ufffd");
      } else if (d.codePoint == 0x2028 || d.codePoint == 0x2029) {
        // Line and paragraph separators end lines in some JavaScript parsers.
        out.append(d.codePoint == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(text.substr(i, d.length));
      }
      // The length must be at least 1 even for invalid input, or the loop would not advance. It is
      // 1 per bad byte: C0 AF gives two escapes.
      i += d.length;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // Escaping these three keeps a text such as "</script>" from ending the element when the
      // JSON is embedded in HTML.
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string jsonObject(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  for (const auto& [key, value] : values) {
    // Only the opening brace is present before the first entry, so a size above 1 means a comma is
    // due.
    if (out.size() > 1) out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, value);
  }
  out.push_back('}');
  return out;
}

std::string jsonObject(const std::map<std::string, std::int64_t>& values) {
  std::string out = "{";
  for (const auto& [key, value] : values) {
    if (out.size() > 1) out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    // Numbers are written bare, without quotes.
    text::appendDecimal(out, value);
  }
  out.push_back('}');
  return out;
}

std::string encodeEnvelope(const APIResponse& response) {
  std::string out = response.Success ? "{\"success\":true" : "{\"success\":false";
  if (!response.Message.empty()) {
    out.append(",\"message\":");
    appendJsonString(out, response.Message);
  }
  if (response.Data) {
    out.append(",\"data\":");
    // Copied in unchanged, so the text must already be one complete JSON value.
    out.append(response.Data->text);
  }
  out.append("}\n");
  return out;
}

void writeJSON(ResponseWriter& w, int status, const APIResponse& response) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(encodeEnvelope(response));
}

}  // namespace orvane::server
