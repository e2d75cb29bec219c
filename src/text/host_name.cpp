// Host names: DNS names and loose ones.
#include "text/host_name.hpp"

#include <algorithm>

namespace orvane::text {

std::optional<HostNameProblem> hostNameProblem(std::string_view name) {
  if (name.empty()) return HostNameProblem::Empty;
  if (name.size() > kMaxHostNameLength) return HostNameProblem::TooLong;
  std::size_t start = 0;
  // The bound takes in name.size() so that a dot at the end still yields an empty last label: for
  // "a." start becomes 2, equal to the size, and the result is BadLabel.
  while (start <= name.size()) {
    // Without the min, npos + 1 would wrap start to 0 and the loop would never end.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabelLength) return HostNameProblem::BadLabel;
    if (label.front() == '-' || label.back() == '-') return HostNameProblem::HyphenAtEdge;
    if (!std::all_of(label.begin(), label.end(), isLabelCharacter)) return HostNameProblem::BadCharacter;
    start = dot + 1;
  }
  return std::nullopt;
}

bool isLooseHostName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxHostNameLength &&
         std::all_of(name.begin(), name.end(), isLooseHostCharacter);
}

}  // namespace orvane::text
