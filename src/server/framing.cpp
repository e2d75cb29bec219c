// Request framing rules.
#include "server/framing.hpp"

#include <iterator>

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "server/client_address.hpp"
#include "server/path.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/white_space.hpp"

namespace orvane::server {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Decides how a request is delimited and what the server answers when it cannot take one. Targets
// are split into path and query, framing fields are checked over the parsed header, and read
// errors are turned into a Refusal that refusalBytes renders as a complete closing response. The
// functions share no state, so they can be called in any order. The remaining helpers look for
// line feeds without a carriage return and write a peer's address as text.
bool isParseError(const boost::system::error_code& ec) {
  // Comparing categories covers the parser's errors without listing them. The two exceptions
  // belong to the same category but mean that the peer stopped sending, which gets no answer.
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    const std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.starts_with("?")) {
      auto path = std::string("/");
      return std::pair{path, std::string(rest.substr(1))};
    }
  } else if (rest == "*") {
    return std::pair{std::string("*"), std::string()};
  } else if (!rest.starts_with("/")) {
    return std::nullopt;
  }
  const std::size_t q = rest.find('?');
  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?x" gives "/a?b" and "x".
  auto path = percentDecode(rest.substr(0, q));
  if (!path) return std::nullopt;
  std::string query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return std::pair{std::move(*path), std::move(query)};
}

boost::system::result<void, Refusal> checkFraming(const RequestHeader& message) {
  bool sawChunked = false;
  bool chunkedLast = false;
  bool unknownCoding = false;
  bool anyCoding = false;
  const auto [first, last] = message.equal_range(http::field::transfer_encoding);
  // The flags live outside this loop because repeated fields form one list: two fields of
  // "chunked" each count as chunked applied twice.
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = text::trimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;  // empty list elements are allowed and mean nothing
      anyCoding = true;
      const bool chunked = text::equalsIgnoreCase(coding, "chunked");
      if (chunked && sawChunked) return Refusal{400, "Bad Request"};
      sawChunked = sawChunked || chunked;
      unknownCoding = unknownCoding || !chunked;
      // Overwritten by each coding, so after the loops it tells about the last one only.
      chunkedLast = chunked;
    }
  }
  if (anyCoding) {
    // Tested before the unknown coding: "chunked, gzip" sets both conditions and gets 400, while
    // "gzip, chunked" gets 501.
    if (sawChunked && !chunkedLast) return Refusal{400, "Bad Request"};
    if (unknownCoding) return Refusal{501, "Not Implemented"};
  }
  if (message.version() >= 11) {
    const auto hosts = message.equal_range(http::field::host);
    if (std::distance(hosts.first, hosts.second) != 1) return Refusal{400, "Bad Request"};
  }
  return {};
}

bool keepsAlive(const RequestHeader& message, bool askedToKeepAlive) {
  return askedToKeepAlive &&
         (message.version() >= 11 || message.find(http::field::transfer_encoding) == message.end());
}

std::optional<Refusal> readFailureAnswer(const boost::system::error_code& ec) {
  // Both limits are parser errors too, so they must be tested before isParseError, which would
  // answer 400 for them.
  if (ec == http::error::header_limit) return Refusal{431, "Request Header Fields Too Large"};
  if (ec == http::error::body_limit) return Refusal{413, "Request Entity Too Large"};
  if (isParseError(ec)) return Refusal{400, "Bad Request"};
  return std::nullopt;
}

std::string refusalBytes(const Refusal& refusal) {
  const std::string text = std::to_string(refusal.status) + " " + std::string(refusal.reason);
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

std::size_t findBareLineFeed(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    // The look back may reach before from, so a carriage return that ended the part already
    // searched still counts.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return i;
  }
  return std::string_view::npos;
}

std::string remoteAddrText(const tcp::endpoint& ep) {
  const auto address = unmapIPv4(ep.address());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  // Every connection asks for this: the dotted quad and the port written digit by digit.
  std::string text;
  // The longest result: 15 characters of address, a colon and 5 digits of port.
  text.reserve(21);
  for (const unsigned char byte : address.to_v4().to_bytes()) {
    if (!text.empty()) text.push_back('.');
    text::appendDecimal(text, static_cast<unsigned>(byte));
  }
  text.push_back(':');
  text::appendDecimal(text, static_cast<unsigned>(ep.port()));
  return text;
}

}  // namespace orvane::server
