// Field tables: a record declares its document keys once, each with the member that holds it, and the
// record codec (record_codec.hpp) writes and reads it by that table.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

namespace orvane::toon {

// One column of a record: its document key (also its JSON key) and the member that holds it.
template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// The record's keys in field order.
template <class Record>
constexpr auto fieldKeys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Record::fields);
}

// The key of a root record's one list.
template <class Root>
constexpr std::string_view rootListKey() {
  static_assert(std::tuple_size_v<decltype(Root::fields)> == 1, "a root record holds exactly one list");
  return std::get<0>(Root::fields).key;
}

}  // namespace orvane::toon
