// URL path helpers: decoding, cleaning and escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

// Lexical cleaning of a slash-separated path: repeated slashes folded, "." removed, ".." resolved
// against the element before it (never above the root of a rooted path); "" gives ".".
[[nodiscard]] std::string cleanPath(std::string_view path);

// The form the route table dispatches on: rooted, cleaned, with a trailing slash kept.
[[nodiscard]] std::string canonicalRequestPath(std::string_view path);

// Decodes %XX escapes ("+" stays a plus); nullopt when an escape is malformed.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

// Escapes a decoded path for a Location header: unreserved characters, "/" and the sub-delimiters
// that are safe in a path stay as they are, every other byte becomes %XX.
[[nodiscard]] std::string escapePath(std::string_view path);

// Escapes text for HTML element content and attribute values.
[[nodiscard]] std::string htmlEscape(std::string_view text);

}  // namespace orvane::server
