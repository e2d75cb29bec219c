// Request generators for every route and the mutations of header shape and framing.
#include "hostile/requests.hpp"

#include <array>
#include <functional>
#include <span>

namespace orvane::hostile {

// Each call draws from the caller's generator, as do the other helpers here. The number and order
// of draws are therefore part of what a seed reproduces: adding or moving one call changes every
// later request made from the same seed.
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// Both ends are included, so a pick from n items asks for 0 to n - 1. low must not exceed high;
// with an unsigned size of zero, size - 1 wraps to the largest value, so callers have to rule out
// empty ranges first.
std::size_t between(Rng& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// Turns wire bytes into one line of plain ASCII. The limit counts input bytes, not the longer
// escaped output, and the note at the end gives the full size of what was cut. A limit equal to
// the size adds no note.
std::string printable(std::string_view bytes, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // The unsigned type keeps bytes from 0x80 up positive; with a signed char the table index
    // taken from the upper four bits could be negative.
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      // Backslashes are doubled so that the four characters \x41 in the input cannot be mistaken
      // for an escaped byte in the output.
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      // The upper four bits give the first digit and the lower four the second: 0xfc becomes 15
      // and 12, written as \xfc.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

namespace {

// Returns a reference into the items, not a copy, which staticFile relies on when it keeps the
// address of the chosen file. The span must not be empty, since size() - 1 would wrap and the
// index would run past the end.
template <class T>
const T& pick(Rng& rng, std::span<const T> items) {
  return items[between(rng, 0, items.size() - 1)];
}

// Needed because template deduction does not convert a std::array to a span; this overload names
// the span type and forwards.
template <class T, std::size_t N>
const T& pick(Rng& rng, const std::array<T, N>& items) {
  return pick(rng, std::span<const T>(items));
}

// Draws each character separately, so a character that occurs several times in the alphabet comes
// up more often. The alphabet must not be empty unless length is 0.
std::string randomText(Rng& rng, std::size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out += alphabet[between(rng, 0, alphabet.size() - 1)];
  return out;
}

std::string randomBytes(Rng& rng, std::size_t length) {
  std::string out(length, '\0');
  // Draws a wider integer and narrows it, because the standard distributions are not defined for
  // char types.
  for (char& c : out) c = static_cast<char>(between(rng, 0, 255));
  return out;
}

// Holds no quote, backslash or control character, so text made from it can stand inside a JSON
// string without escaping.
constexpr std::string_view kWordChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_.";

// A request before it is put on the wire. Framing headers for the body are added when it is
// serialised, unless a mutation has written its own.
struct Draft {
  // The defaults make a complete, valid GET, so a route generator sets only what differs.
  // Mutations then edit these parts rather than finished bytes, and serialize joins them
  // unchanged.
  std::string method = "GET";
  std::string target = "/";
  std::string version = "HTTP/1.1";
  // Whole header lines without their line end. An entry that starts with a space goes out as a
  // continuation of the line before it, which is how the folding mutations work.
  std::vector<std::string> fields = {"Host: 127.0.0.1"};
  std::string body;
  // Once set, serialize adds no framing header and sends the body as it stands, so chunked no
  // longer has any effect.
  bool bodyFramed = false;  // the body's framing headers (and encoding) are already in place
  bool chunked = false;
  // Ends the request line, each field and the blank line, and also the chunk lines when serialize
  // does the encoding itself.
  std::string eol = "\r\n";
  std::string prefix;  // bytes before the request line
};

// Chunked encoding of the body in pieces of random sizes, sometimes with odd but valid spellings.
std::string chunkEncode(Rng& rng, std::string_view body, std::string_view eol, bool oddSpelling) {
  static constexpr std::array<std::string_view, 4> kExtensions = {";a=b", "; name=\"q v\"", ";x", ";a=1;b=2"};
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // The piece is at least 1 byte, since a chunk of size 0 would end the body early and the loop
    // would not advance, and never more than what is left. Half the time the upper bound is 16,
    // which yields many tiny chunks; otherwise it is 70000.
    const std::size_t size = std::min(body.size() - pos, between(rng, 1, chance(rng, 0.5) ? 16 : 70000));
    char hex[32];
    // Leading zeros and capital digits are both allowed in a chunk size: 26 is written 1a normally
    // and 001A in the odd spelling.
    std::snprintf(hex, sizeof hex, oddSpelling && chance(rng, 0.5) ? "%04zX" : "%zx", size);
    out += hex;
    if (oddSpelling && chance(rng, 0.3)) out += pick(rng, kExtensions);
    out.append(eol).append(body.substr(pos, size)).append(eol);
    pos += size;
  }
  out += "0";
  if (oddSpelling && chance(rng, 0.3)) out += pick(rng, kExtensions);
  out += eol;
  // A trailer field belongs between the zero chunk's line and the blank line that ends the body,
  // so it has to be added before the last line end.
  if (oddSpelling && chance(rng, 0.3)) out.append("X-Trailer: t").append(eol);
  out += eol;
  return out;
}

// Joins the draft in wire order without checking or escaping anything, so whatever a mutation put
// into a part reaches the server unchanged. The generator is used only when the body still has to
// be cut into chunks.
std::string serialize(Rng& rng, const Draft& d) {
  std::string out = d.prefix;
  out.append(d.method).append(" ").append(d.target).append(" ").append(d.version).append(d.eol);
  for (const std::string& field : d.fields) out.append(field).append(d.eol);
  std::string body = d.body;
  // A POST without a body still announces one, as Content-Length: 0 or as an empty chunked body,
  // so its end is clear. Other methods get framing headers only when they carry a body, and a
  // mutation that framed the body itself is left alone.
  if (!d.bodyFramed && (!d.body.empty() || d.method == "POST")) {
    if (d.chunked) {
      out.append("Transfer-Encoding: chunked").append(d.eol);
      body = chunkEncode(rng, d.body, d.eol, false);
    } else {
      out.append("Content-Length: " + std::to_string(d.body.size())).append(d.eol);
    }
  }
  out.append(d.eol).append(body);
  return out;
}

// Compares the start of the line, with case, so "Host" would also remove any other field whose
// name begins that way.
void removeField(Draft& d, std::string_view namePrefix) {
  std::erase_if(d.fields, [&](const std::string& f) { return f.starts_with(namePrefix); });
}

// ---- routes ---------------------------------------------------------------------------------

struct Shaped {
  Draft draft;
  Planned planned;
};

std::string randomQuery(Rng& rng) {
  static constexpr std::array<std::string_view, 10> kQueries = {
      "",       "?",          "?a=1&b=2", "?%zz",   "?x=%00",       "??",
      "?a=%E2%82%AC", "?&&&=&", "?q=" ,  "?long="};
  std::string q(pick(rng, kQueries));
  // The entry ?long= is completed here with 100 to 9000 more characters, among them bare percent
  // signs that need not form valid escapes.
  if (q == "?long=") q += randomText(rng, between(rng, 100, 9000), "abc%20+=&");
  return q;
}

// A GET, or now and then a HEAD, of the path with a random query.
Shaped getOrHead(Rng& rng, std::string_view path) {
  Shaped s;
  s.draft.method = chance(rng, 0.2) ? "HEAD" : "GET";
  s.draft.target = std::string(path) + randomQuery(rng);
  // Has to follow the method, since the answer to a HEAD request carries no body.
  s.planned.head = s.draft.method == "HEAD";
  return s;
}

Shaped health(Rng& rng, const Site&) { return getOrHead(rng, "/api/health"); }

// Returns the inside of a JSON string without its quotes. The pieces are already escaped and the
// filler needs no escaping, so the result is valid as it is. It starts with a piece and is thus
// never empty or blank, and at most 96 bytes long: four times a 12-byte piece with 12 characters
// of filler.
std::string jsonString(Rng& rng) {
  static constexpr std::array<std::string_view, 8> kPieces = {
      "plain", "\\\"quoted\\\"", "caf\\u00e9", "\xC3\xBC\xC3\xB1\xC3\xAF", "\\ud83d\\ude00", "a\\/b", "tab\\there",
      "line\\nbreak"};
  std::string out;
  const std::size_t n = between(rng, 1, 4);
  for (std::size_t i = 0; i < n; ++i) out += std::string(pick(rng, kPieces)) + randomText(rng, between(rng, 0, 12), kWordChars);
  return out;
}

// Name, email and message are present every time; the optional subject, an unknown key with nested
// values and white space around the object vary, all of it valid JSON.
std::string validContactJson(Rng& rng) {
  std::string body = "{\"name\":\"" + jsonString(rng) + "\",\"email\":\"" + randomText(rng, 8, "abcxyz") +
                     "@example.org\",";
  if (chance(rng, 0.6)) body += "\"subject\":\"" + jsonString(rng) + "\",";
  if (chance(rng, 0.2)) body += "\"extra\":[1,2,{\"k\":null}],";
  body += "\"message\":\"" + jsonString(rng) + "\"}";
  if (chance(rng, 0.2)) body = " \n" + body + " \t";
  return body;
}

// Posts a well-formed message under varying content types, or with none. planRequest charges each
// request made here to the contact budget, which bounds how many of them a run sends.
Shaped contactValid(Rng& rng, const Site&) {
  Shaped s;
  s.draft.method = "POST";
  s.draft.target = "/api/contact" + std::string(chance(rng, 0.2) ? "?ref=x" : "");
  static constexpr std::array<std::string_view, 4> kTypes = {
      "Content-Type: application/json", "Content-Type: application/json; charset=utf-8", "Content-Type: text/plain",
      "X-No-Type: 1"};
  s.draft.fields.emplace_back(pick(rng, kTypes));
  s.draft.body = validContactJson(rng);
  s.draft.chunked = chance(rng, 0.25);
  // Marks the request as one that may store a message. Neither this nor slow is cleared when
  // planRequest mutates the request.
  s.planned.contactPost = true;
  return s;
}

Shaped contactInvalid(Rng& rng, const Site&) {
  Shaped s;
  s.draft.method = "POST";
  s.draft.target = "/api/contact";
  s.draft.fields.emplace_back("Content-Type: application/json");
  static constexpr std::array<std::string_view, 24> kBodies = {
      "",
      "{",
      "[]",
      "null",
      "\"text\"",
      "{\"name\":1,\"email\":2,\"message\":3}",
      "{\"name\":\"a\",\"email\":\"b\"}",
      "{\"name\":\"  \",\"email\":\"b\",\"message\":\"c\"}",
      "{\"name\":\"a\",\"email\":\"b\",\"message\":\"\\u0001\"}",
      "{\"name\":\"a\u0007\",\"email\":\"b\",\"message\":\"c\"}",
      "{\"name\":\"\xff\xfe\",\"email\":\"b\",\"message\":\"c\"}",
      "{\"name\":\"\\ud800\",\"email\":\"b\",\"message\":\"c\"}",
      "{\"name\":\"a\",\"email\":\"b\",\"message\":\"c\"} trailing",
      "{\"name\":\"a\",\"email\":\"b\",\"message\":\"c\",}",
      "\xEF\xBB\xBF{\"name\":\"a\",\"email\":\"b\"}",
      "{\"name\":\"a\",\"email\":\"b\",\"message\":\"c\0d\"}",
      "{\"name\":\"a\",\"name\":\"b\",\"email\":\"c\"}",
      "{\"message\":1e999999}",
      "{\"message\":-0.0e-0}",
      "{\"name\":\"unterminated",
      "{'name':'a'}",
      "{\"name\":\"\\x41\",\"email\":\"b\",\"message\":\"c\"}",
      "{\"name\":tru}",
      "DEEP"};
  std::string body(pick(rng, kBodies));
  // DEEP stands for a body generated here: 100 to 200000 opening brackets, none of them closed, to
  // test how the parser copes with nesting.
  if (body == "DEEP") {
    const std::size_t depth = between(rng, 100, 200000);
    body = std::string(depth, chance(rng, 0.5) ? '[' : '{');
  }
  // One time in ten the chosen body is replaced by a single name of 10000 to 1100000 characters.
  // The upper end lies above 1 MiB (1048576 bytes), and the other fields are missing whatever the
  // length.
  if (chance(rng, 0.1)) body = "{\"name\":\"" + std::string(between(rng, 10000, 1100000), 'n') + "\"}";
  s.draft.body = std::move(body);
  s.draft.chunked = chance(rng, 0.25);
  s.planned.contactPost = true;
  return s;
}

Shaped contactOtherMethod(Rng& rng, const Site&) {
  static constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD", "PUT", "DELETE", "post", "PATCH"};
  Shaped s;
  s.draft.method = pick(rng, kMethods);
  s.draft.target = "/api/contact";
  // The body is valid JSON, so only the method sets these requests apart from real posts. GET and
  // HEAD go without a body.
  if (s.draft.method != "GET" && s.draft.method != "HEAD") s.draft.body = validContactJson(rng);
  s.planned.head = s.draft.method == "HEAD";
  return s;
}

Shaped messages(Rng& rng, const Site&) { return getOrHead(rng, "/api/messages"); }

std::string invalidHostQuery(Rng& rng) {
  static constexpr std::array<std::string_view, 16> kQueries = {
      "",
      "?host=",
      "?host=-1",
      "?host=a%20b",
      "?host=127.0.0.1;id",
      "?host=$(id)",
      "?host=%00",
      "?host=%C3%BC.example",
      "?host=..",
      "?host=LONG",
      "?host=%zz",
      "?HOST=127.0.0.1",
      "?host=127.0.0.1%0a-c1",
      "?host=--help",
      "?host=%2d%2dhelp",
      "?host=a_b"};
  std::string q(pick(rng, kQueries));
  // Starts at 254 because a DNS name has at most 253 characters in text form, so even the shortest
  // of these is too long.
  if (q == "?host=LONG") q = "?host=" + std::string(between(rng, 254, 5000), 'a');
  return q;
}

// Shared by ping and traceroute. One request in ten is a POST; it has no body, so serialize gives
// it Content-Length: 0.
Shaped probe(Rng& rng, std::string_view path, bool valid) {
  Shaped s;
  s.draft.method = chance(rng, 0.1) ? "POST" : "GET";
  if (valid) {
    static constexpr std::array<std::string_view, 4> kHosts = {"?host=127.0.0.1", "?host=localhost",
                                                               "?host=127.0.0.1&host=x", "?host=%20127.0.0.1%20"};
    s.draft.target = std::string(path) + std::string(pick(rng, kHosts));
    // Set only for the valid hosts, where the server has to run the tool before it can answer.
    s.planned.slow = true;
  } else {
    s.draft.target = std::string(path) + invalidHostQuery(rng);
  }
  return s;
}

Shaped pingValid(Rng& rng, const Site&) { return probe(rng, "/api/tools/ping", true); }
Shaped pingInvalid(Rng& rng, const Site&) { return probe(rng, "/api/tools/ping", false); }
Shaped tracerouteValid(Rng& rng, const Site&) { return probe(rng, "/api/tools/traceroute", true); }
Shaped tracerouteInvalid(Rng& rng, const Site&) { return probe(rng, "/api/tools/traceroute", false); }

Shaped whoami(Rng& rng, const Site&) {
  Shaped s;
  s.draft.target = "/api/tools/whoami";
  static constexpr std::array<std::string_view, 7> kForwarded = {
      "", "X-Forwarded-For: 203.0.113.9", "X-Forwarded-For: 203.0.113.9, 10.0.0.1", "X-Forwarded-For: garbage<>\"",
      "X-Forwarded-For: ", "X-Forwarded-For: ,,,", "LONG"};
  std::string field(pick(rng, kForwarded));
  // Replaces the marker by a field value of 1000 to 20000 digits. The empty entry of the table
  // means that no such field is sent at all.
  if (field == "LONG") field = "X-Forwarded-For: " + std::string(between(rng, 1000, 20000), '9');
  if (!field.empty()) s.draft.fields.push_back(field);
  return s;
}

Shaped speedtest(Rng& rng, const Site&) { return getOrHead(rng, "/api/tools/speedtest"); }

// Mixes the three date forms HTTP knows with dates that are well shaped but unusual or impossible,
// such as 31 April, a second numbered 60 or a year before 1970, and with plain garbage.
std::string httpDate(Rng& rng) {
  static constexpr std::array<std::string_view, 10> kDates = {
      "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
      "Fri, 01 Jan 2100 00:00:00 GMT", "Thu, 31 Apr 2026 10:00:00 GMT",  "Mon, 01 Jan 2024 10:00:60 GMT",
      "garbage",                       "",                               "Tue, 99 Xyz 2026 25:61:61 GMT",
      "Wed, 01 Jan 1969 00:00:00 GMT"};
  return std::string(pick(rng, kDates));
}

// Asks for one of the site's files in one of six equally likely ways and notes what can be
// checked. While planned.file is set, a 200 is held against the file's content, so each way that
// makes the content uncertain has to clear it.
Shaped staticFile(Rng& rng, const Site& site) {
  Shaped s;
  const SiteFile& file = pick(rng, std::span<const SiteFile>(site.files));
  s.draft.method = chance(rng, 0.15) ? "HEAD" : "GET";
  s.draft.target = file.target;
  s.planned.head = s.draft.method == "HEAD";
  // Points into site.files, so the site must outlive the plan and its file list must not change
  // while plans are in use.
  s.planned.file = &file;
  const std::size_t size = file.content.size();
  switch (between(rng, 0, 5)) {
    case 0:  // the whole file
      break;
    case 1: {  // one range, valid or not
      // The test for an empty file comes first because size - 1 would wrap; empty files always get
      // an entry from the table below.
      if (size > 0 && chance(rng, 0.7)) {
        const std::size_t first = between(rng, 0, size - 1);
        const std::size_t last = between(rng, first, size - 1);
        s.draft.fields.push_back("Range: bytes=" + std::to_string(first) + "-" + std::to_string(last));
        s.planned.rangeFirst = first;
        // Both ends of a byte range are included, hence the + 1: bytes=2-5 starts at 2 and is 4
        // bytes long.
        s.planned.rangeLength = last - first + 1;
        s.planned.rangeChecked = true;
      } else {
        // These go out with rangeChecked left alone, because the server may ignore, refuse or
        // serve them: bytes=-1, for one, is a valid request for the last byte.
        static constexpr std::array<std::string_view, 9> kRanges = {
            "bytes=99999999-", "bytes=5-1", "bytes=-0", "items=0-1", "bytes=", "bytes=--1", "bytes=0-0,-1",
            "bytes=-1", "bytes=18446744073709551616-"};
        s.draft.fields.push_back("Range: " + std::string(pick(rng, kRanges)));
      }
      break;
    }
    case 2: {  // many ranges
      std::string ranges = "Range: bytes=";
      const std::size_t n = between(rng, 2, 300);
      for (std::size_t i = 0; i < n; ++i) {
        // The first position may lie up to 10 bytes past the end of the file, so satisfiable,
        // overlapping and unsatisfiable ranges mix in one field. The last position is never below
        // the first.
        const std::size_t first = between(rng, 0, size + 10);
        ranges += (i ? "," : "") + std::to_string(first) + "-" + std::to_string(first + between(rng, 0, 100));
      }
      s.draft.fields.push_back(ranges);
      break;
    }
    case 3: {  // preconditions
      static constexpr std::array<std::string_view, 5> kNames = {"If-Modified-Since", "If-Unmodified-Since",
                                                                 "If-Range", "If-None-Match", "If-Match"};
      const std::size_t n = between(rng, 1, 3);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string name(pick(rng, kNames));
        // If-None-Match and If-Match take entity tags, the two date conditions take dates, and
        // If-Range may carry either. As names are drawn independently, the same field can appear
        // twice in one request.
        const bool tagged = name == "If-None-Match" || name == "If-Match" || (name == "If-Range" && chance(rng, 0.5));
        static constexpr std::array<std::string_view, 5> kTags = {"*", "\"abc\"", "W/\"abc\"", "\"a\", \"b\"", "junk"};
        s.draft.fields.push_back(name + ": " + (tagged ? std::string(pick(rng, kTags)) : httpDate(rng)));
      }
      if (chance(rng, 0.5)) s.draft.fields.emplace_back("Range: bytes=0-3");
      s.planned.file = nullptr;  // a 200 may still be partial under If-Range; keep the check to plain GETs
      break;
    }
    case 4:  // with a query string
      s.draft.target += randomQuery(rng);
      break;
    default:  // missing neighbour
      // For /dir/a.txt this asks for /dir/a.txt.missing, or for /dir/a.txt/ as if the file were a
      // folder.
      s.draft.target += chance(rng, 0.5) ? ".missing" : "/";
      s.planned.file = nullptr;
  }
  return s;
}

Shaped directory(Rng& rng, const Site& site) {
  Shaped s;
  std::string target = pick(rng, std::span<const std::string>(site.directories));
  // The root is kept whole, since without its slash the target would be empty.
  if (chance(rng, 0.3) && target.size() > 1) target.pop_back();  // redirected to the slash form
  s.draft.method = chance(rng, 0.15) ? "HEAD" : "GET";
  s.draft.target = target;
  s.planned.head = s.draft.method == "HEAD";
  return s;
}

Shaped oddPath(Rng& rng, const Site&) {
  static constexpr std::array<std::string_view, 30> kTargets = {
      "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/dir/..%2f..%2fetc/passwd", "/%c0%ae%c0%ae/etc/passwd",
      "/data/messages.toon", "/data/pageviews.toon", "/data/", "/data", "/./data/messages.toon",
      "/dir/../data/messages.toon", "/%64ata/messages.toon", "/data%2fmessages.toon", "/DATA/messages.toon",
      "/data/../data/pageviews.toon", "/%00", "/a%00b", "/%", "/%zz", "/%252e%252e/", "//", "/./",
      "/dir//sub/./../", "/dir\\..\\data\\messages.toon", "/dir;param", "/dir/#frag", "/api/health/",
      "/api//health", "/api/tools/", "/api/tools/ping/", "/index.html/"};
  Shaped s;
  s.draft.target = pick(rng, kTargets);
  // The two replacements are drawn independently and the second wins, so a table entry is sent in
  // about 81 of 100 cases (0.9 times 0.9).
  if (chance(rng, 0.1)) s.draft.target = "/" + std::string(between(rng, 2000, 70000), 'p');
  // The alphabet is used character by character, not as escapes. The percent sign fills 5 of its
  // 21 places, so broken and valid escapes both turn up often.
  if (chance(rng, 0.1)) s.draft.target = "/" + randomText(rng, between(rng, 1, 300), "%2e/.aZ09%c3%bc%ff%25");
  return s;
}

Shaped options(Rng& rng, const Site&) {
  static constexpr std::array<std::string_view, 5> kTargets = {"/api/contact", "/api/tools/ping?host=127.0.0.1",
                                                               "/", "/index.html", "*"};
  Shaped s;
  s.draft.method = "OPTIONS";
  s.draft.target = pick(rng, kTargets);
  if (chance(rng, 0.3)) s.draft.fields.emplace_back("Access-Control-Request-Method: POST");
  return s;
}

// Takes a drafted health or file request and swaps the method, so the query, range and
// precondition fields of the original stay in place.
Shaped oddMethod(Rng& rng, const Site& site) {
  static constexpr std::array<std::string_view, 11> kMethods = {
      "PUT", "DELETE", "PATCH", "TRACE", "CONNECT", "FOO", "get", "G\x01T", "PROPFIND", "LONG", "M-SEARCH"};
  Shaped s = chance(rng, 0.5) ? health(rng, site) : staticFile(rng, site);
  s.draft.method = pick(rng, kMethods);
  if (s.draft.method == "LONG") s.draft.method = std::string(between(rng, 100, 20000), 'M');
  // The expectations were made for GET or HEAD and no longer hold under another method, so they
  // are dropped.
  s.planned.head = false;
  s.planned.file = nullptr;
  s.planned.rangeChecked = false;
  // CONNECT takes a host and port as its target instead of a path.
  if (s.draft.method == "CONNECT") s.draft.target = "127.0.0.1:80";
  if (chance(rng, 0.3)) s.draft.body = randomText(rng, between(rng, 0, 5000), kWordChars);
  return s;
}

// ---- mutations of a drafted request ---------------------------------------------------------

struct Mutation {
  const char* name;
  // Rewrites the draft; returns false when the request may no longer be complete on the wire.
  std::function<bool(Rng&, Draft&, Planned&)> apply;
};

// Common end of the mutations that frame the body themselves. It returns true so that a mutation
// can return the call directly; those whose request may be incomplete ignore the result and return
// false.
bool setBodyFraming(Draft& d, std::vector<std::string> fields, std::string encodedBody) {
  for (auto& f : fields) d.fields.push_back(std::move(f));
  d.body = std::move(encodedBody);
  d.bodyFramed = true;
  return true;
}

// Framing mutations can hit a draft without a body, such as a GET; this gives them 1 to 40
// characters, so there is something to frame.
std::string bodyOr(Rng& rng, const Draft& d) {
  return d.body.empty() ? randomText(rng, between(rng, 1, 40), kWordChars) : d.body;
}

const std::vector<Mutation>& mutations() {
  // Built once, on the first call; C++ makes that safe when several client threads arrive
  // together, and afterwards the list is only read. The entries with a NUL pass an explicit
  // length, because a string built from the bare literal would end at the NUL.
  static const std::vector<Mutation> kMutations = {
      {"bare-lf", [](Rng&, Draft& d, Planned&) { d.eol = "\n"; return true; }},
      {"mixed-eol", [](Rng&, Draft& d, Planned&) { d.eol = "\n"; d.prefix = "\r\n"; return true; }},
      {"obs-fold", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("X-Folded: first"); d.fields.emplace_back("  continued"); return true; }},
      {"folded-host", [](Rng&, Draft& d, Planned&) { removeField(d, "Host"); d.fields.emplace_back("Host:"); d.fields.emplace_back(" 127.0.0.1"); return true; }},
      {"nul-in-field", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back(std::string("X-Nul: a\0b", 10)); return true; }},
      {"nul-in-name", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back(std::string("X-N\0l: a", 8)); return true; }},
      {"nul-in-target", [](Rng&, Draft& d, Planned&) { d.target += std::string("\0x", 2); return true; }},
      {"ctl-in-field", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("X-Ctl: a\x01\x7f\x1b[0m"); return true; }},
      {"huge-field", [](Rng& rng, Draft& d, Planned&) { d.fields.push_back("X-Big: " + std::string(between(rng, 8000, 100000), 'b')); return true; }},
      {"many-fields", [](Rng& rng, Draft& d, Planned&) {
         // With 5000 fields, X-F0 to X-F4999, the header grows by 58890 bytes, although each line
         // is short: this presses on the number of fields, where huge-field presses on the size of
         // one.
         const std::size_t n = between(rng, 100, 5000);
         for (std::size_t i = 0; i < n; ++i) d.fields.push_back("X-F" + std::to_string(i) + ": v");
         return true;
       }},
      {"no-colon", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("NoColonHere"); return true; }},
      {"space-before-colon", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("X-Space : v"); return true; }},
      {"empty-name", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back(": v"); return true; }},
      {"no-host", [](Rng&, Draft& d, Planned&) { removeField(d, "Host"); return true; }},
      {"two-hosts", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("Host: other.example"); return true; }},
      {"empty-host", [](Rng&, Draft& d, Planned&) { removeField(d, "Host"); d.fields.emplace_back("Host:"); return true; }},
      {"http10", [](Rng&, Draft& d, Planned&) { d.version = "HTTP/1.0"; return true; }},
      {"http10-keep-alive", [](Rng&, Draft& d, Planned&) { d.version = "HTTP/1.0"; d.fields.emplace_back("Connection: Keep-Alive"); return true; }},
      {"http11-close", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("Connection: close"); return true; }},
      {"connection-list", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("Connection: keep-alive, Upgrade, close, X-Hop"); return true; }},
      {"upgrade", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("Connection: Upgrade"); d.fields.emplace_back("Upgrade: websocket"); return true; }},
      {"version-odd", [](Rng& rng, Draft& d, Planned&) {
         static constexpr std::array<std::string_view, 7> kVersions = {"HTTP/1.2", "HTTP/2.0", "http/1.1", "HTTP/1.1 ", "HTTP/01.1", "HTTP/1", "HTTP/9.9"};
         d.version = pick(rng, kVersions);
         return true;
       }},
      {"absolute-form", [](Rng&, Draft& d, Planned&) { d.target = "http://127.0.0.1" + d.target; return true; }},
      {"expect-continue", [](Rng& rng, Draft& d, Planned&) { d.fields.emplace_back("Expect: 100-continue"); d.body = bodyOr(rng, d); return true; }},
      {"expect-odd", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("Expect: 200-ok"); return true; }},
      {"tab-separators", [](Rng&, Draft& d, Planned&) { d.fields.emplace_back("X-Tab:\tv\t"); return true; }},
      {"cl-duplicate", [](Rng& rng, Draft& d, Planned&) {
         const std::string body = bodyOr(rng, d);
         const std::string cl = "Content-Length: " + std::to_string(body.size());
         return setBodyFraming(d, {cl, cl}, body);
       }},
      {"cl-conflict", [](Rng& rng, Draft& d, Planned&) {
         const std::string body = bodyOr(rng, d);
         setBodyFraming(d, {"Content-Length: " + std::to_string(body.size()), "Content-Length: " + std::to_string(body.size() + 1)}, body);
         return false;  // taken by the larger length, the request is one byte short
       }},
      {"cl-list", [](Rng& rng, Draft& d, Planned&) {
         const std::string body = bodyOr(rng, d);
         const std::string n = std::to_string(body.size());
         return setBodyFraming(d, {"Content-Length: " + n + ", " + n}, body);
       }},
      {"cl-odd-number", [](Rng& rng, Draft& d, Planned&) {
         static constexpr std::array<std::string_view, 7> kValues = {"+1", "-1", "0x1", " 1 ", "1.0", "99999999999999999999999", ""};
         return setBodyFraming(d, {"Content-Length: " + std::string(pick(rng, kValues))}, "x");
       }},
      {"cl-short", [](Rng& rng, Draft& d, Planned& p) {
         p.answersAllowed = 2;  // what the length leaves over is the next request
         p.last = true;
         const std::string body = bodyOr(rng, d) + "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         // At most half of the bytes are declared. With a 10-byte body the total is 55, as the
         // request behind it takes 45, so the length is 0 to 27 and at least 28 bytes are left
         // over to be read as something else.
         return setBodyFraming(d, {"Content-Length: " + std::to_string(between(rng, 0, body.size() / 2))}, body);
       }},
      {"cl-long", [](Rng& rng, Draft& d, Planned&) {
         const std::string body = bodyOr(rng, d);
         setBodyFraming(d, {"Content-Length: " + std::to_string(body.size() + between(rng, 1, 1000))}, body);
         // The declared length exceeds what is sent by 1 to 1000 bytes, so the server may rightly
         // keep waiting and no answer can be demanded.
         return false;
       }},
      {"cl-huge", [](Rng& rng, Draft& d, Planned&) {
         // From one byte over 1 MiB up to 3 MiB. The body is built in full and matches its length,
         // so the request is complete on the wire.
         const std::size_t size = between(rng, 1024 * 1024 + 1, 3 * 1024 * 1024);
         return setBodyFraming(d, {"Content-Length: " + std::to_string(size)}, std::string(size, 'h'));
       }},
      {"chunked-huge", [](Rng& rng, Draft& d, Planned&) {
         return setBodyFraming(d, {"Transfer-Encoding: chunked"}, chunkEncode(rng, std::string(between(rng, 1024 * 1024 + 1, 2 * 1024 * 1024), 'c'), "\r\n", false));
       }},
      {"chunked-odd", [](Rng& rng, Draft& d, Planned&) {
         return setBodyFraming(d, {"Transfer-Encoding: chunked"}, chunkEncode(rng, bodyOr(rng, d), d.eol, true));
       }},
      {"chunked-and-cl", [](Rng& rng, Draft& d, Planned&) {
         const std::string body = chunkEncode(rng, bodyOr(rng, d), "\r\n", false);
         // The length is drawn without regard to the chunks, so the two headers nearly always
         // disagree about where the body ends.
         return setBodyFraming(d, {"Content-Length: " + std::to_string(between(rng, 0, body.size())), "Transfer-Encoding: chunked"}, body);
       }},
      {"chunked-bad-size", [](Rng& rng, Draft& d, Planned&) {
         static constexpr std::array<std::string_view, 8> kBodies = {
             "fffffffffffffffffff\r\nx\r\n0\r\n\r\n", "-1\r\nx\r\n0\r\n\r\n", "5 \r\nhello\r\n0\r\n\r\n", "z\r\n\r\n",
             "5\r\nhelloXX0\r\n\r\n", "5\nhello\n0\n\n", "0x5\r\nhello\r\n0\r\n\r\n", "1;\r\nx\r\n0\r\n\r\n"};
         const std::string body(pick(rng, kBodies));
         setBodyFraming(d, {"Transfer-Encoding: chunked"}, body);
         return body.find('\r') != std::string::npos;  // chunk lines ended by LF alone may be waited on
       }},
      {"chunked-unfinished", [](Rng&, Draft& d, Planned&) {
         setBodyFraming(d, {"Transfer-Encoding: chunked"}, "5\r\nhello\r\n");
         // The closing zero chunk is missing, so the body never ends and an answer may not come.
         return false;
       }},
      {"te-variant", [](Rng& rng, Draft& d, Planned& p) {
         // Spellings of plain chunked frame the body, and the request behind it is a second one;
         // any other coding must not let the body be read as a request.
         static constexpr std::array<std::string_view, 10> kCodings = {
             "xchunked", "chunked, identity", "identity", "gzip, chunked", "\"chunked\"",
             "Chunked", " chunked", "chunked ", "chunked,", "chunked;q=1"};
         const std::size_t which = between(rng, 0, kCodings.size() - 1);
         // The order of the table matters: entries 0 to 4 are other codings, and from index 5 on
         // come the spellings of plain chunked. A new entry must go on the right side of that
         // line, or this number must change.
         if (which >= 5) p.answersAllowed = 2;
         p.last = true;
         const std::string body = chunkEncode(rng, bodyOr(rng, d), "\r\n", false) + "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         return setBodyFraming(d, {"Transfer-Encoding: " + std::string(kCodings[which])}, body);
       }},
      {"te-twice", [](Rng& rng, Draft& d, Planned&) {
         return setBodyFraming(d, {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, chunkEncode(rng, bodyOr(rng, d), "\r\n", false));
       }},
      {"te-http10", [](Rng& rng, Draft& d, Planned&) {
         d.version = "HTTP/1.0";
         return setBodyFraming(d, {"Transfer-Encoding: chunked"}, chunkEncode(rng, bodyOr(rng, d), "\r\n", false));
       }},
      {"leading-blank-lines", [](Rng&, Draft& d, Planned&) { d.prefix = "\r\n\r\n"; return true; }},
      {"request-line-spaces", [](Rng&, Draft& d, Planned&) { d.method += " "; return true; }},
  };
  return kMutations;
}

// ---- raw junk -------------------------------------------------------------------------------

Planned junk(Rng& rng) {
  static constexpr std::array<std::string_view, 10> kShapes = {
      "GET /\r\n",
      "\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n\r\n\r\n",
      "          ",
      "GET / HTTP/1.1\r\n\r",
      "RANDOM",
      "LONGLINE",
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX: \xff\xfe\xfd\r\n\r\n"};
  Planned p;
  p.kind = "junk";
  p.bytes = std::string(pick(rng, kShapes));
  // RANDOM and LONGLINE are markers that are replaced here by 1 to 20000 random bytes, or by a
  // request line of at least 60000 characters that never ends.
  if (p.bytes == "RANDOM") p.bytes = randomBytes(rng, between(rng, 1, 20000));
  if (p.bytes == "LONGLINE") p.bytes = "GET /" + std::string(between(rng, 60000, 200000), 'L');
  p.answerDue = false;
  p.answersAllowed = 2;  // an empty line after a request may be taken as a request of its own
  p.last = true;
  return p;
}

struct Kind {
  const char* name;
  // Relative share, not a percentage. The weights add up to 85, so static-file with 20 makes up
  // about 23.5 percent of the requests.
  int weight;
  Shaped (*make)(Rng&, const Site&);
};

// planRequest refers to the contact-invalid row by its index, 2, so rows must not be inserted or
// moved above it without changing that number. The row without a function is recognised by its
// null pointer and has no name to report.
constexpr std::array<Kind, 17> kKinds = {{
    {"health", 10, health},
    {"contact-valid", 4, contactValid},
    {"contact-invalid", 8, contactInvalid},
    {"contact-other-method", 3, contactOtherMethod},
    {"messages", 2, messages},
    {"ping-valid", 2, pingValid},
    {"ping-invalid", 3, pingInvalid},
    {"traceroute-valid", 1, tracerouteValid},
    {"traceroute-invalid", 2, tracerouteInvalid},
    {"whoami", 4, whoami},
    {"speedtest", 2, speedtest},
    {"static-file", 20, staticFile},
    {"directory", 5, directory},
    {"odd-path", 8, oddPath},
    {"options", 3, options},
    {"odd-method", 4, oddMethod},
    {nullptr, 4, nullptr},  // raw junk
}};

}  // namespace

// Builds one request from start to end: a kind is drawn by weight, its generator drafts the
// request and the expectations, about a third are then mutated, and the result is serialised. The
// order is fixed, since a mutation can only work on the draft and may change what is expected of
// the answer.
Planned planRequest(Rng& rng, const Site& site, std::atomic<int>& contactBudget) {
  static const std::discrete_distribution<std::size_t> kPick = [] {
    std::vector<double> weights;
    for (const Kind& k : kKinds) weights.push_back(k.weight);
    return std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }();
  // Drawing from a distribution is not a const operation and may change its state, so each call
  // works on its own copy; the shared one is only read and needs no lock.
  auto pickKind = kPick;
  const Kind* kind = &kKinds[pickKind(rng)];
  // fetch_sub returns the value before the subtraction, so a budget of 1 still allows one message
  // and the next draw, seeing 0, becomes contact-invalid. The type is tested first, so no other
  // kind uses up the budget. As the clients share it, who gets the last messages depends on thread
  // timing, not on the seed alone.
  if (kind->make == contactValid && contactBudget.fetch_sub(1) <= 0) kind = &kKinds[2];
  if (kind->make == nullptr) return junk(rng);

  Shaped shaped = kind->make(rng, site);
  Planned planned = std::move(shaped.planned);
  planned.kind = kind->name;
  if (chance(rng, 0.35)) {
    const auto& all = mutations();
    // Each mutation is equally likely and a request gets just one, so a mutation always finds the
    // draft as its generator left it, with CRLF line ends and the body not yet framed.
    const Mutation& m = all[between(rng, 0, all.size() - 1)];
    planned.mutation = m.name;
    // A rejected HEAD request may still get a body; mutate only requests whose answer has one.
    if (shaped.draft.method == "HEAD") shaped.draft.method = "GET";
    planned.head = false;
    // The mutation gets planned as well, since some raise the number of answers allowed. Its
    // result decides whether an answer is owed: false means that the server may still be waiting
    // for more bytes.
    planned.answerDue = m.apply(rng, shaped.draft, planned);
    // A mutated request may be answered in any way; only its shape is still checked.
    planned.file = nullptr;
    // Cleared together with the file, as a changed version, target or header may turn the expected
    // partial answer into a full one or an error.
    planned.rangeChecked = false;
  }
  planned.bytes = serialize(rng, shaped.draft);
  return planned;
}

}  // namespace orvane::hostile
