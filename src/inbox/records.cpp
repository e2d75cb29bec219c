// The inbox's two documents: the record codec's templates made for their records, here only.
#include "inbox/records.hpp"

#include "toon/record_codec.hpp"

namespace orvane::inbox {

// Passes each payload to the record templates, so that callers can read and write these documents
// through plain functions. Encoding uses the same options, kDataFileOptions, for every document.
toon::Result<std::string> encodeStates(const StatePayload& root) {
  return toon::encodeRecords(root, toon::kDataFileOptions);
}

toon::Result<bool> decodeStates(std::string_view text, StatePayload& target) {
  return toon::decodeRecordList(text, target);
}

toon::Result<std::string> encodeSpam(const SpamPayload& root) {
  return toon::encodeRecords(root, toon::kDataFileOptions);
}

toon::Result<bool> decodeSpam(std::string_view text, SpamPayload& target) {
  return toon::decodeRecordList(text, target);
}

toon::Result<std::string> encodeSessions(const SessionPayload& root) {
  return toon::encodeRecords(root, toon::kDataFileOptions);
}

// The answer has two layers: OwnerSessions::load() takes an error as text that could not be
// decoded, and a false value as text that is not a sessions document.
toon::Result<bool> decodeSessions(std::string_view text, SessionPayload& target) {
  return toon::decodeRecordList(text, target);
}

}  // namespace orvane::inbox
