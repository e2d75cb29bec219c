// The records kept in the data files, each with its document keys declared once in a field table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace orvane::toon {

// One column of a record: its document key (also its JSON key) and the member that holds it.
template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// The record's keys in field order.
template <class Record>
constexpr auto fieldKeys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Record::fields);
}

// A stored contact message.
struct ContactMessage {
  std::int64_t ID = 0;
  std::string Name;
  std::string Email;
  std::string Subject;
  std::string Message;
  std::string CreatedAt;

  static constexpr auto fields = std::tuple{
      field("id", &ContactMessage::ID),           field("name", &ContactMessage::Name),
      field("email", &ContactMessage::Email),     field("subject", &ContactMessage::Subject),
      field("message", &ContactMessage::Message), field("created_at", &ContactMessage::CreatedAt),
  };
  friend bool operator==(const ContactMessage&, const ContactMessage&) = default;
};

// Root of the messages file.
struct MessagesPayload {
  std::vector<ContactMessage> Messages;

  static constexpr auto fields = std::tuple{field("messages", &MessagesPayload::Messages)};
  friend bool operator==(const MessagesPayload&, const MessagesPayload&) = default;
};

// One recorded page view.
struct ViewEntry {
  std::string Path;
  std::string IP;
  std::string UserAgent;
  std::string Timestamp;

  static constexpr auto fields = std::tuple{
      field("path", &ViewEntry::Path),
      field("ip", &ViewEntry::IP),
      field("user_agent", &ViewEntry::UserAgent),
      field("timestamp", &ViewEntry::Timestamp),
  };
  friend bool operator==(const ViewEntry&, const ViewEntry&) = default;
};

// A page view's four texts without owning them: a row as it is read, or one about to be written.
struct ViewFields {
  std::string_view Path;
  std::string_view IP;
  std::string_view UserAgent;
  std::string_view Timestamp;

  static constexpr auto fields = std::tuple{
      field("path", &ViewFields::Path),
      field("ip", &ViewFields::IP),
      field("user_agent", &ViewFields::UserAgent),
      field("timestamp", &ViewFields::Timestamp),
  };
};

// Root of the page-view file.
struct ViewsPayload {
  std::vector<ViewEntry> Views;

  static constexpr auto fields = std::tuple{field("views", &ViewsPayload::Views)};
  friend bool operator==(const ViewsPayload&, const ViewsPayload&) = default;
};

}  // namespace orvane::toon
