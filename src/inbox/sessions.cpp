// The owner's session cookie.
#include "inbox/sessions.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "inbox/records.hpp"
#include "base/log.hpp"
#include "storage/file_io.hpp"
#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/white_space.hpp"

namespace orvane::inbox {

namespace {

// Trades a random ID for a signed cookie value and later tells whether such a value still stands
// for a session. begin() signs the ID and stores its digest; valid() and end() go through
// digestOf(), which checks the signature and gives back the same digest, the key into sessions_.
// That map is guarded by mu_ and written out whole by save() after a change, while load() fills it
// from the file at start-up. The free functions read the Cookie and Origin fields and keep no
// state.
constexpr std::size_t kIdBytes = 32;

std::string hexDigest(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two digits a byte, the high half first: 0x3f gives "3f", so a digest is 64 characters.
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string mac(std::string_view key, std::string_view id) {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(id.data()),
       id.size(), out.data(), &length);
  return text::base64url(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

}  // namespace

// The first pair with the name wins, across all Cookie fields, and the name's letter case counts.
// In "a=1; orvane_owner=abc.def ;b=2" the second pair is trimmed to give "abc.def". The result is
// a view, not a copy.
std::optional<std::string_view> cookieValue(const server::Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers.fields()) {
    if (!text::equalsIgnoreCase(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      std::string_view pair = text::trim(rest.substr(0, semicolon));
      // The rest moves on before the pair is looked at, so that the continue below for a pair
      // without "=" cannot loop on the same text.
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      // Only the first "=" splits the pair, so a value may hold more of them.
      if (text::trim(pair.substr(0, equals)) == name) return text::trim(pair.substr(equals + 1));
    }
  }
  return std::nullopt;
}

bool sameOrigin(const server::Request& req) {
  const std::string_view origin = text::trim(req.headers.get("Origin"));
  const std::string_view host = text::trim(req.headers.get("Host"));
  if (origin.empty() || host.empty()) return false;
  const std::string_view expectedScheme = req.secure ? "https://" : "http://";
  // substr() cuts at the end of a shorter origin, so a short one just compares unequal.
  if (origin.substr(0, expectedScheme.size()) != expectedScheme) return false;
  return text::equalsIgnoreCase(origin.substr(expectedScheme.size()), host);
}

OwnerSessions::OwnerSessions(const notify::OwnerToken& token, std::filesystem::path file)
    : key_(token.derive("orvane owner session")), file_(std::move(file)) {}

void OwnerSessions::load(std::time_t now) {
  std::lock_guard lock(mu_);
  SessionPayload payload;
  const auto report = storage::loadOrSetAside(
      file_, [this](const boost::system::error_code& ec) { return fmt::format("read {}: {}", file_.string(), ec.message()); },
      [&](base::UniqueFd& fd) -> base::Outcome<void> {
        auto content = storage::readLines(fd.get(), 4096);
        if (!content) return content.error();
        // A blank file counts as no sessions and is not set aside.
        if (text::isBlank(*content)) return {};
        auto decoded = decodeSessions(*content, payload);
        if (!decoded) return decoded.error().message();
        if (!*decoded) return std::string("not a sessions document");
        return {};
      });
  if (report.outcome == storage::DataFileReport::Outcome::SetAside) {
    base::logf("\u26A0\uFE0F  Owner sessions: {} set aside ({}); the owner signs in again", file_.string(), report.reason);
  }
  for (const auto& row : payload.Sessions) {
    // Expired rows stay out of the map but remain in the file until the next save() writes the map
    // over it.
    if (row.Expires > now) sessions_[row.Digest] = static_cast<std::time_t>(row.Expires);
  }
}

// The caller holds mu_, as the map is read here without locking. Rows are sorted by their end,
// since the map's own order is arbitrary.
base::Outcome<void> OwnerSessions::save() {
  SessionPayload payload;
  for (const auto& [digest, expires] : sessions_) payload.Sessions.push_back({digest, static_cast<std::int64_t>(expires)});
  std::sort(payload.Sessions.begin(), payload.Sessions.end(),
            [](const SessionRow& a, const SessionRow& b) { return a.Expires < b.Expires; });
  auto text = encodeSessions(payload);
  if (!text) return text.error().message();
  if (auto written = storage::writeFileAtomically(file_, *text); !written) {
    return fmt::format("write {}: {}", file_.string(), written.error().message());
  }
  return {};
}

base::Outcome<std::string> OwnerSessions::begin(std::time_t now) {
  std::array<unsigned char, kIdBytes> raw{};
  using Result = base::Outcome<std::string>;
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Result(boost::system::in_place_error, "no random bytes for a session");
  }
  const std::string id = text::base64url(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  std::lock_guard lock(mu_);
  // Ended sessions go first, so that a live one is given up only when 64 live ones are left. Every
  // session gets the same length of life, so the earliest end marks the oldest.
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second <= now; });
  while (sessions_.size() >= kMaxSessions) {
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  const std::string digest = hexDigest(id);
  sessions_[digest] = now + kSessionSeconds;
  // A session that could not be written is taken back, so no cookie is handed out for one that a
  // restart would lose.
  if (auto saved = save(); !saved) {
    sessions_.erase(digest);
    return Result(boost::system::in_place_error, std::move(saved.error()));
  }
  // The cookie carries the ID itself, while the map and the file hold only its digest.
  return Result(boost::system::in_place_value, id + "." + mac(key_, id));
}

// Needs no lock, as it reads only the constant key_. The base64url alphabet has no ".", so the
// first one ends the ID.
std::optional<std::string> OwnerSessions::digestOf(std::string_view cookie) const {
  const auto dot = cookie.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view id = cookie.substr(0, dot);
  const std::string expected = mac(key_, id);
  const std::string_view given = cookie.substr(dot + 1);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be compared
  // first. Its time does not depend on where the bytes differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return hexDigest(id);
}

void OwnerSessions::end(std::string_view cookie) {
  const auto digest = digestOf(cookie);
  if (!digest) return;
  std::lock_guard lock(mu_);
  // A session already gone leaves the file unwritten.
  if (sessions_.erase(*digest) == 0) return;
  if (auto saved = save(); !saved) base::logf("\u26A0\uFE0F  Owner sessions: {}", saved.error());
}

bool OwnerSessions::valid(std::string_view cookie, std::time_t now) const {
  const auto digest = digestOf(cookie);
  if (!digest) return false;
  std::lock_guard lock(mu_);
  const auto found = sessions_.find(*digest);
  // The end itself is outside the session: one begun at 1,700,000,000 is valid through
  // 1,702,591,999 and refused a second later.
  return found != sessions_.end() && found->second > now;
}

std::string OwnerSessions::setCookie(std::string_view value, bool secure) {
  return fmt::format("{}={}; Path=/api/; Max-Age={}; HttpOnly; SameSite=Strict{}", kSessionCookie, value,
                     kSessionSeconds, secure ? "; Secure" : "");
}

// A browser replaces a cookie only when name and path match, so both must stay the same as in
// setCookie(). Max-Age=0 makes it drop the cookie at once.
std::string OwnerSessions::clearCookie(bool secure) {
  return fmt::format("{}=; Path=/api/; Max-Age=0; HttpOnly; SameSite=Strict{}", kSessionCookie, secure ? "; Secure" : "");
}

}  // namespace orvane::inbox
