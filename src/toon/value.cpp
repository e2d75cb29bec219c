// Building writer values from the program's numbers and texts.
#include "toon/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "toon/syntax.hpp"

namespace orvane::toon {
namespace {

// Turns program values into the variant a Value holds, with numbers already formatted as decimal
// text. Each factory fills a default Value, which is null until data_ is set. Whether digits are
// stored as NumberText or as a plain string decides what kind() reports later, so an integer
// beyond kMaxExactInteger is a Text from here on. The 24-byte buffer has room for the 20
// characters of the longest 64-bit integer.
template <class Int>
std::string decimal(Int v) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, end);
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  // Negating in unsigned arithmetic keeps the smallest int64 defined: it gives 2^63, where -i
  // would overflow.
  const std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  Value v;
  if (magnitude <= kMaxExactInteger) {
    v.data_ = NumberText{decimal(i)};
  } else {
    v.data_ = decimal(i);
  }
  return v;
}

Value Value::integer(std::uint64_t i) {
  Value v;
  if (i <= kMaxExactInteger) {
    v.data_ = NumberText{decimal(i)};
  } else {
    v.data_ = decimal(i);
  }
  return v;
}

Value Value::real(double d) {
  Value v;
  if (!std::isfinite(d)) return v;
  if (d == 0) d = 0;  // negative zero is written 0
  char buffer[400];  // the longest fixed form of a double is under 330 characters
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  v.data_ = NumberText{std::string(buffer, end)};
  return v;
}

Value Value::text(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::time(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
  // nanosecond before the epoch falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{t - day};
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = buffer;
  if (auto nanos = clock.subseconds().count(); nanos != 0) {
    char digits[16];
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, once the
    // zeros at the end are cut, "005". As nanos is not zero, a digit is left.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
    std::string fraction = digits;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  out += "Z";
  return text(std::move(out));
}

Value Value::sorted(const std::map<std::string, Value>& members) {
  Object pairs;
  pairs.reserve(members.size());
  for (const auto& [key, value] : members) pairs.emplace_back(key, value);
  return Value(std::move(pairs));
}

Value::Kind Value::kind() const {
  // The numbers are positions in the variant's type list, so reordering the alternatives of data_
  // means changing these cases too.
  switch (data_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Boolean;
    case 2: return Kind::Number;
    case 3: return Kind::Text;
    case 4: return Kind::Array;
    default: return Kind::Object;
  }
}

const std::string& Value::asString() const {
  if (const auto* n = std::get_if<NumberText>(&data_)) return n->decimal;
  // On a value that is neither number nor text, std::get throws std::bad_variant_access.
  return std::get<std::string>(data_);
}

}  // namespace orvane::toon
