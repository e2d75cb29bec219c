// Taking apart the texts of the notification and spam-guard settings.
#include "notify/settings.hpp"

#include <optional>
#include <cstdint>

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "text/decimal.hpp"

namespace orvane::notify {

namespace {

// The decimal number that is the whole text, within [low, high].
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t low, std::uint64_t high) {
  const auto value = text::parseWhole<std::uint64_t>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

}  // namespace

base::Outcome<ContactLimit> parseContactLimit(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto count = wholeNumber(text.substr(0, slash), 1, kMaxContactLimit);
  constexpr std::uint64_t kWeekMinutes = 7 * 24 * 60;
  const auto minutes = slash == std::string_view::npos ? std::nullopt : wholeNumber(text.substr(slash + 1), 1, kWeekMinutes);
  if (!count || !minutes) {
    return fmt::format("expected N/MINUTES with N from 1 to {} and MINUTES from 1 to {}", kMaxContactLimit,
                       kWeekMinutes);
  }
  return ContactLimit{static_cast<unsigned>(*count), std::chrono::minutes(*minutes)};
}

std::optional<std::chrono::milliseconds> parseRetryPause(std::string_view text) {
  const auto ms = wholeNumber(text, 1, 24 * 60 * 60 * 1000);
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

}  // namespace orvane::notify
