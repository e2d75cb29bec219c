// The contact form's spam checks.
#include "inbox/spam_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/unique_fd.hpp"
#include "inbox/inbox.hpp"
#include "messages/contact_body.hpp"
#include "notify/contact_guard.hpp"
#include "storage/file_io.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"

namespace orvane::inbox {

namespace {

// Judges a contact message by its form stamp, its links and whether the visitor sent the same text
// before, and counts what is caught. Stamps need no storage, since issueToken() signs the time and
// tokenProblem() signs it again to compare. Repeated texts do: remember() and duplicateOf() share
// a list and an index into it under mu_. addSpamHooks() ties all this to the contact endpoint. The
// names here must keep the order of SpamReason, whose values index both this table and the
// counters.
constexpr std::string_view kReasonNames[] = {"honeypot", "form_token", "links", "duplicate"};
constexpr std::size_t kSignatureBytes = 16;

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Keeps the first 16 of the HMAC's 32 bytes, so a signature is 32 hex digits.
std::string signature(const std::array<unsigned char, 32>& key, std::string_view stamp) {
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(stamp.data()),
       stamp.size(), mac.data(), &length);
  return hex(mac.data(), kSignatureBytes);
}

// Counts matches that do not overlap. The pattern must be in lower case, as only the text is
// lowered, and not empty, or the search would never move on.
std::size_t countOf(std::string_view text, std::string_view lowered) {
  std::size_t n = 0;
  auto it = text.begin();
  for (;;) {
    it = std::search(it, text.end(), lowered.begin(), lowered.end(),
                     [](char a, char b) { return text::asciiLower(a) == b; });
    if (it == text.end()) return n;
    ++n;
    it += static_cast<std::ptrdiff_t>(lowered.size());
  }
}

}  // namespace

std::string_view reasonName(SpamReason reason) { return kReasonNames[static_cast<std::size_t>(reason)]; }

std::size_t countLinks(std::string_view text) {
  // "https://www.x" is one link: www. counts only where no scheme stands just before it.
  const std::size_t schemes = countOf(text, "http://") + countOf(text, "https://");
  return schemes + countOf(text, "www.") - countOf(text, "://www.");
}

base::Outcome<std::array<unsigned char, 32>> formTokenKey(const std::filesystem::path& file) {
  std::array<unsigned char, 32> key{};
  if (auto read = storage::readFile(file)) {
    if (read->size() == key.size()) {
      std::copy(read->begin(), read->end(), key.begin());
      return key;
    }
    // A file of the wrong size is reported, not replaced; a new key is made only when the file
    // does not exist.
    return fmt::format("{}: {} bytes, expected {}", file.string(), read->size(), key.size());
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return fmt::format("{}: {}", file.string(), read.error().message());
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::string("no random bytes for the form key");
  // O_EXCL makes the open fail if the file has appeared since the read, so an existing key is
  // never overwritten.
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fmt::format("{}: {}", file.string(), std::generic_category().message(errno));
  // The key is returned only once it is synced to the disk. On failure the file is removed, since
  // a partial one would be refused for its size at the next start.
  if (auto written = storage::writeAt(fd.get(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0);
      !written || ::fsync(fd.get()) != 0) {
    ::unlink(file.c_str());
    return fmt::format("{}: not written", file.string());
  }
  return key;
}

SpamChecks::SpamChecks(notify::ContactGuardSettings settings, std::array<unsigned char, 32> formKey)
    : settings_(std::move(settings)), formKey_(formKey) {}

std::string SpamChecks::issueToken(std::time_t now) const {
  const std::string stamp = std::to_string(now);
  return stamp + "." + signature(formKey_, stamp);
}

// The signature is made over the stamp's text as received, and the age is judged only after it
// fits, so the number is read only once it has parsed. Ages from 3 to 86,400 seconds pass, both
// ends included.
std::optional<std::string> SpamChecks::tokenProblem(std::string_view token, std::time_t now) const {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return "no signed time stamp";
  const std::string_view stamp = token.substr(0, dot);
  const auto when = text::parseWhole<std::int64_t>(stamp);
  const std::string expected = signature(formKey_, stamp);
  const std::string_view given = token.substr(dot + 1);
  if (!when || given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return "a time stamp the server did not sign";
  }
  if (now - *when < kFormTokenSoonest) return "sent less than 3 s after the form was given";
  if (now - *when > kFormTokenLatest) return "sent more than a day after the form was given";
  return std::nullopt;
}

std::optional<std::string> SpamChecks::reason(const server::Request& req, const messages::ContactMessage& m,
                                              std::time_t now) const {
  if (settings_.formToken) {
    const auto token = messages::bodyMemberText(req.body, kFormTokenMember);
    // A missing stamp and a bad one give the same reason; the sentence from tokenProblem() is not
    // passed on.
    if (!token || tokenProblem(*token, now)) return std::string(reasonName(SpamReason::FormToken));
  }
  // The limit itself is allowed: with 2, two links pass and a third is caught.
  if (settings_.maxLinks && countLinks(m.Message) > *settings_.maxLinks) {
    return std::string(reasonName(SpamReason::Links));
  }
  return std::nullopt;
}

// Only the visitor and the message text make the key, so a changed name or address still counts as
// the same text, while one changed character does not.
std::string SpamChecks::textKey(std::string_view visitor, const messages::ContactMessage& m) {
  // The text's digest, so that remembering 10,000 texts costs 10,000 short keys.
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(m.Message.data(), m.Message.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return notify::contactLimitKey(visitor) + " " + hex(digest.data(), digest.size());
}

std::optional<std::int64_t> SpamChecks::duplicateOf(std::string_view visitor, const messages::ContactMessage& m,
                                                    Clock::time_point now) {
  const std::string key = textKey(visitor, m);
  std::lock_guard lock(mu_);
  const auto found = byKey_.find(key);
  if (found == byKey_.end()) return std::nullopt;
  // At exactly 24 hours the text is no longer a duplicate. The old entry stays in place until
  // remember() replaces it or pushes it out.
  if (now - found->second->when >= kDuplicateWindow) return std::nullopt;
  return found->second->id;
}

void SpamChecks::remember(std::string_view visitor, const messages::ContactMessage& m, Clock::time_point now) {
  std::string key = textKey(visitor, m);
  std::lock_guard lock(mu_);
  // A text sent again moves to the front with its new time and ID, which keeps the list newest
  // first and one entry to a key.
  if (const auto found = byKey_.find(key); found != byKey_.end()) {
    recent_.erase(found->second);
    byKey_.erase(found);
  }
  while (recent_.size() >= kRememberedTexts) {
    // The index's keys are views of the strings in the list, so the index entry must go while its
    // string still exists.
    byKey_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front(Sent{std::move(key), m.ID, now});
  // The view must be taken from the string in the list, as the local key has been moved from. List
  // nodes stay where they are, so views and iterators hold until their own entry is erased.
  byKey_.emplace(recent_.front().key, recent_.begin());
}

// A reason that is not in the table is counted nowhere. Relaxed order is enough, as each counter
// stands alone and guards no other data.
void SpamChecks::count(std::string_view reason) {
  for (std::size_t i = 0; i < caught_.size(); ++i) {
    if (kReasonNames[i] == reason) caught_[i].fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t SpamChecks::caught(SpamReason reason) const {
  return caught_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
}

void addSpamHooks(messages::ContactHooks& hooks, SpamChecks& checks, Inbox* inbox) {
  hooks.spamReason = [&checks](const server::Request& req, const messages::ContactMessage& m) {
    // Stamps are in wall-clock seconds because they must stay comparable after a restart; the
    // duplicate window below uses the steady clock, which setting the system's time does not move.
    return checks.reason(req, m, std::time(nullptr));
  };
  hooks.caught = [&checks](std::string_view reason) { checks.count(reason); };
  // Without an inbox these three hooks are left as they were, so no texts are remembered through
  // them.
  if (inbox != nullptr) {
    hooks.duplicateOf = [&checks](const server::Request& req, const messages::ContactMessage& m) {
      return checks.duplicateOf(req.visitor(), m, SpamChecks::Clock::now());
    };
    hooks.storedFrom = [&checks](const server::Request& req, const messages::ContactMessage& m) {
      checks.remember(req.visitor(), m, SpamChecks::Clock::now());
    };
    // Old spam is expired each time new spam arrives, before it is kept. The result of expiring is
    // ignored, so an error reported there does not stop the new message from being kept.
    hooks.keepSpam = [inbox](messages::ContactMessage m, std::string reason) {
      (void)inbox->expireSpam(std::time(nullptr));
      return inbox->keepSpam(std::move(m), std::move(reason));
    };
  }
}

}  // namespace orvane::inbox
