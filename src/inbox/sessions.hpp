// The owner signed in once per browser: the token traded for a session cookie, kept 30 days.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/outcome.hpp"

#include "notify/owner_token.hpp"
#include "server/http.hpp"

namespace orvane::inbox {

// Not the statistics' own cookie: this one opens the owner's routes.
inline constexpr std::string_view kSessionCookie = "orvane_owner";
inline constexpr std::time_t kSessionSeconds = 30 * 24 * 3600;
// The browsers signed in at once; the oldest session ends to make room.
inline constexpr std::size_t kMaxSessions = 64;

// The value of the cookie of that name in the request's Cookie fields; nothing when absent.
[[nodiscard]] std::optional<std::string_view> cookieValue(const server::Headers& headers, std::string_view name);

// Whether a request's Origin field names the host it was sent to ("https://example.org" for
// "Host: example.org"). Without an Origin field: false.
[[nodiscard]] bool sameOrigin(const server::Request& req);

// Sessions: a cookie is "ID.SIGNATURE", a random ID and its HMAC under a key derived from the
// owner's token, so that every session ends when the token changes; the server keeps the digests
// of the IDs (data/owner-sessions.toon) so that signing out ends one for good. Any thread.
class OwnerSessions {
 public:
  OwnerSessions(const notify::OwnerToken& token, std::filesystem::path file);

  // Reads the file; expired sessions are dropped. Blocks on the disk: start-up only.
  void load(std::time_t now);
  // A new session's cookie value. Blocks on the disk.
  [[nodiscard]] base::Outcome<std::string> begin(std::time_t now);
  // Ends the session of the cookie value, if it is one. Blocks on the disk.
  void end(std::string_view cookie);
  [[nodiscard]] bool valid(std::string_view cookie, std::time_t now) const;

  // The Set-Cookie value of a new session, and the one that ends it in the browser.
  [[nodiscard]] static std::string setCookie(std::string_view value, bool secure);
  [[nodiscard]] static std::string clearCookie(bool secure);

 private:
  [[nodiscard]] std::optional<std::string> digestOf(std::string_view cookie) const;  // when signed by us
  [[nodiscard]] base::Outcome<void> save();

  const std::string key_;  // derived from the owner's token
  const std::filesystem::path file_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::time_t> sessions_;  // digest of the ID -> end
};

}  // namespace orvane::inbox
