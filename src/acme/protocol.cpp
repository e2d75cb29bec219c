// The authority's documents through Boost.JSON, and the timing rules.
#include "acme/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "acme/crypto.hpp"
#include "server/http_date.hpp"
#include "text/decimal.hpp"
#include "text/white_space.hpp"

namespace orvane::acme {

namespace json = boost::json;

namespace {

// Turns the bodies of the authority's answers into plain structs and works out waiting times,
// keeping no state between calls. The four document parsers go through one step that yields the
// JSON object or nothing, then pick members by name with helpers that treat an absent member and
// one of the wrong kind alike. A parser fails only when a member it insists on is missing, so a
// successful result may still hold empty strings. The timing functions take the current time or
// the poll count as arguments and read no clock.
std::optional<json::object> objectOf(std::string_view body) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// An absent member, one that is not a string and an empty string all come back as "", so callers
// need only test for empty.
std::string stringMember(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->get_string());
}

// An object with neither type nor detail still counts as a problem here, and its text() is then
// "no reason given"; parseProblem is stricter.
std::optional<Problem> problemMember(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  if (member == nullptr || !member->is_object()) return std::nullopt;
  const json::object& problem = member->get_object();
  return Problem{stringMember(problem, "type"), stringMember(problem, "detail")};
}

}  // namespace

std::string Problem::text() const {
  if (type.empty()) return detail.empty() ? std::string("no reason given") : detail;
  if (detail.empty()) return type;
  return fmt::format("{}: {}", type, detail);
}

Outcome<Directory> parseDirectory(std::string_view body) {
  const auto object = objectOf(body);
  if (!object) return fail("the directory is not a JSON object");
  Directory directory{stringMember(*object, "newNonce"), stringMember(*object, "newAccount"),
                      stringMember(*object, "newOrder")};
  // All three URLs are required together, so a Directory that is returned has no empty field.
  if (directory.newNonce.empty() || directory.newAccount.empty() || directory.newOrder.empty()) {
    return fail("the directory lacks newNonce, newAccount or newOrder");
  }
  return directory;
}

Outcome<Order> parseOrder(std::string_view body) {
  const auto object = objectOf(body);
  if (!object) return fail("the order is not a JSON object");
  Order order;
  order.status = stringMember(*object, "status");
  order.finalize = stringMember(*object, "finalize");
  order.certificate = stringMember(*object, "certificate");
  order.error = problemMember(*object, "error");
  if (const json::value* list = object->if_contains("authorizations"); list != nullptr && list->is_array()) {
    for (const json::value& url : list->get_array()) {
      // Entries that are not strings are skipped without failing the order.
      if (url.is_string()) order.authorizations.emplace_back(url.get_string());
    }
  }
  // Only these two are required: certificate, error and the authorizations may be absent, so
  // callers must check them before use.
  if (order.status.empty() || order.finalize.empty()) return fail("the order lacks its status or finalize URL");
  return order;
}

Outcome<Authorization> parseAuthorization(std::string_view body) {
  const auto object = objectOf(body);
  if (!object) return fail("the authorization is not a JSON object");
  Authorization authorization;
  authorization.status = stringMember(*object, "status");
  if (const json::value* identifier = object->if_contains("identifier"); identifier && identifier->is_object()) {
    authorization.domain = stringMember(identifier->get_object(), "value");
  }
  if (const json::value* list = object->if_contains("challenges"); list != nullptr && list->is_array()) {
    for (const json::value& item : list->get_array()) {
      if (!item.is_object()) continue;
      const json::object& challenge = item.get_object();
      authorization.challenges.push_back({stringMember(challenge, "type"), stringMember(challenge, "url"),
                                          stringMember(challenge, "token"), stringMember(challenge, "status"),
                                          problemMember(challenge, "error")});
    }
  }
  // The domain may still be empty and the challenge list too, since only the status is insisted
  // on.
  if (authorization.status.empty()) return fail("the authorization lacks its status");
  return authorization;
}

std::optional<Problem> parseProblem(std::string_view body) {
  const auto object = objectOf(body);
  if (!object) return std::nullopt;
  Problem problem{stringMember(*object, "type"), stringMember(*object, "detail")};
  // A JSON object with neither member is no problem document, so describeRefusal falls back to the
  // status, as in "answer 503".
  if (problem.type.empty() && problem.detail.empty()) return std::nullopt;
  return problem;
}

std::string describeRefusal(int status, std::string_view body) {
  if (const auto problem = parseProblem(body)) return fmt::format("{} {}", status, problem->text());
  return fmt::format("answer {}", status);
}

// Neither '/' nor '.' passes, so a token stays one path component: "../x" fails at its first
// character.
bool isSafeToken(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::int64_t nowSeconds) {
  value = text::trimBlanks(value);
  if (value.empty()) return std::nullopt;
  // The number form is tried first; text that is not a whole number fitting 32 bits goes on to the
  // date parser.
  if (const auto delta = text::parseWhole<std::uint32_t>(value)) return std::chrono::seconds(*delta);
  const auto when = server::parseHttpDate(value);
  if (!when) return std::nullopt;
  // A date already past gives 0, not a negative wait: with now at 1000, a date at 1090 gives 90 s
  // and one at 900 gives 0.
  return std::chrono::seconds(std::max<std::int64_t>(0, *when - nowSeconds));
}

std::chrono::milliseconds pollPause(std::optional<std::chrono::seconds> asked, unsigned polled) {
  constexpr std::chrono::milliseconds kFirst{250};
  constexpr std::chrono::milliseconds kShortestAsked{1000};
  constexpr std::chrono::milliseconds kLongest{30000};
  if (asked) return std::clamp<std::chrono::milliseconds>(*asked, kShortestAsked, kLongest);
  // Polls 0, 1 and 6 give 250 ms, 500 ms and 16 s; the seventh doubling would be 32 s, so 30 s is
  // used. Testing polled first also keeps the shift small however large the count grows.
  return polled >= 7 ? kLongest : std::min(kFirst * (1 << polled), kLongest);
}

std::chrono::system_clock::time_point renewalTime(std::chrono::system_clock::time_point notAfter,
                                                  std::chrono::days renewBefore,
                                                  std::chrono::system_clock::time_point earliest) {
  // With an end on day 90 and 30 days ahead, renewal falls on day 60. A certificate ending on day
  // 6 would give day -24, so earliest decides instead.
  return std::max(notAfter - renewBefore, earliest);
}

}  // namespace orvane::acme
