// HTTP dates, preconditions, Range parsing and multipart framing.
#include "site/conditions.hpp"

#include <array>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/decimal.hpp"

namespace orvane::site {

namespace {

// Decides from request header text whether a file is answered normally, with 304 or with 412, and
// which of its bytes are sent. Dates pass through a cursor that one parser for each form drives
// field by field, and toEpoch then refuses impossible ones. evaluateConditions compares the
// resulting seconds with the modification time and says whether a Range header may count.
// parseRange makes clipped start and length pairs, which contentRange and multipartLayout turn
// into framing. Malformed text leads to an empty or ignored result, not an error.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// Strips blanks and tabs only. The result is a view into the caller's text, empty when nothing
// else is there.
std::string_view trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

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
    if (rest_.size() < count) return false;
    int out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    // Written only once all digits have passed, so a failed call leaves both value and cursor as
    // they were.
    value = out;
    rest_.remove_prefix(count);
    return true;
  }

  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    // The index is the name's position, so kMonths yields tm_mon directly: "Nov" gives 10. Only a
    // prefix is compared; "Sunday" passes as "Sun", and the literal that follows must refuse the
    // rest.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool clock(std::tm& out) {
    // Checks the shape alone: "25:99:99" passes here and is refused by toEpoch.
    return digits(2, out.tm_hour) && literal(":") && digits(2, out.tm_min) && literal(":") && digits(2, out.tm_sec);
  }

  [[nodiscard]] bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The month counts from 0, as in tm_mon, and must be below 12. 1900 divides by 100 but not by 400,
// so its February has 28 days; that of 2000 has 29.
int daysInMonth(int month, int year) {
  static constexpr std::array<int, 12> kDaysIn = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kDaysIn[static_cast<std::size_t>(month)];
}

// The time the parts name, or nothing when they name no real time ("31 Apr", a 60th second): such
// a date is not a valid HTTP-date, and a header holding one is ignored.
std::optional<std::int64_t> toEpoch(std::tm& parts) {
  // The clock fields need no lower bound, because digits() cannot give a negative number.
  if (parts.tm_mday < 1 || parts.tm_mday > daysInMonth(parts.tm_mon, parts.tm_year + 1900) || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 59) {
    return std::nullopt;
  }
  // timegm reads the parts as UTC. It also normalises them, so without the check above 31 Apr
  // would silently become 1 May.
  return static_cast<std::int64_t>(timegm(&parts));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parseImfFixdate(std::string_view text) {
  DateCursor in(text);
  std::tm parts{};
  int ignored = 0;
  int year = 0;
  // The chain runs left to right and so spells out the format. The weekday must be a known name
  // but is not compared with the date.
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
  // Two-digit years 70 to 99 fall in the 1900s and 00 to 69 in the 2000s: 94 stays 94 (1994), 25
  // becomes 125 (2025).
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
  // The day is padded with a blank: in "Nov  6" a second blank is found and one digit follows, in
  // "Nov 16" two digits come at once.
  if (!(in.literal(" ") ? in.digits(1, parts.tm_mday) : in.digits(2, parts.tm_mday))) return std::nullopt;
  if (!(in.literal(" ") && in.clock(parts) && in.literal(" ") && in.digits(4, year) && in.done())) {
    return std::nullopt;
  }
  parts.tm_year = year - 1900;
  return toEpoch(parts);
}

// Whether an If-Match or If-None-Match list holds "*".
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // For the last entry comma is npos, and substr then takes all that is left. A quoted "*" is an
    // entity tag and does not count.
    if (trim(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  text = trim(text);
  // The forms part right after the weekday's first three letters ("Sun,", "Sund", "Sun "), so at
  // most one can match.
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

std::string formatHttpDate(std::int64_t secondsSinceEpoch) {
  const auto when = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm utc{};
  gmtime_r(&when, &utc);
  // Sunday is 0 in tm_wday and becomes 6, the last entry.
  const int weekday = (utc.tm_wday + 6) % 7;  // kDays starts on Monday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(weekday)],
                     utc.tm_mday, kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

ConditionOutcome evaluateConditions(const ConditionalHeaders& headers, std::int64_t modifiedAt) {
  ConditionOutcome out;
  const bool knownTime = modifiedAt > 0;

  // When If-Match is present, If-Unmodified-Since is not read at all, even if "*" matched.
  if (!trim(headers.ifMatch).empty()) {
    // The resource has no entity tag, so only "*" can match it.
    if (!listHasStar(headers.ifMatch)) return {Precondition::Failed, false};
  } else if (knownTime && !headers.ifUnmodifiedSince.empty()) {
    // Strictly later: a file changed in the very second named still passes. A date that cannot be
    // read leaves the condition out.
    if (auto date = parseHttpDate(headers.ifUnmodifiedSince); date && modifiedAt > *date) {
      return {Precondition::Failed, false};
    }
  }

  if (!trim(headers.ifNoneMatch).empty()) {
    if (listHasStar(headers.ifNoneMatch)) return {Precondition::NotModified, false};
  } else if (knownTime && !headers.ifModifiedSince.empty()) {
    // Equality counts as unchanged, since HTTP dates carry whole seconds.
    if (auto date = parseHttpDate(headers.ifModifiedSince); date && modifiedAt <= *date) {
      return {Precondition::NotModified, false};
    }
  }

  const std::string_view ifRange = trim(headers.ifRange);
  if (!ifRange.empty()) {
    // An entity tag can never match; a date must equal the modification time exactly.
    const auto date = parseHttpDate(ifRange);
    out.rangeAllowed = knownTime && date && *date == modifiedAt;
  }
  return out;
}

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  header = trim(header);
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos || !text::equalsIgnoreCase(trim(header.substr(0, equals)), "bytes")) return {};

  RangeRequest out;
  // Tells a list without any range ("bytes=" or "bytes=,"), which is ignored, from one whose
  // ranges all miss the file, which is unsatisfiable.
  bool anySpec = false;
  std::string_view list = header.substr(equals + 1);
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view rangeText = trim(list.substr(0, comma));
    if (!rangeText.empty()) {
      anySpec = true;
      const std::size_t dash = rangeText.find('-');
      // One malformed range drops the whole header, including ranges already collected.
      if (dash == std::string_view::npos) return {};
      const std::string_view firstText = trim(rangeText.substr(0, dash));
      const std::string_view lastText = trim(rangeText.substr(dash + 1));
      if (firstText.empty()) {
        const auto suffix = text::parseWholeSaturating<std::uint64_t>(lastText);
        if (!suffix) return {};
        // "-0", or any suffix of an empty file, is well formed but selects nothing. For "-30" of
        // 10 bytes the length is clipped to 10 and the start is 0.
        if (*suffix > 0 && size > 0) {
          const std::uint64_t length = std::min(*suffix, size);
          out.ranges.push_back({size - length, length});
        }
      } else {
        const auto first = text::parseWholeSaturating<std::uint64_t>(firstText);
        if (!first) return {};
        // An open end such as "5-" starts as the largest number and is clipped to the file's end
        // below.
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
        if (!lastText.empty()) {
          const auto parsed = text::parseWholeSaturating<std::uint64_t>(lastText);
          if (!parsed || *parsed < *first) return {};
          last = *parsed;
        }
        // Also keeps size - 1 from wrapping, as no start is below a size of 0. For "8-100" of 10
        // bytes, last becomes 9 and the range is {8, 2}.
        if (*first < size) {
          last = std::min(last, size - 1);
          out.ranges.push_back({*first, last - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!anySpec) return {};
  out.kind = out.ranges.empty() ? RangeRequest::Kind::Unsatisfiable : RangeRequest::Kind::Satisfiable;
  return out;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  // The last position is inclusive, so {5, 3} of 10 gives "bytes 5-7/10". The length must be at
  // least 1, which holds for the ranges parseRange returns.
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

MultipartLayout multipartLayout(const std::vector<ByteRange>& ranges, std::uint64_t size,
                                std::string_view contentType, std::string_view boundary) {
  MultipartLayout out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a delimiter belongs to the delimiter, not to the preceding part's
    // data; the first part has nothing to end.
    std::string head = fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                   boundary, contentType, contentRange(ranges[i], size));
    // Counts the range's bytes too, although only the head is stored, so the sender must write
    // exactly that many after it.
    out.contentLength += head.size() + ranges[i].length;
    out.partHeads.push_back(std::move(head));
  }
  out.closing = fmt::format("\r\n--{}--\r\n", boundary);
  out.contentLength += out.closing.size();
  return out;
}

}  // namespace orvane::site
