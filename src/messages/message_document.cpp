// The messages document: the record codec's templates made for the contact message, here only.
#include "messages/message_document.hpp"

#include "toon/record_codec.hpp"

namespace orvane::messages {

toon::Result<std::string> encodeDocument(const MessagesPayload& root, const toon::EncodeOptions& options) {
  return toon::encodeRecords(root, options);
}

// The key comes from the field table of MessagesPayload, the same table the whole-document writer
// walks, so the two spell it alike. The count is part of the text, so the header must be written
// again whenever rows are added.
std::string messagesHeader(std::size_t count, const toon::EncodeOptions& options) {
  std::string out;
  toon::appendTableHeader<ContactMessage>(out, toon::rootListKey<MessagesPayload>(), count, options);
  return out;
}

// Adds the row text alone; the caller puts the line feed and indentation in front.
toon::Result<void> appendMessageRow(std::string& out, const ContactMessage& message, const toon::EncodeOptions& options) {
  return toon::appendTableRow(out, message, options);
}

toon::Result<void> decodeDocument(std::string_view text, MessagesPayload& target) {
  return toon::decodeRecords(text, target);
}

toon::Result<bool> decodeListDocument(std::string_view text, MessagesPayload& target) {
  return toon::decodeRecordList(text, target);
}

}  // namespace orvane::messages
