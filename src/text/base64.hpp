// Base64 in its two alphabets: the padded one of mail and PEM, and the URL-safe one without padding
// that JSON Web Signatures carry.
#pragma once

#include <string>
#include <string_view>

namespace orvane::text {

// "+" and "/" for the last two values, "=" padding to a multiple of four characters.
[[nodiscard]] std::string base64(std::string_view bytes);

// "-" and "_" for the last two values, no padding.
[[nodiscard]] std::string base64url(std::string_view bytes);

}  // namespace orvane::text
