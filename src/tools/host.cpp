// Host validation for the ping and traceroute endpoints.
#include "tools/host.hpp"

#include <boost/regex.hpp>

#include "text/white_space.hpp"

namespace orvane::tools {

namespace {

// Compiled during program initialisation, before the server listens, and only read afterwards, so
// every request may match against it at once.
const boost::regex hostPattern("^[a-zA-Z0-9.\\-]{1,253}$");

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

boost::system::result<std::string, HostError> sanitizeHost(std::string_view text) {
  const std::string_view host = text::trim(text);
  if (host.empty()) return HostError::Required;
  if (!boost::regex_match(host.begin(), host.end(), hostPattern)) return HostError::Invalid;
  if (host.front() == '-') return HostError::Invalid;
  return std::string(host);
}

}  // namespace orvane::tools
