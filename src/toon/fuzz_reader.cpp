// Fuzz target: the reader on arbitrary text must fail cleanly or build a tree that can be walked whole,
// and mapping the text into records must fail cleanly or fill them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "toon/record_codec.hpp"

namespace {

// A record of every member kind the codec takes, under keys that documents often hold.
struct Row {
  std::int64_t Id = 0;
  std::string Name;
  std::string Path;

  static constexpr auto fields = std::tuple{orvane::toon::field("id", &Row::Id), orvane::toon::field("name", &Row::Name),
                                            orvane::toon::field("path", &Row::Path)};
};

struct Rows {
  std::vector<Row> Items;

  static constexpr auto fields = std::tuple{orvane::toon::field("rows", &Rows::Items)};
};

// Visits every value without recursion; returns how many.
std::size_t walk(orvane::toon::NodeRef root) {
  std::vector<orvane::toon::NodeRef> pending{root};
  std::size_t seen = 0;
  while (!pending.empty()) {
    const orvane::toon::NodeRef node = pending.back();
    pending.pop_back();
    ++seen;
    switch (node.kind()) {
      case orvane::toon::NodeRef::Kind::List:
        for (std::size_t i = 0; i < node.size(); ++i) pending.push_back(node.item(i));
        break;
      case orvane::toon::NodeRef::Kind::Object:
        for (std::size_t i = 0; i < node.size(); ++i) {
          seen += node.memberKey(i).size() == 0;
          pending.push_back(node.memberValue(i));
        }
        break;
      case orvane::toon::NodeRef::Kind::Text: seen += node.text().size() == 0; break;
      case orvane::toon::NodeRef::Kind::Null:
      case orvane::toon::NodeRef::Kind::Boolean:
      case orvane::toon::NodeRef::Kind::Number: break;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = orvane::toon::parseDocument(text)) {
    volatile std::size_t seen = walk(doc->root());
    (void)seen;
  } else if (doc.error().message().rfind("line ", 0) != 0) {
    __builtin_trap();  // every parse failure names its line
  }
  Rows rows;
  (void)orvane::toon::decodeRecords(text, rows);
  return 0;
}
