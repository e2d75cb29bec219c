// The weekly statistics digest as the notifier sends it: the texts come from elsewhere (the
// statistics), the notifier only queues, sends and remembers them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvane::notify {

// One week's digest in the forms the routes send.
struct DigestText {
  std::string subject;  // the mail's subject: "[Orvane] Weekly statistics: ..."
  std::string body;     // the plain text of the mail and of a text webhook
  std::string line;     // one line for chat services: the webhook's "text" member
  std::string json;     // a JSON object of the figures, without "text"
};

struct DigestSource {
  // The first day (a day number) of the last whole week as of now: the week a digest is owed for.
  std::function<std::int64_t()> lastWeek;
  // The digest of the week that starts on the day; called on the notifier's loop when it is sent.
  std::function<DigestText(std::int64_t week)> compose;
};

}  // namespace orvane::notify
