// The contact message, its field table (the one list of a message's keys, used by the document, the
// JSON body and the checks), and the messages document written and read whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "toon/document.hpp"
#include "toon/records.hpp"

namespace orvane::messages {

// A stored contact message.
//
// Its row stays below the reader's line bound (toon::kMaxLineBytes): a contact body is at most 1 MiB,
// and the longest row grows from the body's bytes at most threefold: an invalid UTF-8 byte, one byte
// in the body, is stored as U+FFFD, three bytes; every escape the writer adds (\" \\ \n \r \t) stood
// in the JSON body as two bytes already. With the ID, the time stamp, quotes, delimiters and
// indentation (under 100 bytes), a message row stays under 3 MiB + 100 bytes.
struct ContactMessage {
  std::int64_t ID = 0;
  std::string Name;
  std::string Email;
  std::string Subject;
  std::string Message;
  std::string CreatedAt;

  static constexpr auto fields = std::tuple{
      toon::field("id", &ContactMessage::ID),           toon::field("name", &ContactMessage::Name),
      toon::field("email", &ContactMessage::Email),     toon::field("subject", &ContactMessage::Subject),
      toon::field("message", &ContactMessage::Message), toon::field("created_at", &ContactMessage::CreatedAt),
  };
  friend bool operator==(const ContactMessage&, const ContactMessage&) = default;
};

// Root of the messages file.
struct MessagesPayload {
  std::vector<ContactMessage> Messages;

  static constexpr auto fields = std::tuple{toon::field("messages", &MessagesPayload::Messages)};
  friend bool operator==(const MessagesPayload&, const MessagesPayload&) = default;
};

// The whole document text, or the first failure ("toon: unsupported control character U+%04X in
// string"); nothing partial is ever returned.
[[nodiscard]] toon::Result<std::string> encodeDocument(const MessagesPayload& root,
                                                       const toon::EncodeOptions& options = {});

// Parses the whole text, then fills target; on a parse failure target is untouched, and the list is
// replaced only when every message mapped. The error text is exactly the reader's message.
[[nodiscard]] toon::Result<void> decodeDocument(std::string_view text, MessagesPayload& target);

// The same, also telling whether the document's root object holds "messages" at all (possibly empty):
// a document of another kind decodes without error and fills nothing.
[[nodiscard]] toon::Result<bool> decodeListDocument(std::string_view text, MessagesPayload& target);

}  // namespace orvane::messages
