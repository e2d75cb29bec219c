// The page-view record, its field table, and the page-view document written and read whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "toon/document.hpp"
#include "toon/records.hpp"

namespace orvane::views {

// One recorded page view. Its texts come from a request's header block of at most 64 KiB, so its row
// stays far below the reader's line bound (toon::kMaxLineBytes).
struct ViewEntry {
  std::string Path;
  std::string IP;
  std::string UserAgent;
  std::string Timestamp;

  static constexpr auto fields = std::tuple{
      toon::field("path", &ViewEntry::Path),
      toon::field("ip", &ViewEntry::IP),
      toon::field("user_agent", &ViewEntry::UserAgent),
      toon::field("timestamp", &ViewEntry::Timestamp),
  };
  friend bool operator==(const ViewEntry&, const ViewEntry&) = default;
};

// A page view's four texts without owning them: a row as it is read, or one about to be written. Its
// keys are ViewEntry's.
struct ViewFields {
  std::string_view Path;
  std::string_view IP;
  std::string_view UserAgent;
  std::string_view Timestamp;

  static constexpr auto fields = std::tuple{
      toon::field(std::get<0>(ViewEntry::fields).key, &ViewFields::Path),
      toon::field(std::get<1>(ViewEntry::fields).key, &ViewFields::IP),
      toon::field(std::get<2>(ViewEntry::fields).key, &ViewFields::UserAgent),
      toon::field(std::get<3>(ViewEntry::fields).key, &ViewFields::Timestamp),
  };
};

// Root of the page-view file.
struct ViewsPayload {
  std::vector<ViewEntry> Views;

  static constexpr auto fields = std::tuple{toon::field("views", &ViewsPayload::Views)};
  friend bool operator==(const ViewsPayload&, const ViewsPayload&) = default;
};

// The whole document text, or the first failure ("toon: unsupported control character U+%04X in
// string"); nothing partial is ever returned.
[[nodiscard]] toon::Result<std::string> encodeDocument(const ViewsPayload& root, const toon::EncodeOptions& options = {});

// Pieces of the document, for a caller that keeps each row's text once made. For N >= 1 views the
// document is exactly viewsHeader(N) followed, for each view, by "\n", the indentation and the view's
// row text; encodeDocument builds its text by the same rules.
[[nodiscard]] std::string viewsHeader(std::size_t count, const toon::EncodeOptions& options);
// A view's row text appended to out; on failure out is as it was. options must be valid.
[[nodiscard]] toon::Result<void> appendViewRow(std::string& out, const ViewFields& row,
                                               const toon::EncodeOptions& options);

// Parses the whole text, then fills target; on a parse failure target is untouched, and the list is
// replaced only when every view mapped. The error text is exactly the reader's message.
[[nodiscard]] toon::Result<void> decodeDocument(std::string_view text, ViewsPayload& target);

// The same, also telling whether the document's root object holds "views" at all (possibly empty): a
// document of another kind decodes without error and fills nothing.
[[nodiscard]] toon::Result<bool> decodeListDocument(std::string_view text, ViewsPayload& target);

}  // namespace orvane::views
