// The messages document: the record codec's templates made for the contact message, here only.
#include "messages/message_document.hpp"

#include "toon/record_codec.hpp"

namespace orvane::messages {

toon::Result<std::string> encodeDocument(const MessagesPayload& root, const toon::EncodeOptions& options) {
  return toon::encodeRecords(root, options);
}

toon::Result<void> decodeDocument(std::string_view text, MessagesPayload& target) {
  return toon::decodeRecords(text, target);
}

toon::Result<bool> decodeListDocument(std::string_view text, MessagesPayload& target) {
  return toon::decodeRecordList(text, target);
}

}  // namespace orvane::messages
