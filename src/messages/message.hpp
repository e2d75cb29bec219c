// The contact message and its field table: the one list of a message's keys, used by the messages
// document (message_document.hpp), the JSON body and the checks.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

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

}  // namespace orvane::messages
