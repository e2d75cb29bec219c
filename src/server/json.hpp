// The JSON envelope of the API answers and the rules of its text.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/http.hpp"
#include "text/decimal.hpp"

namespace orvane::server {

// A JSON value that has already been written as text.
struct RawJson {
  std::string text;
};

struct APIResponse {
  bool Success = false;
  std::string Message;          // left out when empty
  std::optional<RawJson> Data;  // left out when absent
};

// Appends text as a JSON string: the short escapes, \u00XX for other controls, \u003c \u003e
// \u0026 for < > &, \u2028 \u2029, and \ufffd for each byte outside a valid UTF-8 sequence.
void appendJsonString(std::string& out, std::string_view text);

// Objects with keys in ascending byte order.
[[nodiscard]] std::string jsonObject(const std::map<std::string, std::string>& values);
[[nodiscard]] std::string jsonObject(const std::map<std::string, std::int64_t>& values);

// A record with a `fields` table (key and member) as an object in field order.
template <class Record>
void appendJsonRecord(std::string& out, const Record& record) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (!first) out.push_back(',');
          first = false;
          appendJsonString(out, f.key);
          out.push_back(':');
          const auto& value = record.*(f.member);
          if constexpr (std::integral<std::remove_cvref_t<decltype(value)>>) {
            text::appendDecimal(out, value);
          } else {
            appendJsonString(out, value);
          }
        };
        (one(field), ...);
      },
      Record::fields);
  out.push_back('}');
}

template <class Record>
[[nodiscard]] std::string jsonArray(const std::vector<Record>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonRecord(out, records[i]);
  }
  out.push_back(']');
  return out;
}

// The envelope's whole text: "success", then "message" and "data" when present, and a line feed.
[[nodiscard]] std::string encodeEnvelope(const APIResponse& response);

// Answers with the status and the envelope as the JSON body (Content-Type: application/json). The
// body goes out when the handler returns, so headers set after this call still come with it.
void writeJSON(ResponseWriter& w, int status, const APIResponse& response);

}  // namespace orvane::server
