// Mapping a parsed tree into records: the failure texts and the integer rule every record shares.
#include "toon/mapping.hpp"

#include <charconv>
#include <cmath>

namespace orvane::toon {

// Turns a number node into an int64 and builds the messages for values that do not fit a record.
// target is written only after the kind, whole-number and range checks have passed, so a failure
// leaves it alone. Callers add the path to a failing value by wrapping the error once per level.
Result<void> mapInteger(NodeRef node, std::int64_t& target) {
  if (node.kind() != NodeRef::Kind::Number) return cannotAssignError(node, "int");
  const double v = node.number();
  // NaN differs from itself and fails here; an infinity equals its own truncation and is caught by
  // the range check.
  if (std::trunc(v) != v) return Error("toon: cannot assign non-integer " + formatNumber(v) + " to int64");
  // every double in [-2^63, 2^63) converts exactly
  if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
    return Error("toon: integer " + formatNumber(v) + " overflows int64");
  }
  target = static_cast<std::int64_t>(v);
  return {};
}

Error cannotAssignError(NodeRef node, std::string_view type) {
  return Error("toon: cannot assign " + std::string(kindName(node.kind())) + " to " + std::string(type));
}

Error expectedError(std::string_view what, NodeRef node) {
  return Error("toon: expected " + std::string(what) + ", got " + std::string(kindName(node.kind())));
}

Error wrapError(std::string_view prefix, const Error& inner) {
  std::string message(prefix);
  message += ": ";
  message += inner.message();
  return Error(std::move(message));
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus but no plus, so only a plus is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent < -4 || exponent >= 21) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += "0";
    out += std::to_string(magnitude);
    return out;
  }
  // For 0.00015 the digits are "15" and the exponent -4, which puts three zeros after the point.
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  // 1200 has digits "12" and exponent 3, so four integer digits are due and two zeros are added;
  // 12.5 goes on to the split below.
  if (digits.size() <= integerDigits) return sign + digits + std::string(integerDigits - digits.size(), '0');
  return sign + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

}  // namespace orvane::toon
