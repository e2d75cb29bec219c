// What the inbox keeps beside the messages file: the state of each message that is not new (read,
// archived, in spam), the largest ID ever given, and the messages kept apart as spam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "messages/message.hpp"
#include "toon/document.hpp"
#include "toon/records.hpp"

namespace orvane::inbox {

// One row of data/inbox.toon: a message's state, when it differs from a new message's (unread, in
// the inbox). The row whose folder is kDeletedFolder holds no message: its ID is the largest one
// ever given, kept so that no ID comes back after the messages holding the largest ones are gone.
struct MessageState {
  std::int64_t ID = 0;
  std::int64_t Read = 0;  // 1: read
  std::string Folder;     // "inbox", "archive", "spam" or kDeletedFolder

  static constexpr auto fields = std::tuple{
      toon::field("id", &MessageState::ID),
      toon::field("read", &MessageState::Read),
      toon::field("folder", &MessageState::Folder),
  };
  friend bool operator==(const MessageState&, const MessageState&) = default;
};

inline constexpr std::string_view kDeletedFolder = "deleted";

struct StatePayload {
  std::vector<MessageState> States;

  static constexpr auto fields = std::tuple{toon::field("states", &StatePayload::States)};
  friend bool operator==(const StatePayload&, const StatePayload&) = default;
};

// One row of data/spam.toon: a message the spam checks caught (or the owner moved there), with the
// check that caught it. Its row is a message row and a short reason, so it stays below the reader's
// line bound as a message row does.
struct SpamMessage : messages::ContactMessage {
  std::string Reason;

  static constexpr auto fields =
      std::tuple_cat(messages::ContactMessage::fields, std::tuple{toon::field("reason", &SpamMessage::Reason)});
  friend bool operator==(const SpamMessage&, const SpamMessage&) = default;

  [[nodiscard]] const messages::ContactMessage& contact() const { return *this; }
  [[nodiscard]] static SpamMessage of(const messages::ContactMessage& m, std::string reason) {
    return {m, std::move(reason)};
  }
};

struct SpamPayload {
  std::vector<SpamMessage> Spam;

  static constexpr auto fields = std::tuple{toon::field("spam", &SpamPayload::Spam)};
  friend bool operator==(const SpamPayload&, const SpamPayload&) = default;
};

[[nodiscard]] toon::Result<std::string> encodeStates(const StatePayload& root);
[[nodiscard]] toon::Result<bool> decodeStates(std::string_view text, StatePayload& target);
[[nodiscard]] toon::Result<std::string> encodeSpam(const SpamPayload& root);
[[nodiscard]] toon::Result<bool> decodeSpam(std::string_view text, SpamPayload& target);

}  // namespace orvane::inbox

namespace orvane::inbox {

// One row of data/owner-sessions.toon: a signed-in browser. Only the SHA-256 digest of its
// session's ID is kept (hex), so the file cannot sign anyone in.
struct SessionRow {
  std::string Digest;
  std::int64_t Expires = 0;  // seconds since 1970

  static constexpr auto fields = std::tuple{
      toon::field("digest", &SessionRow::Digest),
      toon::field("expires", &SessionRow::Expires),
  };
  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

struct SessionPayload {
  std::vector<SessionRow> Sessions;

  static constexpr auto fields = std::tuple{toon::field("sessions", &SessionPayload::Sessions)};
  friend bool operator==(const SessionPayload&, const SessionPayload&) = default;
};

[[nodiscard]] toon::Result<std::string> encodeSessions(const SessionPayload& root);
[[nodiscard]] toon::Result<bool> decodeSessions(std::string_view text, SessionPayload& target);

}  // namespace orvane::inbox
