// Writing records as TOON document text and reading them back, by their field tables (records.hpp).
//
// A root record holds exactly one field, a list of records, written as a table under its key; each
// record's members are texts (std::string, or std::string_view for rows only written) or 64-bit
// integers. These templates are for the .cpp file that gives a record's document functions to the
// rest of the program: a module's header declares plain functions, and only its .cpp includes this
// header, so the template code is compiled once for each record rather than in every includer.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "toon/document.hpp"
#include "toon/huge_pages.hpp"
#include "toon/mapping.hpp"
#include "toon/records.hpp"
#include "toon/structure.hpp"
#include "toon/tree.hpp"
#include "toon/value.hpp"
#include "toon/writer.hpp"

namespace orvane::toon {

namespace detail {

inline std::size_t valueSize(const std::string& s) { return s.size(); }
inline std::size_t valueSize(std::int64_t) { return 20; }

inline Primitive primitiveOf(const std::string& s, IntegerText&) { return {Primitive::Kind::Text, s}; }
inline Primitive primitiveOf(std::string_view s, IntegerText&) { return {Primitive::Kind::Text, s}; }
inline Primitive primitiveOf(std::int64_t i, IntegerText& buffer) { return integerPrimitive(i, buffer); }

inline Result<void> mapInto(NodeRef node, std::string& target) {
  if (node.kind() != NodeRef::Kind::Text) return cannotAssignError(node, "string");
  target.assign(node.text());
  return {};
}

inline Result<void> mapInto(NodeRef node, std::int64_t& target) { return mapInteger(node, target); }

template <class Record>
Result<void> mapInto(NodeRef node, Record& target);

template <class Item>
Result<void> mapInto(NodeRef node, std::vector<Item>& target) {
  if (node.kind() != NodeRef::Kind::List) return expectedError("array for slice", node);
  assert(!node.takenRows() && "only the root's list is taken, and decodeRecordList handles it");
  std::vector<Item> items(node.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto r = mapInto(node.item(i), items[i]); !r) return wrapError("index " + std::to_string(i), r.error());
  }
  target = std::move(items);
  return {};
}

// Maps one field of a record from the object that holds it; absent keys leave the field as it was.
template <class Record, class Field>
Result<void> mapField(NodeRef object, Record& target, const Field& field) {
  const auto value = object.find(field.key);
  if (!value) return {};
  if (auto r = mapInto(*value, target.*field.member); !r) return wrapError(field.key, r.error());
  return {};
}

template <class Record>
Result<void> mapInto(NodeRef node, Record& target) {
  if (node.kind() != NodeRef::Kind::Object) return expectedError("object for struct", node);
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
                    if (auto r = mapInto(value, item.*field.member); !r) return wrapError(field.key, r.error());
                    return {};
                  }())
                      .has_value()) &&
                 ...);
        },
        Item::fields);
    if (!result) {
      taken.error = wrapError("index " + std::to_string(taken.items.size() - 1), result.error());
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

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

inline Value memberValue(const std::string& s) { return Value::text(s); }
inline Value memberValue(std::int64_t i) { return Value::integer(i); }

}  // namespace detail

// The header line of a table of records under key: with the field list when it has rows, inline and
// empty otherwise ("key[#0]:" with the length marker). The keys must be plain identifiers.
template <class Record>
void appendTableHeader(std::string& out, std::string_view key, std::size_t count, const EncodeOptions& options) {
  static constexpr auto kKeys = fieldKeys<Record>();
  const std::span<const std::string_view> fields = count == 0 ? std::span<const std::string_view>() : kKeys;
  const auto r = appendHeader(out, key, count, fields, options);
  assert(r && "record keys are plain identifiers");
  (void)r;
}

// One table row, without its indentation: the record's values in field order, as primitives in array
// context. On failure out is as it was. options must be valid (checkOptions).
template <class Record>
Result<void> appendTableRow(std::string& out, const Record& record, const EncodeOptions& options) {
  const std::size_t before = out.size();
  Result<void> result;
  std::apply(
      [&](const auto&... field) {
        bool first = true;
        IntegerText buffer;
        (void)((result = [&]() -> Result<void> {
                  if (!first) out.push_back(options.arrayDelimiter);
                  first = false;
                  return appendPrimitive(out, detail::primitiveOf(record.*field.member, buffer),
                                         options.arrayDelimiter);
                }(),
                result.has_value()) &&
               ...);
      },
      Record::fields);
  if (!result) out.resize(before);
  return result;
}

// The whole document text of a root record, or the first failure ("toon: unsupported control
// character U+%04X in string"); nothing partial is ever returned. For N >= 1 records the text is
// exactly the table's header followed, for each record, by "\n", the indentation and its row.
template <class Root>
Result<std::string> encodeRecords(const Root& root, const EncodeOptions& options) {
  if (auto r = checkOptions(options); !r) return r.error();
  const auto& field = std::get<0>(Root::fields);
  const auto& list = root.*field.member;
  using Record = typename std::decay_t<decltype(list)>::value_type;

  // Room for the usual case: every value quoted, plus its delimiter and the row's indentation.
  std::size_t estimate = 256;
  for (const Record& record : list) {
    estimate += static_cast<std::size_t>(options.indent) + 1;
    std::apply([&](const auto&... f) { ((estimate += detail::valueSize(record.*f.member) + 3), ...); },
               Record::fields);
  }
  std::string out;
  out.reserve(estimate);
  adviseHugePages(out.data(), out.capacity());
  appendTableHeader<Record>(out, rootListKey<Root>(), list.size(), options);
  for (const Record& record : list) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(options.indent), ' ');
    if (auto r = appendTableRow(out, record, options); !r) return r.error();
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Parses the whole text, then fills target; on a parse failure target is untouched, and the list is
// replaced only when every element mapped. The error text is exactly the reader's message. Gives
// whether the document's root object holds the list's key at all (possibly empty): a document of
// another kind decodes without error and fills nothing. The list's table is taken row by row while
// parsing; every other value is mapped from the tree.
template <class Root>
Result<bool> decodeRecordList(std::string_view text, Root& target) {
  const auto& field = std::get<0>(Root::fields);
  using Item = typename std::decay_t<decltype(target.*field.member)>::value_type;
  detail::ListTaker<Item> taker(rootListKey<Root>());
  auto doc = parseDocument(text, taker);
  if (!doc) return doc.error();
  const NodeRef root = doc->root();
  if (root.kind() != NodeRef::Kind::Object) return expectedError("object for struct", root);
  const auto value = root.find(field.key);
  if (!value) return false;
  if (const auto token = value->takenRows()) {
    if (auto r = taker.moveInto(*token, target.*field.member); !r) return wrapError(field.key, r.error());
    return true;
  }
  if (auto r = detail::mapInto(*value, target.*field.member); !r) return wrapError(field.key, r.error());
  return true;
}

// The same, without telling whether the list was there.
template <class Root>
Result<void> decodeRecords(std::string_view text, Root& target) {
  auto decoded = decodeRecordList(text, target);
  if (!decoded) return decoded.error();
  return {};
}

// A record as the general writer's value tree, for checking the record writer against it.
template <class Record>
Value recordValue(const Record& record) {
  Value::Object members;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& m = record.*f.member;
          if constexpr (detail::IsList<std::decay_t<decltype(m)>>::value) {
            Value::Array items;
            for (const auto& item : m) items.push_back(recordValue(item));
            members.emplace_back(std::string(f.key), Value(std::move(items)));
          } else {
            members.emplace_back(std::string(f.key), detail::memberValue(m));
          }
        };
        (one(field), ...);
      },
      Record::fields);
  return Value(std::move(members));
}

}  // namespace orvane::toon
