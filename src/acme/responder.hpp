// The answers to the authority's HTTP-01 challenges: the tokens of the challenges in progress, and
// the layer that answers /.well-known/acme-challenge/TOKEN for them before any other route.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http.hpp"

namespace orvane::acme {

inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The key authorization of each token being validated. Any thread.
class ChallengeTokens {
 public:
  void add(std::string token, std::string keyAuthorization);
  void remove(const std::string& token);
  [[nodiscard]] std::optional<std::string> find(std::string_view token) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> answers_;
};

// GET or HEAD of kChallengePrefix + a token being validated is answered 200 with its key
// authorization (text/plain); every other request, another token's included, goes to next (so the
// site folder may still hold such files).
[[nodiscard]] server::Handler challengeResponder(std::shared_ptr<const ChallengeTokens> tokens, server::Handler next);

}  // namespace orvane::acme
