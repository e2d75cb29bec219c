// An http:// or https:// URL taken apart into what a client needs to reach it.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"

namespace orvane::http_client {

struct HttpUrl {
  bool tls = false;
  std::string host;        // a name or an IP address, without brackets
  std::string port;        // decimal; 80 or 443 when the URL names none
  std::string target;      // path and query, "/" when the URL has none
  std::string hostHeader;  // the URL's authority as the Host field carries it
};

// Takes an http or https URL apart; no user name or password, no fragment. The error says what is
// wrong ("the URL must begin with http:// or https://").
[[nodiscard]] base::Outcome<HttpUrl> parseHttpUrl(std::string_view url);

}  // namespace orvane::http_client
