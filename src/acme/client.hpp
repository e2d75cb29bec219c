// One certificate order, from the authority's directory to the downloaded chain: account, order,
// HTTP-01 challenges, finalization with a fresh key, download.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/crypto.hpp"
#include "acme/settings.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvane::acme {

class ChallengeTokens;

struct NewCertificate {
  std::string chainPem;
  EcKey key;
  ChainFacts facts;
};

// Orders a certificate for the settings' domains with the account key (making the account, or
// finding it, first), answering the challenges through tokens. The error is one line that names
// the step and the authority's reason ("order: 400 urn:ietf:params:acme:error:rejectedIdentifier:
// ..."). Every exchange has its own deadline; polls are bounded. Keeps references to its arguments
// until it completes; honours cancellation.
[[nodiscard]] boost::asio::awaitable<Outcome<NewCertificate>> obtainCertificate(const AcmeSettings& settings,
                                                                               const EcKey& account,
                                                                               boost::asio::ssl::context& tls,
                                                                               ChallengeTokens& tokens);

}  // namespace orvane::acme
