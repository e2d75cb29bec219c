// The dot-file rule.
#include "site/dot_files.hpp"

namespace orvane::site {

bool isDotPath(std::string_view cleanPath) {
  constexpr std::string_view kWellKnown = "/.well-known";
  if (cleanPath.starts_with(kWellKnown) &&
      (cleanPath.size() == kWellKnown.size() || cleanPath[kWellKnown.size()] == '/')) {
    cleanPath.remove_prefix(kWellKnown.size());
  }
  // Every segment follows a slash.
  return cleanPath.find("/.") != std::string_view::npos;
}

}  // namespace orvane::site
