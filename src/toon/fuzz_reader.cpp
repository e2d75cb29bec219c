// Fuzz target: the reader on arbitrary text must fail cleanly or build a tree that can be walked whole.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "toon/document.hpp"
#include "toon/structure.hpp"

namespace {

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
  orvane::toon::MessagesPayload messages;
  (void)orvane::toon::decodeDocument(text, messages);
  orvane::toon::ViewsPayload views;
  (void)orvane::toon::decodeDocument(text, views);
  return 0;
}
