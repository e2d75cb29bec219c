// Taking apart http and https URLs.
#include "http_client/url.hpp"

#include <cstdint>

#include "base/outcome.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/host_name.hpp"

namespace orvane::http_client {

namespace {

// substr cuts at the end of text, so a URL shorter than the prefix is simply compared as it is and
// nothing is read past its end.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text::equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}


}  // namespace

base::Outcome<HttpUrl> parseHttpUrl(std::string_view url) {
  HttpUrl target;
  std::string_view rest;
  if (startsWithIgnoreCase(url, "https://")) {
    target.tls = true;
    rest = url.substr(8);
  } else if (startsWithIgnoreCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return std::string("the URL must begin with http:// or https://");
  }
  // Looks at the whole URL before it is split, so no part copied below, the target and hostHeader
  // among them, can carry a line break or a blank into a request.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return std::string("the URL holds a blank, a control or a non-ASCII character");
    }
  }
  if (url.find('#') != std::string_view::npos) return std::string("the URL has a fragment");

  // A query may follow the host with no path between: "example.org?q" splits into "example.org"
  // and "?q", and the target becomes "/?q". Only the authority is searched for '@', so one in a
  // path or query is allowed.
  const std::size_t authorityEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authorityEnd);
  target.target = authorityEnd == std::string_view::npos ? "/" : std::string(rest.substr(authorityEnd));
  if (target.target.front() == '?') target.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::string("the URL holds a user name");

  std::string_view portText;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:9443" gives the host "::1" and the port text "9443".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string("the URL's IPv6 address lacks its ']'");
    target.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::string("the URL's host is malformed");
    if (!after.empty()) portText = after.substr(1);
    // Checks the characters, not the grouping of the address. A zone such as "%eth0" is refused
    // here.
    for (char c : target.host) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) {
        return std::string("the URL's IPv6 address is malformed");
      }
    }
  } else {
    const std::size_t colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (!target.host.empty() && !text::isLooseHostName(target.host)) return std::string("the URL's host is malformed");
  }
  if (target.host.empty()) return std::string("the URL names no host");
  // No port text has two causes: no colon at all, which takes the scheme's default, or a colon
  // with nothing after it, which is refused. back() has a character to read because the host is
  // known not to be empty.
  if (portText.empty()) {
    if (authority.back() == ':') return std::string("the URL's port is empty");
    target.port = target.tls ? "443" : "80";
  } else {
    // Parsed into 32 bits so that a number just over the range, such as 65536, is seen as too
    // large and not wrapped to a small one.
    if (const auto port = text::parseWhole<std::uint32_t>(portText); !port || *port < 1 || *port > 65535)
      return std::string("the URL's port is not a number from 1 to 65535");
    target.port = std::string(portText);
  }
  target.hostHeader = std::string(authority);
  return target;
}

}  // namespace orvane::http_client
