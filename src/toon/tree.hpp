// The reader's document tree: a parsed document and read-only handles onto its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toon/document.hpp"
#include "toon/text_arena.hpp"

namespace orvane::toon {

// One value of the tree, 16 bytes: a number, a text (pointing into the source or the arena), or a container
// (a range of the document's members, items or table cells).
struct Node {
  // Taken: a table whose rows went to a TableObserver instead of the tree; first is the observer's token.
  enum class Kind : std::uint8_t { Null, False, True, Number, Text, List, Object, Table, Taken };
  static constexpr int kKindShift = 56;
  static constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << kKindShift) - 1;

  union {
    double number;
    const char* data;
    std::uint64_t first;  // List and Object: first index; Table: index of its table
  };
  std::uint64_t sizeAndKind = 0;  // low 56 bits: text length or element count; top 8: kind

  static Node make(Kind kind, std::uint64_t size = 0) {
    Node n;
    n.first = 0;
    n.sizeAndKind = size | static_cast<std::uint64_t>(kind) << kKindShift;
    return n;
  }
  static Node ofNumber(double v) {
    Node n = make(Kind::Number);
    n.number = v;
    return n;
  }
  static Node ofText(std::string_view text) {
    Node n = make(Kind::Text, text.size());
    n.data = text.data();
    return n;
  }
  static Node ofRange(Kind kind, std::uint64_t firstIndex, std::uint64_t count) {
    Node n = make(kind, count);
    n.first = firstIndex;
    return n;
  }
  [[nodiscard]] Kind kind() const { return static_cast<Kind>(sizeAndKind >> kKindShift); }
  [[nodiscard]] std::uint64_t size() const { return sizeAndKind & kSizeMask; }
  [[nodiscard]] std::string_view text() const { return {data, static_cast<std::size_t>(size())}; }
};

struct Member {
  std::string_view key;
  Node value;
};

// A table: rows of primitive cells under one field list; each row reads as an object.
struct Table {
  std::uint64_t firstField;
  std::uint64_t fieldCount;
  std::uint64_t firstCell;
  std::uint64_t rowCount;
};

class Document;

// A read-only handle onto one value of a Document; valid while the Document and its source text live.
class NodeRef {
 public:
  enum class Kind { Null, Boolean, Number, Text, List, Object };

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool boolean() const { return node_.kind() == Node::Kind::True; }
  [[nodiscard]] double number() const { return node_.number; }
  [[nodiscard]] std::string_view text() const { return node_.text(); }
  // Items of a list, or members of an object (a key named twice counts twice).
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] NodeRef item(std::size_t index) const;
  [[nodiscard]] std::string_view memberKey(std::size_t index) const;
  [[nodiscard]] NodeRef memberValue(std::size_t index) const;
  // The value under key in an object; of a key named twice, the later one.
  [[nodiscard]] std::optional<NodeRef> find(std::string_view key) const;
  // For a table whose rows a TableObserver took: the token its endTable returned. Such a list has a size
  // but no items.
  [[nodiscard]] std::optional<std::uint64_t> takenRows() const;

  // A handle onto a primitive value on its own (a text keeps pointing where the node points).
  [[nodiscard]] static NodeRef ofPrimitive(Node node) { return {nullptr, node, kNoRow}; }

 private:
  friend class Document;
  NodeRef(const Document* doc, Node node, std::uint64_t row) : doc_(doc), node_(node), row_(row) {}
  [[nodiscard]] bool isRow() const { return node_.kind() == Node::Kind::Table && row_ != kNoRow; }
  static constexpr std::uint64_t kNoRow = ~std::uint64_t{0};

  const Document* doc_;
  Node node_;
  std::uint64_t row_;  // for a table: the row this object stands for, or kNoRow for the table's list
};

// The name a kind goes by in messages: text, number, boolean, list, object, null.
[[nodiscard]] std::string_view kindName(NodeRef::Kind kind);

// A parsed document. It points into the text it was parsed from, which must outlive it.
class Document {
 public:
  [[nodiscard]] NodeRef root() const { return {this, root_, NodeRef::kNoRow}; }

 private:
  friend class NodeRef;
  friend class Parser;
  Node root_ = Node::ofRange(Node::Kind::Object, 0, 0);
  std::vector<Member> members_;
  std::vector<Node> items_;  // list items and table cells
  std::vector<std::string_view> fields_;
  std::vector<Table> tables_;
  std::unique_ptr<TextArena> arena_ = std::make_unique<TextArena>();
};

}  // namespace orvane::toon
