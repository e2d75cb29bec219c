// Mapping the parsed tree into records, driven by each record's field table.
#include "toon/mapping.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <optional>
#include <span>
#include <vector>

#include "toon/huge_pages.hpp"
#include "toon/structure.hpp"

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
  assert(!node.takenRows() && "only the root's list is taken, and decodeRoot handles it");
  std::vector<Item> items(node.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto r = mapInto(node.item(i), items[i]); !r) return wrap("index " + std::to_string(i), r.error());
  }
  target = std::move(items);
  return {};
}

// Maps one field of a record from the object that holds it; absent keys leave the field as it was.
template <class Record, class Field>
Result<void> mapField(NodeRef object, Record& target, const Field& field) {
  const auto value = object.find(field.key);
  if (!value) return {};
  if (auto r = mapInto(*value, target.*field.member); !r) return wrap(field.key, r.error());
  return {};
}

template <class Record>
Result<void> mapInto(NodeRef node, Record& target) {
  if (node.kind() != NodeRef::Kind::Object) return Error("toon: expected object for struct, got " + kindOf(node));
  Result<void> result;
  // fields in declared order; the first failure ends the walk
  std::apply([&](const auto&... field) { (void)(((result = mapField(node, target, field)).has_value()) && ...); },
             Record::fields);
  return result;
}

// Takes the rows of the root's list table as the parser reads them and maps each into a record at once,
// by the same rules and with the same messages as mapping them from the tree; the first failing row's
// error is kept for when the mapping reaches the list.
template <class Item>
class ListTaker final : public TableObserver {
 public:
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Item::fields)>;

  explicit ListTaker(std::string_view key) : key_(key) {}

  bool wantsTable(std::string_view key, std::span<const std::string_view> fields, std::uint64_t rowsAhead) override {
    if (key != key_) return false;
    Taken& taken = lists_.emplace_back();
    // For each of the record's fields, the column that fills it: the last one named by its key.
    std::size_t f = 0;
    std::apply(
        [&](const auto&... field) {
          ((taken.columnOf[f++] = [&] {
             int column = -1;
             for (std::size_t c = 0; c < fields.size(); ++c) {
               if (fields[c] == field.key) column = static_cast<int>(c);
             }
             return column;
           }()),
           ...);
        },
        Item::fields);
    taken.items.reserve(static_cast<std::size_t>(rowsAhead));
    adviseHugePages(taken.items.data(), taken.items.capacity() * sizeof(Item));
    return true;
  }

  void row(std::span<const Node> cells) override {
    Taken& taken = lists_.back();
    if (taken.error) return;
    Item& item = taken.items.emplace_back();
    Result<void> result;
    std::size_t f = 0;
    std::apply(
        [&](const auto&... field) {
          (void)(((result = [&]() -> Result<void> {
                    const int column = taken.columnOf[f++];
                    if (column < 0) return {};
                    const NodeRef value = NodeRef::ofPrimitive(cells[static_cast<std::size_t>(column)]);
                    if (auto r = mapInto(value, item.*field.member); !r) return wrap(field.key, r.error());
                    return {};
                  }())
                      .has_value()) &&
                 ...);
        },
        Item::fields);
    if (!result) {
      taken.error = wrap("index " + std::to_string(taken.items.size() - 1), result.error());
      taken.items = {};
    }
  }

  std::uint64_t endTable() override { return lists_.size() - 1; }

  // The list mapped from the table with this token, or its first failure.
  Result<void> moveInto(std::uint64_t token, std::vector<Item>& target) {
    Taken& taken = lists_[token];
    if (taken.error) return *taken.error;
    target = std::move(taken.items);
    return {};
  }

 private:
  struct Taken {
    std::vector<Item> items;
    std::optional<Error> error;
    std::array<int, kFieldCount> columnOf{};
  };
  std::string_view key_;
  std::vector<Taken> lists_;
};

// Parses text and maps it into a root record, whose one field is a list of records: that list's table is
// taken row by row while parsing, every other value is mapped from the tree.
template <class Root>
Result<bool> decodeRoot(std::string_view text, Root& target) {
  static_assert(std::tuple_size_v<decltype(Root::fields)> == 1, "a root record holds exactly one list");
  const auto& field = std::get<0>(Root::fields);
  using Item = typename std::decay_t<decltype(target.*field.member)>::value_type;
  ListTaker<Item> taker(field.key);
  auto doc = parseDocument(text, taker);
  if (!doc) return doc.error();
  const NodeRef root = doc->root();
  if (root.kind() != NodeRef::Kind::Object) return Error("toon: expected object for struct, got " + kindOf(root));
  const auto value = root.find(field.key);
  if (!value) return false;
  if (const auto token = value->takenRows()) {
    if (auto r = taker.moveInto(*token, target.*field.member); !r) return wrap(field.key, r.error());
    return true;
  }
  if (auto r = mapInto(*value, target.*field.member); !r) return wrap(field.key, r.error());
  return true;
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

Result<bool> decodeInto(std::string_view text, MessagesPayload& target) { return decodeRoot(text, target); }
Result<bool> decodeInto(std::string_view text, ViewsPayload& target) { return decodeRoot(text, target); }

Value toValue(const MessagesPayload& root) { return recordValue(root); }
Value toValue(const ViewsPayload& root) { return recordValue(root); }

}  // namespace orvane::toon
