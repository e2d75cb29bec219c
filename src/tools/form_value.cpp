// Form values from the query string.
#include "tools/form_value.hpp"

#include <optional>

#include "server/path.hpp"

namespace orvane::tools {

namespace {

// Decodes one form component: "+" is a blank, then %XX escapes; nullopt for a malformed escape.
std::optional<std::string> decodeFormComponent(std::string_view text) {
  std::string plusAsBlank(text);
  for (char& c : plusAsBlank) {
    if (c == '+') c = ' ';
  }
  return server::percentDecode(plusAsBlank);
}

}  // namespace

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
