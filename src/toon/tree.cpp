// Handles onto the parsed tree; a table reads as a list of objects, one per row.
#include "toon/tree.hpp"

#include <cassert>

namespace orvane::toon {

// Resolves a handle, made of document, node and row, against the flat vectors of its Document. A
// container node holds a start index or a table index, and the calls add an offset to it. A Table
// node reads in two ways: with kNoRow it is the list of its rows, and with a row number it is one
// object. item() makes the second kind from the first by copying the node and setting the row;
// memberKey() and memberValue() then go through tables_ to the shared field names and the cells.
NodeRef::Kind NodeRef::kind() const {
  switch (node_.kind()) {
    case Node::Kind::Null: return Kind::Null;
    case Node::Kind::False:
    case Node::Kind::True: return Kind::Boolean;
    case Node::Kind::Number: return Kind::Number;
    case Node::Kind::Text: return Kind::Text;
    case Node::Kind::List: return Kind::List;
    case Node::Kind::Object: return Kind::Object;
    case Node::Kind::Table: return isRow() ? Kind::Object : Kind::List;
    // A taken table still reports itself as a list with a size, but item() asserts against it, so
    // check takenRows() before walking a list's items.
    case Node::Kind::Taken: return Kind::List;
  }
  return Kind::Null;
}

std::size_t NodeRef::size() const {
  if (node_.kind() == Node::Kind::Table) {
    const Table& t = doc_->tables_[node_.first];
    return static_cast<std::size_t>(isRow() ? t.fieldCount : t.rowCount);
  }
  if (node_.kind() == Node::Kind::List || node_.kind() == Node::Kind::Object || node_.kind() == Node::Kind::Taken) {
    return static_cast<std::size_t>(node_.size());
  }
  return 0;
}

std::optional<std::uint64_t> NodeRef::takenRows() const {
  if (node_.kind() != Node::Kind::Taken) return std::nullopt;
  return node_.first;
}

NodeRef NodeRef::item(std::size_t index) const {
  assert(kind() == Kind::List && index < size() && node_.kind() != Node::Kind::Taken);
  if (node_.kind() == Node::Kind::Table) return {doc_, node_, index};
  return {doc_, doc_->items_[node_.first + index], kNoRow};
}

std::string_view NodeRef::memberKey(std::size_t index) const {
  assert(kind() == Kind::Object && index < size());
  if (isRow()) return doc_->fields_[doc_->tables_[node_.first].firstField + index];
  return doc_->members_[node_.first + index].key;
}

NodeRef NodeRef::memberValue(std::size_t index) const {
  assert(kind() == Kind::Object && index < size());
  if (isRow()) {
    const Table& t = doc_->tables_[node_.first];
    // Cells lie row after row: with firstCell 10, three fields, row 2 and index 1, the cell is
    // items_[10 + 2 * 3 + 1], which is items_[17].
    return {doc_, doc_->items_[t.firstCell + row_ * t.fieldCount + index], kNoRow};
  }
  return {doc_, doc_->members_[node_.first + index].value, kNoRow};
}

std::optional<NodeRef> NodeRef::find(std::string_view key) const {
  if (kind() != Kind::Object) return std::nullopt;
  // Walking down from the end lets the later of two equal keys win. The test comes before the
  // decrement, so the unsigned index stops at 0 and an empty object skips the loop.
  for (std::size_t i = size(); i-- > 0;) {
    if (memberKey(i) == key) return memberValue(i);
  }
  return std::nullopt;
}

std::string_view kindName(NodeRef::Kind kind) {
  switch (kind) {
    case NodeRef::Kind::Null: return "null";
    case NodeRef::Kind::Boolean: return "boolean";
    case NodeRef::Kind::Number: return "number";
    case NodeRef::Kind::Text: return "text";
    case NodeRef::Kind::List: return "list";
    case NodeRef::Kind::Object: return "object";
  }
  return "null";
}

}  // namespace orvane::toon
