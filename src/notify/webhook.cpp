// The webhook delivery: one POST through the server's client, and its answer's status judged.
#include "notify/webhook.hpp"

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "http_client/http_client.hpp"

namespace orvane::notify {

namespace net = boost::asio;
using Outcome = base::Outcome<void>;

namespace {

constexpr std::uint64_t kAnswerBytes = 64 * 1024;

}  // namespace

net::awaitable<Outcome> postWebhook(const WebhookTarget& target, net::ssl::context& tls, std::string contentType,
                                    std::string body) {
  http_client::ClientRequest request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", std::move(contentType));
  request.body = std::move(body);
  auto sending = http_client::fetch(target, tls, std::move(request), {kWebhookDeadline, kAnswerBytes});
  auto answer = co_await std::move(sending);
  Outcome outcome;
  if (!answer) {
    outcome = std::move(answer.error());
  } else if (answer->status / 100 != 2) {
    outcome = fmt::format("answer {} {}", answer->status, answer->reason);
  }
  co_return outcome;
}

}  // namespace orvane::notify
