// Writing and reading the delivery queue file.
#include "notify/queue_file.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "text/decimal.hpp"

namespace orvane::notify {

namespace {

constexpr std::string_view kComment = "# contact messages still to be sent to the owner (written by orvane)";

std::optional<std::int64_t> positiveID(std::string_view text) {
  const auto value = text::parseWhole<std::int64_t>(text);
  if (!value || *value < 1) return std::nullopt;
  return value;
}

}  // namespace

std::string_view routeName(Route route) {
  switch (route) {
    case Route::Webhook:
      return "webhook";
    case Route::Mail:
      return "mail";
  }
  return "?";
}

std::string encodeQueue(const QueueState& state) {
  std::string out(kComment);
  auto line = [&out](std::string_view word, std::int64_t number) {
    out.append(word).push_back(' ');
    text::appendDecimal(out, number);
    out.push_back('\n');
  };
  out.push_back('\n');
  line("next", state.next);
  for (std::int64_t id : state.webhook) line("webhook", id);
  for (std::int64_t id : state.mail) line("mail", id);
  if (state.digestWeek) line("digest-week", *state.digestWeek);
  for (std::int64_t week : state.webhookDigests) line("webhook-digest", week);
  for (std::int64_t week : state.mailDigests) line("mail-digest", week);
  return out;
}

base::Outcome<QueueState> decodeQueue(std::string_view text) {
  QueueState state;
  bool sawNext = false;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return fmt::format("line {}: the file does not end with a line feed", lineNumber);
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty() || line.front() == '#') continue;

    const std::size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    const auto id = blank == std::string_view::npos ? std::nullopt : positiveID(line.substr(blank + 1));
    if (!id) return fmt::format("line {}: expected a word, a blank and a positive number", lineNumber);
    if (word == "next") {
      if (sawNext) return fmt::format("line {}: a second \"next\"", lineNumber);
      sawNext = true;
      state.next = *id;
    } else if (word == "webhook") {
      state.webhook.push_back(*id);
    } else if (word == "mail") {
      state.mail.push_back(*id);
    } else if (word == "digest-week") {
      if (state.digestWeek) return fmt::format("line {}: a second \"digest-week\"", lineNumber);
      state.digestWeek = *id;
    } else if (word == "webhook-digest") {
      state.webhookDigests.push_back(*id);
    } else if (word == "mail-digest") {
      state.mailDigests.push_back(*id);
    } else {
      return fmt::format("line {}: unknown word {:?}", lineNumber, word);
    }
  }
  if (!sawNext) return std::string("no \"next\" line");
  return state;
}

}  // namespace orvane::notify
