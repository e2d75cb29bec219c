// The page-view document: the record codec's templates made for the page-view records, here only.
#include "views/view_record.hpp"

#include "toon/record_codec.hpp"

namespace orvane::views {

toon::Result<std::string> encodeDocument(const ViewsPayload& root, const toon::EncodeOptions& options) {
  return toon::encodeRecords(root, options);
}

// The count goes into the header before any row exists, so the caller must append exactly that
// many rows. The list key and the column names come from the record types' own tables, as they do
// for encodeDocument. A count of 0 gives a complete document.
std::string viewsHeader(std::size_t count, const toon::EncodeOptions& options) {
  std::string out;
  toon::appendTableHeader<ViewEntry>(out, toon::rootListKey<ViewsPayload>(), count, options);
  return out;
}

toon::Result<void> appendViewRow(std::string& out, const ViewFields& row, const toon::EncodeOptions& options) {
  return toon::appendTableRow(out, row, options);
}

toon::Result<void> decodeDocument(std::string_view text, ViewsPayload& target) {
  return toon::decodeRecords(text, target);
}

toon::Result<bool> decodeListDocument(std::string_view text, ViewsPayload& target) {
  return toon::decodeRecordList(text, target);
}

}  // namespace orvane::views
