// A failure told as a sentence: what ends in a log line or an answer (a setting's refusal, a
// delivery's or a certificate order's reason). Work on the system carries an error_code instead
// (base/system_error.hpp), and the document codec its line and reason (toon::Result).
#pragma once

#include <string>
#include <utility>

#include <boost/system/result.hpp>

namespace orvane::base {

template <class T>
using Outcome = boost::system::result<T, std::string>;

// An Outcome's failure said explicitly: an Outcome of a text, or of an aggregate whose first member
// is one, would otherwise take the reason for its value.
struct Failure {
  std::string why;
  template <class T>
  operator Outcome<T>() && {  // NOLINT(google-explicit-constructor): the point of the type
    return Outcome<T>(boost::system::in_place_error, std::move(why));
  }
};
[[nodiscard]] inline Failure fail(std::string why) { return Failure{std::move(why)}; }

}  // namespace orvane::base
