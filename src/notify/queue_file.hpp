// The file that keeps the deliveries still owed across a restart: which message IDs each route has
// yet to send, and the first ID not yet taken into the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"

namespace orvane::notify {

enum class Route { Webhook, Mail };

// The route's name in the file and in log lines: "webhook" or "mail".
[[nodiscard]] std::string_view routeName(Route route);

struct QueueState {
  // Every message with a smaller ID has been taken into the queue (and maybe sent since); a message
  // with this ID or a larger one that the store holds at start was stored after the last save of
  // this file, and is still to be sent on every route.
  std::int64_t next = 1;
  std::vector<std::int64_t> webhook;  // IDs in sending order
  std::vector<std::int64_t> mail;
  // The weekly statistics: the first day (a Monday's day number) of the last week whose digest was
  // taken into the queue, and the weeks each route has yet to send, oldest first.
  std::optional<std::int64_t> digestWeek;
  std::vector<std::int64_t> webhookDigests;
  std::vector<std::int64_t> mailDigests;

  friend bool operator==(const QueueState&, const QueueState&) = default;
};

// One line "next N", then one line "ROUTE ID" per pending delivery, after a comment line; with the
// weekly digest, a line "digest-week DAY" and one line "ROUTE-digest DAY" per digest still owed.
[[nodiscard]] std::string encodeQueue(const QueueState& state);

// Reads what encodeQueue wrote; the error names the line and what is wrong with it.
[[nodiscard]] base::Outcome<QueueState> decodeQueue(std::string_view text);

}  // namespace orvane::notify
