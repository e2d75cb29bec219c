// The routes only the owner may use: the Bearer check, its answers and the limit on failed attempts.
#include "notify/owner_gate.hpp"

#include <algorithm>
#include <utility>

#include "server/json.hpp"
#include "text/ascii.hpp"

namespace orvane::notify {

namespace {

using server::APIResponse;

// The gate's answers in the server's language, made once with the gate.
struct GateAnswers {
  explicit GateAnswers(const lang::Texts& texts)
      : tokenMissing{false, std::string(texts[lang::Text::OwnerTokenRequired]), std::nullopt},
        tokenRefused{false, std::string(texts[lang::Text::OwnerTokenInvalid]), std::nullopt},
        tooManyAttempts{false, std::string(texts[lang::Text::TooManyAttempts]), std::nullopt},
        wrongOrigin{false, std::string(texts[lang::Text::WrongOrigin]), std::nullopt} {}

  APIResponse tokenMissing;
  APIResponse tokenRefused;
  APIResponse tooManyAttempts;
  APIResponse wrongOrigin;
};

server::net::awaitable<void> guarded(const OwnerToken& token, FailedAttempts& failures, const server::Handler& inner,
                                     const GateAnswers& answers, const SessionCheck& sessions, server::Request& req, server::ResponseWriter& w) {
  const std::string client = contactClientAddress(req);
  const auto now = FailedAttempts::Clock::now();
  if (const auto wait = failures.blockedFor(client, now)) {
    server::writeJSON(w, 429, answers.tooManyAttempts);
    w.header().set("Retry-After", std::to_string(wait->count()));
    co_return;
  }
  const auto credential = bearerCredential(req.headers);
  if (credential && token.matches(*credential)) {
    co_await inner(req, w);
    co_return;
  }
  // Only a credential that was offered and refused is an attempt; a visit without one is not.
  const bool offered = req.headers.has("Authorization");
  if (!offered && sessions) {
    switch (sessions(req)) {
      case SessionVerdict::Valid:
        co_await inner(req, w);
        co_return;
      case SessionVerdict::WrongOrigin:
        server::writeJSON(w, 403, answers.wrongOrigin);
        co_return;
      case SessionVerdict::None:
        break;
    }
  }
  if (offered) failures.recordFailure(client, now);
  server::writeJSON(w, 401, offered ? answers.tokenRefused : answers.tokenMissing);
  w.header().set("WWW-Authenticate", "Bearer");
}

}  // namespace

std::optional<std::string_view> bearerCredential(const server::Headers& headers) {
  std::optional<std::string_view> found;
  for (const auto& [name, value] : headers.fields()) {
    if (!text::equalsIgnoreCase(name, "Authorization")) continue;
    if (found) return std::nullopt;  // two credentials: neither is taken
    found = value;
  }
  if (!found) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  if (!text::equalsIgnoreCase(found->substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view credential = found->substr(kScheme.size());
  credential.remove_prefix(std::min(credential.find_first_not_of(' '), credential.size()));
  if (credential.empty()) return std::nullopt;
  return credential;
}

FailedAttempts::FailedAttempts() : memory_(ContactLimit{kMaxFailures, kWindow}) {}

std::optional<std::chrono::seconds> FailedAttempts::blockedFor(const std::string& client, Clock::time_point now) {
  return memory_.waiting(client, now);
}

void FailedAttempts::recordFailure(const std::string& client, Clock::time_point now) {
  // Past the limit Admit counts nothing more: the address is already kept out for the window.
  (void)memory_.admit(client, now);
}

server::Handler ownerOnly(const OwnerToken& token, FailedAttempts& failures, lang::Texts texts, server::Handler inner,
                          SessionCheck sessions) {
  return [&token, &failures, inner = std::move(inner), answers = GateAnswers(texts), sessions = std::move(sessions)](
             server::Request& req, server::ResponseWriter& w) {
    return guarded(token, failures, inner, answers, sessions, req, w);
  };
}

}  // namespace orvane::notify
