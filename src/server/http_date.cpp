// HTTP dates in their three forms.
#include "server/http_date.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "base/civil_date.hpp"
#include "text/white_space.hpp"

namespace orvane::server {

namespace {

// The index is a month as tm_mon counts it, 0 to 11, so oneOf can store it there directly; a
// CivilDate month counts from 1 and needs one taken off.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A cursor over a date text; every take* consumes on success only.
class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // Exactly count digits.
  bool digits(std::size_t count, int& value) {
    // The length is checked first, so the loop never reads past the end of the text.
    if (rest_.size() < count) return false;
    int out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    // Stored only once all the digits have been read, so a failed call leaves both value and the
    // cursor as they were.
    value = out;
    rest_.remove_prefix(count);
    return true;
  }

  // Tries the names in table order and takes the first that the text starts with. With kDays,
  // "Sunday, " therefore matches "Sun" and leaves "day, ", and it is the next literal that turns
  // the text away.
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Checks the shape only; "99:99:99" passes here and is refused by toEpoch. A failure partway
  // leaves the earlier parts consumed, so the caller has to give up on this cursor.
  bool clock(std::tm& out) {
    return digits(2, out.tm_hour) && literal(":") && digits(2, out.tm_min) && literal(":") && digits(2, out.tm_sec);
  }

  [[nodiscard]] bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The time the parts name, or nothing when they name no real time ("31 Apr", a 60th second): such
// a date is not a valid HTTP-date, and a header holding one is ignored.
std::optional<std::int64_t> toEpoch(std::tm& parts) {
  // Day and month come first because the casts would turn a negative number into a huge unsigned
  // one. The clock fields need no lower bound, as digits() cannot yield a negative. The ranges
  // matter because timegm carries overlarge fields over instead of failing: 31 April would become
  // 1 May.
  if (parts.tm_mday < 1 || parts.tm_mon < 0 ||
      !base::isCalendarDate(parts.tm_year + 1900, static_cast<unsigned>(parts.tm_mon) + 1,
                            static_cast<unsigned>(parts.tm_mday)) ||
      parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 59) {
    return std::nullopt;
  }
  // Reads the parts as UTC whatever the machine's time zone, which mktime would not.
  return static_cast<std::int64_t>(timegm(&parts));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parseImfFixdate(std::string_view text) {
  DateCursor in(text);
  std::tm parts{};
  // The day name has to be one of the seven but is not compared with the date: "Mon, 06 Nov 1994
  // 08:49:37 GMT" gives the same second as the right name, Sunday.
  int ignored = 0;
  int year = 0;
  if (!(in.oneOf(kDays, ignored) && in.literal(", ") && in.digits(2, parts.tm_mday) && in.literal(" ") &&
        in.oneOf(kMonths, parts.tm_mon) && in.literal(" ") && in.digits(4, year) && in.literal(" ") &&
        in.clock(parts) && in.literal(" GMT") && in.done())) {
    return std::nullopt;
  }
  parts.tm_year = year - 1900;
  return toEpoch(parts);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parseRfc850(std::string_view text) {
  DateCursor in(text);
  std::tm parts{};
  int ignored = 0;
  int year = 0;
  if (!(in.oneOf(kLongDays, ignored) && in.literal(", ") && in.digits(2, parts.tm_mday) && in.literal("-") &&
        in.oneOf(kMonths, parts.tm_mon) && in.literal("-") && in.digits(2, year) && in.literal(" ") &&
        in.clock(parts) && in.literal(" GMT") && in.done())) {
    return std::nullopt;
  }
  // Two digits from 70 up mean 19xx and those below mean 20xx, counted from 1900 as tm_year is: 94
  // stays 94 (1994), 26 becomes 126 (2026).
  parts.tm_year = year < 70 ? year + 100 : year;
  return toEpoch(parts);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parseAsctime(std::string_view text) {
  DateCursor in(text);
  std::tm parts{};
  int ignored = 0;
  int year = 0;
  if (!(in.oneOf(kDays, ignored) && in.literal(" ") && in.oneOf(kMonths, parts.tm_mon) && in.literal(" "))) {
    return std::nullopt;
  }
  // This form pads the day with a space. A second space means one digit follows ("Nov  6");
  // without one, the failed literal has consumed nothing and two digits are read ("Nov 16").
  if (!(in.literal(" ") ? in.digits(1, parts.tm_mday) : in.digits(2, parts.tm_mday))) return std::nullopt;
  if (!(in.literal(" ") && in.clock(parts) && in.literal(" ") && in.digits(4, year) && in.done())) {
    return std::nullopt;
  }
  parts.tm_year = year - 1900;
  return toEpoch(parts);
}

}  // namespace

std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // The empty check covers a first call at second 0, which would equal the initial cachedSecond
  // and return an empty text.
  if (now != cachedSecond || cached.empty()) {
    cached = formatHttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  text = text::trimBlanks(text);
  // Each parser starts again from the whole text with its own cursor, so a partial match in one
  // form does not disturb the next.
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

std::string formatHttpDate(std::int64_t secondsSinceEpoch) {
  // Years 1970 to 9999 are written here, without gmtime_r's lock; others as gmtime_r gives them.
  constexpr std::int64_t kYear10000 = 253402300800;
  if (secondsSinceEpoch >= 0 && secondsSinceEpoch < kYear10000) {
    // Plain division is enough because the value is not negative here. 784111777 gives day 9075
    // and second 31777, which is 08:49:37; (9075 + 3) % 7 is 6, Sunday.
    const std::int64_t days = secondsSinceEpoch / 86400;
    const std::int64_t second = secondsSinceEpoch % 86400;
    const base::CivilDate date = base::civilFromDays(days);
    const std::int64_t weekday = (days + 3) % 7;  // 1970-01-01 was a Thursday; kDays starts on Monday
    // The form is always 29 characters long, and the writes below fill exactly that many.
    std::string out(29, ' ');
    char* p = out.data();
    // Writes two digits and holds for 0 to 99 only, which is why the year goes out in halves: 1994
    // as 19 and 94.
    auto two = [&p](std::int64_t value) {
      *p++ = static_cast<char>('0' + value / 10);
      *p++ = static_cast<char>('0' + value % 10);
    };
    const std::string_view dayName = kDays[static_cast<std::size_t>(weekday)];
    const std::string_view monthName = kMonths[date.month - 1];
    p = std::copy(dayName.begin(), dayName.end(), p);
    *p++ = ',';
    *p++ = ' ';
    two(date.day);
    *p++ = ' ';
    p = std::copy(monthName.begin(), monthName.end(), p);
    *p++ = ' ';
    two(date.year / 100);
    two(date.year % 100);
    *p++ = ' ';
    two(second / 3600);
    *p++ = ':';
    two(second / 60 % 60);
    *p++ = ':';
    two(second % 60);
    std::copy_n(" GMT", 4, p);
    return out;
  }
  const auto when = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm utc{};
  gmtime_r(&when, &utc);
  // tm_wday counts from Sunday as 0, so Sunday becomes 6 and Monday, 1, becomes 0.
  const int weekday = (utc.tm_wday + 6) % 7;  // kDays starts on Monday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(weekday)],
                     utc.tm_mday, kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

}  // namespace orvane::server
