// The HTTP-01 answers.
#include "acme/responder.hpp"

#include <utility>

namespace orvane::acme {

// Holds the answers to running challenges in a map guarded by one mutex, and serves them from a
// handler placed in front of another. A token must be added before the authority asks for it, or
// the request falls through to the next handler; adding it again replaces its answer.
void ChallengeTokens::add(std::string token, std::string keyAuthorization) {
  const std::lock_guard lock(mu_);
  answers_.insert_or_assign(std::move(token), std::move(keyAuthorization));
}

void ChallengeTokens::remove(const std::string& token) {
  const std::lock_guard lock(mu_);
  answers_.erase(token);
}

std::optional<std::string> ChallengeTokens::find(std::string_view token) const {
  const std::lock_guard lock(mu_);
  if (answers_.empty()) return std::nullopt;
  const auto found = answers_.find(std::string(token));
  if (found == answers_.end()) return std::nullopt;
  // Hands out a copy, so the lock is not held while the response is written and a concurrent
  // remove cannot invalidate it.
  return found->second;
}

server::Handler challengeResponder(std::shared_ptr<const ChallengeTokens> tokens, server::Handler next) {
  return [tokens = std::move(tokens), next = std::move(next)](
             server::Request& req, server::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if ((req.method == "GET" || req.method == "HEAD") && req.path.starts_with(kChallengePrefix)) {
      if (auto answer = tokens->find(std::string_view(req.path).substr(kChallengePrefix.size()))) {
        w.header().set("Content-Type", "text/plain");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        w.write(*answer);
        co_return;
      }
    }
    co_await next(req, w);
  };
}

}  // namespace orvane::acme
