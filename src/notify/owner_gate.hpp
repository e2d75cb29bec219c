// The routes only the site's owner may use: a Bearer check of the owner's token and a limit on failed attempts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lang/texts.hpp"
#include "notify/contact_guard.hpp"
#include "notify/owner_token.hpp"
#include "server/http.hpp"

namespace orvane::notify {

// The credential of an "Authorization: Bearer TOKEN" field: the text after the scheme (whose letter
// case does not matter) and its blanks. Nothing when the request has no such field, more than one
// Authorization field, another scheme or an empty credential.
[[nodiscard]] std::optional<std::string_view> bearerCredential(const server::Headers& headers);

// Remembers, per client address, the failed attempts of the last window (the contact limit's memory,
// bounded in the number of addresses). Safe to call from any thread.
class FailedAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kMaxFailures = 10;
  static constexpr std::chrono::minutes kWindow{10};

  FailedAttempts();

  // How long the client must wait (whole seconds, rounded up) when it already failed kMaxFailures
  // times within the window; nothing otherwise. Counts nothing.
  [[nodiscard]] std::optional<std::chrono::seconds> blockedFor(const std::string& client, Clock::time_point now);
  void recordFailure(const std::string& client, Clock::time_point now);

 private:
  ContactLimiter memory_;
};

// What a request's session cookie is worth: none (no cookie, or one that is not a live session), a
// live session, or a live session on a state-changing request whose Origin is not the site's own.
enum class SessionVerdict { None, Valid, WrongOrigin };
using SessionCheck = std::function<SessionVerdict(const server::Request&)>;

// Wraps the handler of a route that only the owner may use: a request without the token gets 401
// with "WWW-Authenticate: Bearer"; an address that failed too often gets 429 with Retry-After, even
// with the right token. A request whose Authorization field is present but not accepted counts as a
// failure; one without the field does not. Without an Authorization field, a live session (sessions,
// when set) lets the request through too, and one from another origin gets 403. Keeps references to
// token and failures. Its answers' messages are in the language of texts.
[[nodiscard]] server::Handler ownerOnly(const OwnerToken& token, FailedAttempts& failures, lang::Texts texts,
                                        server::Handler inner, SessionCheck sessions = {});

}  // namespace orvane::notify
