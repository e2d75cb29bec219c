// Validation of the host a visitor names for ping and traceroute.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "lang/texts.hpp"

namespace orvane::tools {

// Why a host was refused.
enum class HostError {
  Required,  // nothing left after trimming
  Invalid,   // not a host name by its characters, or an option-like leading hyphen
};

// The text shown to the visitor, in the language of texts.
[[nodiscard]] std::string_view hostErrorText(HostError error, const lang::Texts& texts);

// The host with white space trimmed from both ends; HostError::Required when nothing is left,
// HostError::Invalid when it is not 1 to 253 ASCII letters, digits, dots and hyphens
// or begins with a hyphen (it would read as an option of the command it is handed to).
[[nodiscard]] boost::system::result<std::string, HostError> sanitizeHost(std::string_view text);

}  // namespace orvane::tools
