// Writing the data files' records and reading them back: the record writer over each record's field
// table, and decodeDocument over the three reading layers.
#include "toon/document.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

#include "toon/huge_pages.hpp"
#include "toon/mapping.hpp"
#include "toon/tree.hpp"
#include "toon/writer.hpp"

namespace orvane::toon {
namespace {

std::size_t valueSize(const std::string& s) { return s.size(); }
std::size_t valueSize(std::int64_t) { return 20; }

inline Primitive primitiveOf(const std::string& s, IntegerText&) { return {Primitive::Kind::Text, s}; }
inline Primitive primitiveOf(std::string_view s, IntegerText&) { return {Primitive::Kind::Text, s}; }
inline Primitive primitiveOf(std::int64_t i, IntegerText& buffer) { return integerPrimitive(i, buffer); }

// One table row: the record's values in field order, as primitives in array context.
template <class Record>
Result<void> appendRow(std::string& out, const Record& record, const EncodeOptions& options) {
  Result<void> result;
  std::apply(
      [&](const auto&... field) {
        bool first = true;
        IntegerText buffer;
        (void)((result = [&]() -> Result<void> {
                  if (!first) out.push_back(options.arrayDelimiter);
                  first = false;
                  return appendPrimitive(out, primitiveOf(record.*field.member, buffer), options.arrayDelimiter);
                }(),
                result.has_value()) &&
               ...);
      },
      Record::fields);
  return result;
}

// The header of a list of records: with the field list when it has items, inline and empty otherwise.
template <class Record>
void appendListHeader(std::string& out, std::string_view key, std::size_t count, const EncodeOptions& options) {
  static constexpr auto kKeys = fieldKeys<Record>();
  const std::span<const std::string_view> fields = count == 0 ? std::span<const std::string_view>() : kKeys;
  const auto r = appendHeader(out, key, count, fields, options);
  assert(r && "record keys are plain identifiers");
  (void)r;
}

// A root record holds one list of records, written as a table under its key.
template <class Root>
Result<std::string> encodeRoot(const Root& root, const EncodeOptions& options) {
  static_assert(std::tuple_size_v<decltype(Root::fields)> == 1, "a root record holds exactly one list");
  if (auto r = checkOptions(options); !r) return r.error();
  const auto& field = std::get<0>(Root::fields);
  const auto& list = root.*field.member;
  using Record = typename std::decay_t<decltype(list)>::value_type;

  // Room for the usual case: every value quoted, plus its delimiter and the row's indentation.
  std::size_t estimate = 256;
  for (const Record& record : list) {
    estimate += static_cast<std::size_t>(options.indent) + 1;
    std::apply([&](const auto&... f) { ((estimate += valueSize(record.*f.member) + 3), ...); }, Record::fields);
  }
  std::string out;
  out.reserve(estimate);
  adviseHugePages(out.data(), out.capacity());
  appendListHeader<Record>(out, field.key, list.size(), options);
  for (const Record& record : list) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(options.indent), ' ');
    if (auto r = appendRow(out, record, options); !r) return r.error();
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace

Result<std::string> encodeDocument(const MessagesPayload& root, const EncodeOptions& options) {
  return encodeRoot(root, options);
}

Result<std::string> encodeDocument(const ViewsPayload& root, const EncodeOptions& options) {
  return encodeRoot(root, options);
}

std::string viewsHeader(std::size_t count, const EncodeOptions& options) {
  std::string out;
  appendListHeader<ViewEntry>(out, std::get<0>(ViewsPayload::fields).key, count, options);
  return out;
}

Result<std::string> encodeViewRow(const ViewEntry& row, const EncodeOptions& options) {
  if (auto r = checkOptions(options); !r) return r.error();
  std::string out;
  if (auto r = appendRow(out, row, options); !r) return r.error();
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

namespace {

Result<void> withoutPresence(Result<bool> decoded) {
  if (!decoded) return decoded.error();
  return {};
}

}  // namespace

Result<void> appendViewRow(std::string& out, const ViewFields& row, const EncodeOptions& options) {
  const std::size_t before = out.size();
  auto r = appendRow(out, row, options);
  if (!r) out.resize(before);
  return r;
}

Result<void> decodeDocument(std::string_view text, MessagesPayload& target) {
  return withoutPresence(decodeInto(text, target));
}
Result<void> decodeDocument(std::string_view text, ViewsPayload& target) {
  return withoutPresence(decodeInto(text, target));
}

Result<bool> decodeListDocument(std::string_view text, MessagesPayload& target) { return decodeInto(text, target); }
Result<bool> decodeListDocument(std::string_view text, ViewsPayload& target) { return decodeInto(text, target); }

}  // namespace orvane::toon
