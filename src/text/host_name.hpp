// Host names: what a DNS name is made of (RFC 1123) and the looser names a URL or a Host field may
// carry. The one home of these rules: the tools' host check, the Host field of a redirect, the URLs
// of the settings, the domain of a mail address and the names of a certificate all read them here.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "text/ascii.hpp"

namespace orvane::text {

inline constexpr std::size_t kMaxHostNameLength = 253;
inline constexpr std::size_t kMaxLabelLength = 63;

// An ASCII letter, digit or hyphen: what a DNS label is made of.
[[nodiscard]] constexpr bool isLabelCharacter(char c) { return isAsciiAlphanumeric(c) || c == '-'; }

// A character of a loose host name: a label's, the dot between labels, or the underscore that
// names set by hand carry (a host in a Host field or a URL is looked up, not judged).
[[nodiscard]] constexpr bool isLooseHostCharacter(char c) { return isLabelCharacter(c) || c == '.' || c == '_'; }

// Why a text is no DNS host name.
enum class HostNameProblem {
  Empty,
  TooLong,         // more than kMaxHostNameLength characters
  BadLabel,        // a label empty (two dots, a dot at an end) or longer than kMaxLabelLength
  HyphenAtEdge,    // a label begins or ends with a hyphen
  BadCharacter,    // anything but ASCII letters, digits, hyphens and dots
};

// Nothing when the text is a DNS host name: labels of 1 to 63 letters, digits and hyphens, none
// beginning or ending with a hyphen, joined by dots, 253 characters at most; otherwise the first
// problem, the whole name's before any label's and the labels' from the left.
[[nodiscard]] std::optional<HostNameProblem> hostNameProblem(std::string_view name);

// A loose host name: 1 to 253 loose host characters (isLooseHostCharacter).
[[nodiscard]] bool isLooseHostName(std::string_view name);

}  // namespace orvane::text
