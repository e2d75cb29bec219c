// The order's exchanges: each a signed POST (or the directory's GET) through the server's client,
// with the nonce of each answer kept for the next request.
#include "acme/client.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "acme/protocol.hpp"
#include "acme/responder.hpp"
#include "base/awaitable.hpp"
#include "http_client/http_client.hpp"
#include "server/json.hpp"
#include "text/base64.hpp"

namespace orvane::acme {

namespace net = boost::asio;
using http_client::ClientAnswer;

namespace {

// A badNonce answer is retried with the nonce it carries, this many times in all.
constexpr int kNonceTries = 10;
// How long the authority may take to validate a challenge, or to issue once finalized.
constexpr std::chrono::minutes kPollTime{3};
constexpr http_client::ClientLimits kLimits{std::chrono::seconds(30), 1024 * 1024};

// The tokens this order put up, taken down when it ends however it ends.
class PostedTokens {
 public:
  explicit PostedTokens(ChallengeTokens& tokens) : tokens_(tokens) {}
  ~PostedTokens() {
    // Needs tokens_ to be alive still, so the ChallengeTokens given must outlive this object.
    for (const auto& token : posted_) tokens_.remove(token);
  }
  PostedTokens(const PostedTokens&) = delete;
  PostedTokens& operator=(const PostedTokens&) = delete;
  void add(const std::string& token, std::string keyAuthorization) {
    tokens_.add(token, std::move(keyAuthorization));
    posted_.push_back(token);
  }

 private:
  ChallengeTokens& tokens_;
  std::vector<std::string> posted_;
};

net::awaitable<void> pause(std::chrono::milliseconds length) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(length);
  co_await timer.async_wait(base::asResult);
}

// Retry-After may hold a number of seconds or a date; the current Unix time lets a date be turned
// into a wait.
std::optional<std::chrono::seconds> retryAfterOf(const ClientAnswer& answer) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return parseRetryAfter(answer.headers.get("Retry-After"), now.count());
}

// Carries one order from the directory to the checked certificate. Its requests share directory_,
// nonce_ and kid_, so they must run one after another: two posts at once would compete for the
// same nonce.
class Ordering {
 public:
  Ordering(const AcmeSettings& settings, const EcKey& account, net::ssl::context& tls, ChallengeTokens& tokens)
      : settings_(settings), account_(account), tls_(tls), posted_(tokens), thumbprint_(jwkThumbprint(account.jwk())) {}

  net::awaitable<Outcome<NewCertificate>> run();

 private:
  net::awaitable<Outcome<ClientAnswer>> send(const std::string& url, http_client::ClientRequest request);
  net::awaitable<Outcome<void>> freshNonce();
  // A signed POST to url (a POST-as-GET when payload is empty); a badNonce answer is sent again.
  net::awaitable<Outcome<ClientAnswer>> post(const std::string& url, std::string payload, std::string accept = {});
  // A signed POST whose answer must be a success (2xx); the error begins with what.
  net::awaitable<Outcome<ClientAnswer>> expect(std::string what, const std::string& url, std::string payload,
                                              std::string accept = {});
  net::awaitable<Outcome<void>> account();
  net::awaitable<Outcome<void>> authorize(const std::string& url);
  // Polls the order at url until its status is neither of the two given, updating order.
  net::awaitable<Outcome<void>> awaitOrder(const std::string& url, acme::Order& order, std::string_view waiting,
                                          std::string_view alsoWaiting);

  // This and the two references below belong to the caller and must stay alive until run() has
  // finished, across all its suspensions.
  const AcmeSettings& settings_;
  const EcKey& account_;
  net::ssl::context& tls_;
  // As a member it takes the tokens down when the Ordering is destroyed, whichever co_return ended
  // run().
  PostedTokens posted_;
  const std::string thumbprint_;
  Directory directory_;
  // Empty when none is at hand. post() uses a nonce for one request and refills this from the
  // answer.
  std::string nonce_;
  // Empty while the account request itself is signed; from then on the account URL, by which the
  // authority finds the key that signed.
  std::string kid_;
};

// Fails only when the URL cannot be parsed or no answer comes. A 404 or 500 is still an answer
// here, and judging the status is left to the caller.
net::awaitable<Outcome<ClientAnswer>> Ordering::send(const std::string& url, http_client::ClientRequest request) {
  Outcome<ClientAnswer> outcome = fail("");
  const auto target = http_client::parseHttpUrl(url);
  if (!target) {
    outcome = fail(fmt::format("{}: {}", url, target.error()));
    co_return outcome;
  }
  auto fetching = http_client::fetch(*target, tls_, std::move(request), kLimits);
  auto answer = co_await std::move(fetching);
  if (!answer) {
    outcome = fail(fmt::format("{}: {}", url, answer.error()));
  } else {
    outcome = std::move(*answer);
  }
  co_return outcome;
}

// Works only once run() has stored the directory. The status is not judged: what counts is whether
// the answer carries a Replay-Nonce.
net::awaitable<Outcome<void>> Ordering::freshNonce() {
  Outcome<void> outcome;
  http_client::ClientRequest request;
  request.method = "HEAD";
  auto sending = send(directory_.newNonce, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    outcome = fail(fmt::format("new nonce: {}", answer.error()));
    co_return outcome;
  }
  nonce_ = std::string(answer->headers.get("Replay-Nonce"));
  if (nonce_.empty()) outcome = fail(fmt::format("new nonce: answer {} without a Replay-Nonce", answer->status));
  co_return outcome;
}

// Signs and sends until there is an answer other than badNonce or the tries are used up. A refusal
// is handed back as an answer, so callers that need a 2xx go through expect().
net::awaitable<Outcome<ClientAnswer>> Ordering::post(const std::string& url, std::string payload, std::string accept) {
  Outcome<ClientAnswer> outcome = fail("");
  for (int attempt = 1;; ++attempt) {
    // True for the first signed request, and after an answer that brought no nonce or a send that
    // failed; otherwise the last answer's nonce saves a round trip.
    if (nonce_.empty()) {
      auto refreshing = freshNonce();
      if (auto fresh = co_await std::move(refreshing); !fresh) {
        outcome = fail(fresh.error());
        co_return outcome;
      }
    }
    // Made anew for each attempt, since the nonce is part of what is signed.
    auto body = signedBody(account_, kid_, nonce_, url, payload);
    // A nonce is good for one request. Cleared before sending, it cannot be used again if the send
    // fails and no answer replaces it.
    nonce_.clear();
    if (!body) {
      outcome = fail(body.error());
      co_return outcome;
    }
    http_client::ClientRequest request;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/jose+json");
    if (!accept.empty()) request.headers.emplace_back("Accept", accept);
    request.body = std::move(*body);
    auto sending = send(url, std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) {
      outcome = fail(answer.error());
      co_return outcome;
    }
    nonce_ = std::string(answer->headers.get("Replay-Nonce"));
    // Attempts 1 to 9 may go round again; the tenth answer is returned even if it is another
    // badNonce. The nonce just stored from the refusal serves the next attempt.
    if (answer->status >= 400 && attempt < kNonceTries) {
      if (const auto problem = parseProblem(answer->body); problem && problem->type == kBadNonce) continue;
    }
    outcome = std::move(*answer);
    co_return outcome;
  }
}

net::awaitable<Outcome<ClientAnswer>> Ordering::expect(std::string what, const std::string& url, std::string payload,
                                                      std::string accept) {
  auto posting = post(url, std::move(payload), std::move(accept));
  Outcome<ClientAnswer> outcome = co_await std::move(posting);
  if (!outcome) {
    outcome = fail(fmt::format("{}: {}", what, outcome.error()));
  } else if (outcome->status / 100 != 2) {
    // The message is complete before the assignment replaces the answer it is made from.
    outcome = fail(fmt::format("{}: {}", what, describeRefusal(outcome->status, outcome->body)));
  }
  co_return outcome;
}

// Must come before any other signed request but its own retries, as those carry the kid_ stored
// here. For a key the authority already knows, ACME answers with the existing account's URL, so
// this works for first orders and renewals alike. Without an email the payload is just
// {"termsOfServiceAgreed":true}.
net::awaitable<Outcome<void>> Ordering::account() {
  Outcome<void> outcome;
  std::string payload = R"({"termsOfServiceAgreed":true)";
  if (!settings_.email.empty()) {
    payload.append(R"(,"contact":[)");
    server::appendJsonString(payload, "mailto:" + settings_.email);
    payload.push_back(']');
  }
  payload.push_back('}');
  auto posting = expect("account", directory_.newAccount, std::move(payload));
  auto answer = co_await std::move(posting);
  if (!answer) {
    outcome = fail(std::move(answer.error()));
  } else if (kid_ = std::string(answer->headers.get("Location")); kid_.empty()) {
    outcome = fail(std::string("account: the answer gives no account URL (Location)"));
  }
  co_return outcome;
}

// Reads the authorization, answers its http-01 challenge once, then polls until the status leaves
// "pending". Only "valid" is a success.
net::awaitable<Outcome<void>> Ordering::authorize(const std::string& url) {
  Outcome<void> outcome;
  bool responded = false;
  const auto giveUp = std::chrono::steady_clock::now() + kPollTime;
  for (unsigned polled = 0;; ++polled) {
    auto fetching = expect("authorization", url, "");
    auto answer = co_await std::move(fetching);
    if (!answer) {
      outcome = fail(std::move(answer.error()));
      co_return outcome;
    }
    auto authorization = parseAuthorization(answer->body);
    if (!authorization) {
      outcome = fail(fmt::format("authorization: {}", authorization.error()));
      co_return outcome;
    }
    // May be end(), which is an error only while the authorization is pending; hence the status is
    // looked at first, and each use of the iterator follows a check.
    const auto challenge = std::find_if(authorization->challenges.begin(), authorization->challenges.end(),
                                        [](const Challenge& c) { return c.type == "http-01"; });
    const std::string& domain = authorization->domain;
    // Can hold on the very first look, when the authority still remembers an earlier validation;
    // no token is put up then.
    if (authorization->status == "valid") co_return outcome;
    if (authorization->status != "pending") {
      const bool told = challenge != authorization->challenges.end() && challenge->error;
      outcome = fail(fmt::format("authorization for {} is {}{}{}", domain, authorization->status, told ? ": " : "",
                                 told ? challenge->error->text() : std::string()));
      co_return outcome;
    }
    if (challenge == authorization->challenges.end()) {
      outcome = fail(fmt::format("authorization for {}: no http-01 challenge offered", domain));
      co_return outcome;
    }
    // Later rounds only poll: the token stays up and the challenge is not answered a second time.
    if (!responded) {
      // The token comes from the authority's answer, so its characters are checked before it is
      // put up for serving.
      if (!isSafeToken(challenge->token)) {
        outcome = fail(fmt::format("authorization for {}: the challenge's token is not base64url", domain));
        co_return outcome;
      }
      // Must be in place before the challenge is answered, because the authority may fetch it at
      // once. The value is the token, a dot and the account key's thumbprint.
      posted_.add(challenge->token, challenge->token + "." + thumbprint_);
      // The empty JSON object tells the authority to start validating; an empty payload would only
      // read the challenge.
      auto responding = expect("challenge for " + domain, challenge->url, "{}");
      if (auto accepted = co_await std::move(responding); !accepted) {
        outcome = fail(std::move(accepted.error()));
        co_return outcome;
      }
      responded = true;
    }
    // Checked between polls, so the pause and exchange already begun can carry the whole a little
    // past the three minutes.
    if (std::chrono::steady_clock::now() >= giveUp) {
      outcome = fail(fmt::format("authorization for {}: still pending after {} minutes", domain, kPollTime.count()));
      co_return outcome;
    }
    co_await pause(pollPause(retryAfterOf(*answer), polled));
  }
}

// Success means only that the order has left the waiting statuses. It may well be "invalid" by
// then, so the caller must check order.status itself.
net::awaitable<Outcome<void>> Ordering::awaitOrder(const std::string& url, acme::Order& order, std::string_view waiting,
                                                  std::string_view alsoWaiting) {
  Outcome<void> outcome;
  const auto giveUp = std::chrono::steady_clock::now() + kPollTime;
  // Empty for the first pause, as no poll has yet brought a Retry-After.
  std::optional<std::chrono::seconds> asked;
  // Tested before anything is sent: an order that is already past the waiting statuses costs no
  // pause and no request.
  for (unsigned polled = 0; order.status == waiting || order.status == alsoWaiting; ++polled) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      outcome = fail(fmt::format("order still {} after {} minutes", order.status, kPollTime.count()));
      co_return outcome;
    }
    co_await pause(pollPause(asked, polled));
    auto fetching = expect("order", url, "");
    auto answer = co_await std::move(fetching);
    if (!answer) {
      outcome = fail(std::move(answer.error()));
      co_return outcome;
    }
    auto parsed = parseOrder(answer->body);
    if (!parsed) {
      outcome = fail(fmt::format("order: {}", parsed.error()));
      co_return outcome;
    }
    asked = retryAfterOf(*answer);
    // Replaces the strings inside order, so waiting and alsoWaiting must not be views into it.
    order = std::move(*parsed);
  }
  co_return outcome;
}

// Follows ACME's order of steps: directory, account, new order, authorizations, finalizing,
// download. Each step uses what an earlier one stored or returned, and the first failure ends the
// run with its reason.
net::awaitable<Outcome<NewCertificate>> Ordering::run() {
  Outcome<NewCertificate> outcome = fail("");
  {
    // Goes through send() and not post(): the directory is read unsigned, and the address for
    // nonces is known only from its answer.
    auto fetching = send(settings_.directory, {});
    auto answer = co_await std::move(fetching);
    if (!answer) {
      outcome = fail(fmt::format("directory: {}", answer.error()));
      co_return outcome;
    }
    auto directory = answer->status == 200 ? parseDirectory(answer->body)
                                           : Outcome<Directory>(fail(describeRefusal(answer->status, answer->body)));
    if (!directory) {
      outcome = fail(fmt::format("directory {}: {}", settings_.directory, directory.error()));
      co_return outcome;
    }
    directory_ = std::move(*directory);
  }
  {
    auto registering = account();
    if (auto registered = co_await std::move(registering); !registered) {
      outcome = fail(registered.error());
      co_return outcome;
    }
  }

  std::string payload = R"({"identifiers":[)";
  for (const auto& domain : settings_.domains) {
    // Before the first domain the payload ends in '[' and gets no comma; after each entry it ends
    // in '}'. Two domains give {"identifiers":[{...},{...}]}.
    if (payload.back() == '}') payload.push_back(',');
    payload.append(R"({"type":"dns","value":)");
    server::appendJsonString(payload, domain);
    payload.push_back('}');
  }
  payload.append("]}");
  auto ordering = expect("order", directory_.newOrder, std::move(payload));
  auto created = co_await std::move(ordering);
  if (!created) {
    outcome = fail(std::move(created.error()));
    co_return outcome;
  }
  auto order = parseOrder(created->body);
  // The URL to poll is given in this header alone, not in the order's body, so an order without it
  // cannot be followed.
  const std::string orderUrl(created->headers.get("Location"));
  if (!order || orderUrl.empty()) {
    outcome = fail(fmt::format("order: {}", order ? std::string("the answer gives no order URL") : order.error()));
    co_return outcome;
  }

  // One at a time, as they share nonce_. An authorization that fails ends the order without trying
  // the rest.
  for (const auto& url : order->authorizations) {
    auto authorizing = authorize(url);
    if (auto authorized = co_await std::move(authorizing); !authorized) {
      outcome = fail(authorized.error());
      co_return outcome;
    }
  }
  // The order can stay "pending" for a moment after its last authorization turns valid. There is
  // just one status to wait out here, so it is given twice.
  auto readying = awaitOrder(orderUrl, *order, "pending", "pending");
  if (auto ready = co_await std::move(readying); !ready) {
    outcome = fail(ready.error());
    co_return outcome;
  }
  if (order->status != "ready") {
    outcome =
        fail(fmt::format("order is {}{}", order->status, order->error ? ": " + order->error->text() : std::string()));
    co_return outcome;
  }

  // The certificate gets a new key, distinct from the account's, and only once the order is ready,
  // so an order refused earlier generates none.
  auto key = EcKey::generate();
  auto request = key ? certificateRequest(*key, settings_.domains) : Outcome<std::string>(fail(key.error()));
  if (!request) {
    outcome = fail(request.error());
    co_return outcome;
  }
  // base64url text has no quote or backslash, so it can go into the JSON without escaping.
  auto finalizing = expect("finalize", order->finalize, R"({"csr":")" + text::base64url(*request) + R"("})");
  auto finalized = co_await std::move(finalizing);
  if (!finalized) {
    outcome = fail(std::move(finalized.error()));
    co_return outcome;
  }
  // The finalize answer is itself an order and the starting point for the wait; if it is already
  // "valid", nothing is polled.
  auto processing = parseOrder(finalized->body);
  if (!processing) {
    outcome = fail(fmt::format("finalize: {}", processing.error()));
    co_return outcome;
  }
  // "ready" is waited out as well, since the authority may still report it shortly after accepting
  // the request.
  auto issuing = awaitOrder(orderUrl, *processing, "processing", "ready");
  if (auto issued = co_await std::move(issuing); !issued) {
    outcome = fail(issued.error());
    co_return outcome;
  }
  // A valid order without a certificate URL fails too, as there would be nothing to download.
  if (processing->status != "valid" || processing->certificate.empty()) {
    outcome = fail(fmt::format("order is {} after finalizing{}", processing->status,
                               processing->error ? ": " + processing->error->text() : std::string()));
    co_return outcome;
  }

  auto downloading = expect("certificate download", processing->certificate, "", "application/pem-certificate-chain");
  auto chain = co_await std::move(downloading);
  if (!chain) {
    outcome = fail(std::move(chain.error()));
    co_return outcome;
  }
  auto facts = inspectChain(chain->body, *key);
  if (!facts) {
    outcome = fail(fmt::format("downloaded certificate: {}", facts.error()));
    co_return outcome;
  }
  // Each domain asked for must be there, while extra names are accepted. The comparison is exact,
  // so a difference in letter case counts as missing.
  for (const auto& domain : settings_.domains) {
    if (std::find(facts->names.begin(), facts->names.end(), domain) == facts->names.end()) {
      outcome = fail(fmt::format("downloaded certificate: {} is not among its names", domain));
      co_return outcome;
    }
  }
  outcome = NewCertificate{std::move(chain->body), std::move(*key), std::move(*facts)};
  co_return outcome;
}

}  // namespace

net::awaitable<Outcome<NewCertificate>> obtainCertificate(const AcmeSettings& settings, const EcKey& account,
                                                         net::ssl::context& tls, ChallengeTokens& tokens) {
  // Lives in this coroutine's frame, so the tokens are down again before the caller resumes with
  // the outcome.
  Ordering order(settings, account, tls, tokens);
  auto running = order.run();
  Outcome<NewCertificate> outcome = co_await std::move(running);
  co_return outcome;
}

}  // namespace orvane::acme
