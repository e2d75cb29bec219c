// The reader's second layer: a document's structure read into its tree, optionally handing the rows of
// the tables under the root object to an observer as they are read.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "toon/document.hpp"
#include "toon/tree.hpp"

namespace orvane::toon {

// Takes the rows of tables that stand directly under a key of the root object as they are read, so a
// caller can turn them into its own records without the tree holding every cell. The rows it receives
// have passed every check; whether the document as a whole parses is known only when parsing ends.
class TableObserver {
 public:
  virtual ~TableObserver() = default;
  // At a table's header: whether to take its rows. rowsAhead bounds how many rows can follow.
  virtual bool wantsTable(std::string_view key, std::span<const std::string_view> fields,
                          std::uint64_t rowsAhead) = 0;
  // One row's cells, in field order; text cells point into the source or the document's arena.
  virtual void row(std::span<const Node> cells) = 0;
  // The table ended with the declared number of rows; returns the token the tree keeps for it.
  virtual std::uint64_t endTable() = 0;
};

// Parses a whole text into its tree, or the first line error ("line %d: %s").
[[nodiscard]] Result<Document> parseDocument(std::string_view text);
// The same, handing the rows of the tables directly under the root object that observer wants to it.
[[nodiscard]] Result<Document> parseDocument(std::string_view text, TableObserver& observer);

}  // namespace orvane::toon
