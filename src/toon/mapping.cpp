// Mapping the parsed tree into records, driven by each record's field table.
#include "toon/mapping.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

namespace orvane::toon {
namespace {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

Error wrap(std::string_view prefix, const Error& inner) {
  std::string message(prefix);
  message += ": ";
  message += inner.message();
  return Error(std::move(message));
}

std::string kindOf(NodeRef node) { return std::string(kindName(node.kind())); }

Result<void> mapInto(NodeRef node, std::string& target) {
  if (node.kind() != NodeRef::Kind::Text) return Error("toon: cannot assign " + kindOf(node) + " to string");
  target.assign(node.text());
  return {};
}

Result<void> mapInto(NodeRef node, std::int64_t& target) {
  if (node.kind() != NodeRef::Kind::Number) return Error("toon: cannot assign " + kindOf(node) + " to int");
  const double v = node.number();
  if (std::trunc(v) != v) return Error("toon: cannot assign non-integer " + formatNumber(v) + " to int64");
  // every double in [-2^63, 2^63) converts exactly
  if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
    return Error("toon: integer " + formatNumber(v) + " overflows int64");
  }
  target = static_cast<std::int64_t>(v);
  return {};
}

template <class Record>
Result<void> mapInto(NodeRef node, Record& target);

template <class Item>
Result<void> mapInto(NodeRef node, std::vector<Item>& target) {
  if (node.kind() != NodeRef::Kind::List) return Error("toon: expected array for slice, got " + kindOf(node));
  std::vector<Item> items(node.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto r = mapInto(node.item(i), items[i]); !r) return wrap("index " + std::to_string(i), r.error());
  }
  target = std::move(items);
  return {};
}

template <class Record>
Result<void> mapInto(NodeRef node, Record& target) {
  if (node.kind() != NodeRef::Kind::Object) return Error("toon: expected object for struct, got " + kindOf(node));
  Result<void> result;
  std::apply(
      [&](const auto&... field) {
        // fields in declared order; the first failure ends the walk
        (void)((result = [&]() -> Result<void> {
                  const auto value = node.find(field.key);
                  if (!value) return {};
                  if (auto r = mapInto(*value, target.*field.member); !r) return wrap(field.key, r.error());
                  return {};
                }(),
                result.has_value()) &&
               ...);
      },
      Record::fields);
  return result;
}

Value memberValue(const std::string& s) { return Value::text(s); }
Value memberValue(std::int64_t i) { return Value::integer(i); }

template <class Record>
Value recordValue(const Record& record) {
  Value::Object members;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& m = record.*f.member;
          if constexpr (IsList<std::decay_t<decltype(m)>>::value) {
            Value::Array items;
            for (const auto& item : m) items.push_back(recordValue(item));
            members.emplace_back(std::string(f.key), Value(std::move(items)));
          } else {
            members.emplace_back(std::string(f.key), memberValue(m));
          }
        };
        (one(field), ...);
      },
      Record::fields);
  return Value(std::move(members));
}

}  // namespace

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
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
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) return sign + digits + std::string(integerDigits - digits.size(), '0');
  return sign + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

Result<void> mapDocument(NodeRef root, MessagesPayload& target) { return mapInto(root, target); }
Result<void> mapDocument(NodeRef root, ViewsPayload& target) { return mapInto(root, target); }

Value toValue(const MessagesPayload& root) { return recordValue(root); }
Value toValue(const ViewsPayload& root) { return recordValue(root); }

}  // namespace orvane::toon
