// The documents of a certificate authority's answers, taken apart, and the rules of timing: when to
// renew and how long to pause before polling again. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"

namespace orvane::acme {

using base::Outcome;

inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

struct Directory {
  std::string newNonce;
  std::string newAccount;
  std::string newOrder;
};

// A problem document: what went wrong, in the authority's words.
struct Problem {
  std::string type;
  std::string detail;
  // "TYPE: DETAIL", or whichever of the two there is.
  [[nodiscard]] std::string text() const;
};

struct Order {
  std::string status;  // pending, ready, processing, valid or invalid
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // once valid
  std::optional<Problem> error;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;  // pending, valid, invalid, deactivated, expired or revoked
  std::string domain;
  std::vector<Challenge> challenges;
};


[[nodiscard]] Outcome<Directory> parseDirectory(std::string_view body);
[[nodiscard]] Outcome<Order> parseOrder(std::string_view body);
[[nodiscard]] Outcome<Authorization> parseAuthorization(std::string_view body);
// The problem document of an error answer; none when the body is not one.
[[nodiscard]] std::optional<Problem> parseProblem(std::string_view body);

// Why an answer with this status and body is a failure: its problem's text, or the status alone.
[[nodiscard]] std::string describeRefusal(int status, std::string_view body);

// A token the authority chose may go into a path and a file name: base64url characters only, at
// most 256 of them.
[[nodiscard]] bool isSafeToken(std::string_view token);

// Retry-After as seconds from now (delta-seconds, or an HTTP date at or after nowSeconds); none when
// absent or unreadable.
[[nodiscard]] std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::int64_t nowSeconds);

// The pause before polling again, after `polled` polls of the same thing: what the authority asked
// for, within [1 s, 30 s]; when it asked for nothing, 250 ms doubling with each poll up to 30 s (an
// authority that validates at once is seen at once, a slow one is not asked too often).
[[nodiscard]] std::chrono::milliseconds pollPause(std::optional<std::chrono::seconds> asked, unsigned polled);

// When a certificate valid until notAfter is renewed: renewBefore ahead of its end, but not before
// earliest (a renewal in this run is not repeated within a day, whatever the settings say).
[[nodiscard]] std::chrono::system_clock::time_point renewalTime(std::chrono::system_clock::time_point notAfter,
                                                                std::chrono::days renewBefore,
                                                                std::chrono::system_clock::time_point earliest);

}  // namespace orvane::acme
