// Host validation and the query reading of the ping and traceroute endpoints.
#include "tools/host.hpp"

#include <optional>

#include <boost/regex.hpp>

#include "server/path.hpp"
#include "text/white_space.hpp"

namespace orvane::tools {

// Compiled during program initialisation, before the server listens, and only read afterwards, so
// every request may match against it at once.
const boost::regex hostPattern("^[a-zA-Z0-9.\\-]{1,253}$");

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

std::string_view hostErrorText(HostError error) {
  switch (error) {
    case HostError::Required:
      return kHostRequired;
    case HostError::Invalid:
      return kHostInvalid;
  }
  return kHostInvalid;
}

std::string_view trimSpace(std::string_view text) { return text::trim(text); }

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
