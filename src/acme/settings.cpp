// Taking apart the texts of the automatic-certificate settings.
#include "acme/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/host_name.hpp"
#include "text/white_space.hpp"

namespace orvane::acme {

namespace {

// Checks and converts setting texts, giving either a value or a message that says what is wrong. A
// domain list is split at commas, and each name is trimmed and put in lower case before it is
// checked, so names differing only in case count as repeats.
constexpr std::size_t kMaxNames = 100;

// Why the name cannot be in a certificate, if it cannot. The name is in lower case already.
std::optional<std::string_view> nameProblem(std::string_view name) {
  using text::HostNameProblem;
  const auto problem = text::hostNameProblem(name);
  if (problem == HostNameProblem::Empty) return "an empty name";
  if (problem == HostNameProblem::TooLong) return "longer than 253 characters";
  // Tested before the no-problem return, because a single label such as "localhost" can be a valid
  // host name and must still be refused.
  if (name.find('.') == std::string_view::npos) return "not a full domain name (example.org)";
  if (!problem) return std::nullopt;
  switch (*problem) {
    case HostNameProblem::BadLabel:
      return "a label is empty or longer than 63 characters";
    case HostNameProblem::HyphenAtEdge:
      return "a label begins or ends with a hyphen";
    default:
      return "only letters, digits, hyphens and dots (wildcards need another kind of challenge)";
  }
}

}  // namespace

base::Outcome<std::vector<std::string>> parseDomains(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma this is the text's end, and start then passes it and ends the loop.
    // After a trailing comma start equals the size, so "a.org," yields one more, empty name and is
    // refused.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string name(text::trimBlanks(text.substr(start, comma - start)));
    for (char& c : name) c = text::asciiLower(c);
    if (const auto why = nameProblem(name)) {
      return fmt::format("{:?}: {}", name, *why);
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) return fmt::format("{:?}: named twice", name);
    // Reached with 100 names kept, so the 101st distinct name is refused.
    if (names.size() == kMaxNames) return fmt::format("more than {} names", kMaxNames);
    names.push_back(std::move(name));
    start = comma + 1;
  }
  return names;
}

base::Outcome<std::chrono::days> parseRenewBefore(std::string_view text) {
  const auto days = text::parseWhole<std::uint32_t>(text);
  if (!days || *days < 1 || *days > 3650) return std::string("expected whole days from 1 to 3650");
  return std::chrono::days(*days);
}

}  // namespace orvane::acme
