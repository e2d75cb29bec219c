// The contact form's spam checks beyond the honeypot: a signed time stamp the form asks for first,
// a limit on links, and the same text sent twice by one visitor within a day. Counts what each
// check catches, for the metrics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/outcome.hpp"

#include "messages/endpoints.hpp"
#include "notify/settings.hpp"
#include "server/http.hpp"

namespace orvane::inbox {

class Inbox;

// The body member that carries the form's time stamp.
inline constexpr std::string_view kFormTokenMember = "form_token";
// A form sent sooner than this after its stamp was given is a robot's.
inline constexpr std::time_t kFormTokenSoonest = 3;
inline constexpr std::time_t kFormTokenLatest = 24 * 3600;

// The reasons a message is spam, as the spam folder and the metrics name them.
enum class SpamReason { Honeypot, FormToken, Links, Duplicate, Count_ };
[[nodiscard]] std::string_view reasonName(SpamReason reason);

// How many links the text holds: each "http://", "https://" or "www." (letter case ignored).
[[nodiscard]] std::size_t countLinks(std::string_view text);

// The key of the file that signs the form's time stamps: data/form-token.key, made (mode 0600) with
// 32 random bytes when it is missing, so stamps given before a restart stay good after it. Blocks on
// the disk: start-up only.
[[nodiscard]] base::Outcome<std::array<unsigned char, 32>> formTokenKey(
    const std::filesystem::path& file);

class SpamChecks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kRememberedTexts = 10000;
  static constexpr std::chrono::hours kDuplicateWindow{24};

  SpamChecks(notify::ContactGuardSettings settings, std::array<unsigned char, 32> formKey);

  // A stamp of the time now, signed: "SECONDS.SIGNATURE".
  [[nodiscard]] std::string issueToken(std::time_t now) const;
  // Why a form stamp is not acceptable now; nothing when it is.
  [[nodiscard]] std::optional<std::string> tokenProblem(std::string_view token, std::time_t now) const;

  // The reason the message is spam, of the checks that are on; nothing when none catches it.
  [[nodiscard]] std::optional<std::string> reason(const server::Request& req, const messages::ContactMessage& m,
                                                  std::time_t now) const;

  // The ID of the same text from the same visitor within the window, if any. Any thread.
  [[nodiscard]] std::optional<std::int64_t> duplicateOf(std::string_view visitor, const messages::ContactMessage& m,
                                                        Clock::time_point now);
  void remember(std::string_view visitor, const messages::ContactMessage& m, Clock::time_point now);

  void count(std::string_view reason);
  [[nodiscard]] std::uint64_t caught(SpamReason reason) const;

 private:
  struct Sent {
    std::string key;
    std::int64_t id;
    Clock::time_point when;
  };
  [[nodiscard]] static std::string textKey(std::string_view visitor, const messages::ContactMessage& m);

  const notify::ContactGuardSettings settings_;
  const std::array<unsigned char, 32> formKey_;
  std::mutex mu_;
  std::list<Sent> recent_;  // newest first
  std::unordered_map<std::string_view, std::list<Sent>::iterator> byKey_;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(SpamReason::Count_)> caught_{};
};

// Adds the spam checks to the contact endpoint's hooks; with an inbox (the owner's token set) what
// they catch is kept in its spam folder, otherwise it is dropped as the honeypot's catch. Keeps
// references to checks and inbox.
void addSpamHooks(messages::ContactHooks& hooks, SpamChecks& checks, Inbox* inbox);

}  // namespace orvane::inbox
