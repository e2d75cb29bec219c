// The writer's value tree: objects with ordered pairs, arrays, numbers held as decimal text, texts, literals.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::toon {

// A value to write. Objects keep their pairs in the order given; numbers are finished decimal text.
class Value {
 public:
  enum class Kind { Null, Boolean, Number, Text, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  Value(Array items) : data_(std::move(items)) {}
  Value(Object members) : data_(std::move(members)) {}

  [[nodiscard]] static Value boolean(bool b);
  // A number when |v| <= 2^53-1, else a text holding the same decimal digits.
  [[nodiscard]] static Value integer(std::int64_t v);
  [[nodiscard]] static Value integer(std::uint64_t v);
  // The shortest plain decimal text that reads back to v (no exponent); NaN and the infinities are
  // null, negative zero is 0.
  [[nodiscard]] static Value real(double v);
  [[nodiscard]] static Value text(std::string s);
  // A time as text: UTC in RFC 3339, the fraction of the second in up to nine digits without trailing
  // zeros (none, and no point, when it is zero), and the zone as Z.
  [[nodiscard]] static Value time(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // A mapping with text keys: an object whose pairs are in ascending byte order of their keys.
  [[nodiscard]] static Value sorted(const std::map<std::string, Value>& members);

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool isPrimitive() const { return kind() != Kind::Array && kind() != Kind::Object; }
  [[nodiscard]] bool asBoolean() const { return std::get<bool>(data_); }
  // The decimal text of a number, or the bytes of a text.
  [[nodiscard]] const std::string& asString() const;
  [[nodiscard]] const Array& asArray() const { return std::get<Array>(data_); }
  [[nodiscard]] const Object& asObject() const { return std::get<Object>(data_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct NumberText {
    std::string decimal;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
};

}  // namespace orvane::toon
