// Checks on contact texts: characters the data file cannot hold, and log-safe copies.
#include "messages/text_checks.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "toon/document.hpp"

namespace orvane::messages {

// Goes through contact texts byte by byte for characters that would trouble the data file or a log
// line. refusedControlCharacter runs one check over the std::string members listed in
// ContactMessage::fields, leaving out CreatedAt; it keeps the first hit in field order, and a text
// member added to that list is checked too. escapeControlsForLog builds an escaped copy instead.
std::optional<char32_t> refusedControlCharacter(const ContactMessage& message) {
  std::optional<char32_t> refused;
  auto check = [&refused](const std::string& text) {
    for (const char c : text) {
      // Going through unsigned char keeps bytes above 0x7F from becoming huge code points where
      // char is signed.
      const auto cp = static_cast<char32_t>(static_cast<unsigned char>(c));
      if (!refused && toon::isRefusedControl(cp)) refused = cp;
    }
  };
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          // The time stamp is the store's own, given on insert whatever the body said.
          if constexpr (std::is_same_v<decltype(f.member), std::string ContactMessage::*>) {
            if (f.member != &ContactMessage::CreatedAt) check(message.*f.member);
          }
        };
        (one(field), ...);
      },
      ContactMessage::fields);
  return refused;
}

std::string escapeControlsForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead == '\n') {
      out += "\\n";
    } else if (lead == '\r') {
      out += "\\r";
    } else if (lead == '\t') {
      out += "\\t";
    } else if (lead < 0x20 || lead == 0x7F) {
      out += fmt::format("\\x{:02X}", lead);
    } else if (lead == 0xC2 && text.size() >= 2 && static_cast<unsigned char>(text[1]) >= 0x80 &&
               static_cast<unsigned char>(text[1]) <= 0x9F) {
      out += fmt::format("\\u00{:02X}", static_cast<unsigned char>(text[1]));
      text.remove_prefix(2);
      continue;
    } else {
      out.push_back(text.front());
    }
    text.remove_prefix(1);
  }
  return out;
}

}  // namespace orvane::messages
