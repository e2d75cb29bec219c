// The table of the server's texts: one row per text, one column per language.
#include "lang/texts.hpp"

#include <array>

namespace orvane::lang {

namespace {

// Lookups go by position: a text's number is its row's index, and a language's number is the index
// into forms. The views point at string literals, so whatever the lookups return stays valid for
// the whole run and nobody owns or frees it.
struct Row {
  // Not read by any lookup; it repeats the row's position so that tableIsWhole can compare the
  // two. HostRequired, for example, has the value 9 and must be the tenth row.
  Text text;
  std::string_view key;
  // In the order of Language: Indonesian, English.
  std::array<std::string_view, kLanguageCount> forms;
};

// The codes of the languages, in the order of Language.
constexpr std::array<std::string_view, kLanguageCount> kCodes = {"id", "en"};

// The Indonesian column is what the server wrote before it spoke English: keep it byte for byte.
// Texts that were English from the start are the same in both columns.
constexpr std::array<Row, kTextCount> kTable = {{
    {Text::MethodNotAllowed, "method_not_allowed", {"method not allowed", "method not allowed"}},
    {Text::InvalidJsonBody, "invalid_json_body", {"invalid JSON body", "invalid JSON body"}},
    {Text::RequiredFieldsMissing,
     "required_fields_missing",
     {"name, email dan message wajib diisi", "name, email and message are required"}},
    {Text::ControlCharacterRefused,
     "control_character_refused",
     {"karakter kontrol tidak diizinkan", "control characters are not allowed"}},
    {Text::SaveFailed, "save_failed", {"gagal menyimpan pesan", "failed to save the message"}},
    {Text::TooManyMessages,
     "too_many_messages",
     {"terlalu banyak pesan, coba lagi nanti", "too many messages, try again later"}},
    {Text::MessagesFull,
     "messages_full",
     {"penyimpanan pesan penuh, coba lagi nanti", "the message store is full, try again later"}},
    {Text::MessageSent, "message_sent", {"pesan berhasil dikirim", "message sent"}},
    {Text::HealthRunning,
     "health_running",
     {"Orvane API running (TOON store)", "Orvane API running (TOON store)"}},
    {Text::HostRequired, "host_required", {"host diperlukan", "host required"}},
    {Text::HostInvalid, "host_invalid", {"host tidak valid", "invalid host"}},
    {Text::PingTimeout, "ping_timeout", {"\n[timeout: 10s exceeded]", "\n[timeout: 10s exceeded]"}},
    {Text::TracerouteTimeout, "traceroute_timeout", {"\n[timeout: 20s exceeded]", "\n[timeout: 20s exceeded]"}},
    {Text::OwnerTokenRequired, "owner_token_required", {"token pemilik diperlukan", "owner token required"}},
    {Text::OwnerTokenInvalid, "owner_token_invalid", {"token pemilik tidak valid", "invalid owner token"}},
    {Text::TooManyAttempts,
     "too_many_attempts",
     {"terlalu banyak percobaan, coba lagi nanti", "too many attempts, try again later"}},
    {Text::StatsPeriodInvalid,
     "stats_period_invalid",
     {"period harus 7d, 30d, 12m atau all", "period must be 7d, 30d, 12m or all"}},
    {Text::StatsPathInvalid,
     "stats_path_invalid",
     {"path harus diawali / dan paling panjang 256 byte", "path must begin with / and be at most 256 bytes long"}},
    {Text::UsePost, "use_post", {"gunakan POST", "use POST"}},
    {Text::NeedsOwnerToken,
     "needs_owner_token",
     {"perlu token pemilik (ORVANE_OWNER_TOKEN_FILE)", "needs the owner's token (ORVANE_OWNER_TOKEN_FILE)"}},
    {Text::IgnoreSwitchInvalid, "ignore_switch_invalid", {"on harus 1 atau 0", "on must be 1 or 0"}},
    {Text::WrongOrigin, "wrong_origin", {"asal permintaan tidak diizinkan", "request origin not allowed"}},
    {Text::MessageNotFound, "message_not_found", {"pesan tidak ditemukan", "message not found"}},
    {Text::InvalidRequestBody, "invalid_request_body", {"isi permintaan tidak valid", "invalid request body"}},
    {Text::InvalidParameter, "invalid_parameter", {"parameter tidak valid", "invalid parameter"}},
    {Text::MessageUpdated, "message_updated", {"pesan diperbarui", "message updated"}},
    {Text::MessageDeleted, "message_deleted", {"pesan dihapus", "message deleted"}},
    {Text::SessionStarted, "session_started", {"sesi pemilik dimulai", "signed in"}},
    {Text::SessionEnded, "session_ended", {"sesi pemilik diakhiri", "signed out"}},
    {Text::SessionFailed, "session_failed", {"sesi tidak dapat dimulai", "could not sign in"}},
    {Text::PageNotFound, "page_not_found", {"404 page not found", "404 page not found"}},
    {Text::Forbidden, "forbidden", {"403 Forbidden", "403 Forbidden"}},
    {Text::InternalServerError, "internal_server_error", {"500 Internal Server Error", "500 Internal Server Error"}},
    {Text::RangeNotSatisfiable,
     "range_not_satisfiable",
     {"416 Requested Range Not Satisfiable", "416 Requested Range Not Satisfiable"}},
    {Text::NoHostForHttps,
     "no_host_for_https",
     {"400 Bad Request: no valid Host for the https address", "400 Bad Request: no valid Host for the https address"}},
    {Text::MovedPermanently, "moved_permanently", {"Moved Permanently", "Moved Permanently"}},
}};

// Each row sits at its text's place, and no language misses a form.
constexpr bool tableIsWhole() {
  // The array's size comes from kTextCount, so a forgotten row doesn't shrink the table: the last
  // place is then value-initialized, with text 0 and an empty key, and the check below fails on
  // it.
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    // If rows 9 and 10 were swapped, i = 9 would find HostInvalid (10) and stop here. Only an
    // empty key is caught; that keys differ from each other is left to the unit test.
    if (static_cast<std::size_t>(kTable[i].text) != i || kTable[i].key.empty()) return false;
    for (const std::string_view form : kTable[i].forms) {
      // A row written with a single form still compiles and leaves the other column an empty view,
      // which is what this finds.
      if (form.empty()) return false;
    }
  }
  return true;
}
// Checked while compiling, so a misplaced or incomplete row stops the build. The lookups below
// rely on it: they index straight into the table without searching or comparing Row::text.
static_assert(tableIsWhole(), "every text has its row at its place, with a form in every language");

}  // namespace

// The match is exact, with no trimming or case folding: "EN" and "id-ID" both give nullopt.
std::optional<Language> languageNamed(std::string_view code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // The position is the language: "en" is found at index 1, the value of Language::English.
    // Reordering kCodes without the enum would swap the languages.
    if (kCodes[i] == code) return static_cast<Language>(i);
  }
  return std::nullopt;
}

// The inverse of languageNamed. The index isn't checked, so language must be one of the
// enumerators.
std::string_view languageCode(Language language) { return kCodes[static_cast<std::size_t>(language)]; }

// Written out by hand rather than built from kCodes, so a new code has to be added here as well.
std::string_view languageChoices() { return "id or en"; }

// Needs a value below kTextCount, since the array access has no bounds check.
std::string_view textKey(Text text) { return kTable[static_cast<std::size_t>(text)].key; }

// Picks the row by text and the column by the language set at construction:
// Texts(Language::English)[Text::HostInvalid] reads row 10, column 1, "invalid host". The view
// outlives the Texts object it came from.
std::string_view Texts::operator[](Text text) const {
  return kTable[static_cast<std::size_t>(text)].forms[static_cast<std::size_t>(language_)];
}

}  // namespace orvane::lang
