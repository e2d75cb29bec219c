// Validation of the host a visitor names for ping and traceroute, and reading it from the query.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace orvane::tools {

inline constexpr std::string_view kHostRequired = "host diperlukan";
inline constexpr std::string_view kHostInvalid = "host tidak valid";

// Why a host was refused.
enum class HostError {
  Required,  // nothing left after trimming
  Invalid,   // outside hostPattern, or an option-like leading hyphen
};

// The text shown to the visitor: kHostRequired or kHostInvalid.
[[nodiscard]] std::string_view hostErrorText(HostError error);

// The host with white space trimmed from both ends; HostError::Required when nothing is left,
// HostError::Invalid when it is not 1 to 253 ASCII letters, digits, dots and hyphens (hostPattern)
// or begins with a hyphen (it would read as an option of the command it is handed to).
[[nodiscard]] boost::system::result<std::string, HostError> sanitizeHost(std::string_view text);

// The text without white space at either end, as text::trim takes it off (text/white_space.hpp).
[[nodiscard]] std::string_view trimSpace(std::string_view text);

// The first value named name in a raw query string, decoded as form values are ("+" is a blank,
// %XX escapes decoded); "" when there is none. Pairs are separated by "&"; a pair holding a ";" or
// a malformed escape (in its name or its value) is skipped as a whole.
[[nodiscard]] std::string formValue(std::string_view rawQuery, std::string_view name);

}  // namespace orvane::tools
