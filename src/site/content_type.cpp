// Content types by extension and by the web's sniffing rules.
#include "site/content_type.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "storage/file_io.hpp"
#include "text/ascii.hpp"

namespace orvane::site {

namespace {

using namespace std::string_view_literals;

// Finds a content type in two independent ways: by looking up the name's extension in a table
// filled at construction, or by testing a file's first bytes. Table keys are lower case with their
// dot, and the first entry stored for an extension stays, so the built-in rows must go in before a
// mime.types text. Sniffing keeps no state: it is an ordered chain in which the first hit returns,
// from HTML and XML through the signature tables and the mp4, webm and mp3 parsers to a scan for
// binary bytes.
constexpr std::string_view kUtf8 = "; charset=utf-8";

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::asciiLower(c);
  return out;
}

// char may be signed, so bytes from 0x80 up are converted before they are compared or shifted;
// 0xFF could otherwise read as -1. There is no bounds check: callers test the length first.
unsigned char byteAt(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// The web's common types; a system table never overrides these.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".xml", "text/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
};

// One row of a sniffing table: the bytes where the mask is 0xFF must equal the pattern's.
struct Signature {
  // Must be 0 wherever the mask is 0, because the input byte is masked before the comparison. The
  // input must be at least this long, masked bytes included.
  std::string_view pattern;
  // When given, it must be as long as the pattern, since both are read with the same index.
  std::string_view mask;  // empty: every byte counts
  std::string_view type;
};

bool matches(std::string_view input, const Signature& sig) {
  if (input.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    const unsigned char mask = sig.mask.empty() ? 0xFF : byteAt(sig.mask, i);
    if ((byteAt(input, i) & mask) != byteAt(sig.pattern, i)) return false;
  }
  return true;
}

// Rows are tried in table order. The result points into the table, which must outlive it; the
// tables here have static storage.
const Signature* firstMatch(std::string_view input, std::span<const Signature> table) {
  for (const Signature& sig : table) {
    if (matches(input, sig)) return &sig;
  }
  return nullptr;
}

bool isWhitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, so text with terminal
// colour codes stays text. Bytes from 0x80 up are not binary either, which lets UTF-8 through.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Tags that mark HTML when they open the text (after white space), in any letter case, followed by
// a blank or ">".
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",      "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",      "<!--"};

// Only the text is upper-cased, so the tag must be given in upper case.
bool opensWithHtmlTag(std::string_view text, std::string_view tag) {
  // The extra byte is the terminator: input that ends right after "<html" does not count as HTML.
  if (text.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (text::asciiUpper(text[i]) != tag[i]) return false;
  }
  const char terminator = text[tag.size()];
  // Without this test "<P" would claim "<pre>". With it "<body>" fails at "<B", whose next byte is
  // "o", and is found by its own row.
  return terminator == ' ' || terminator == '>';
}

// The sv suffix keeps the zero bytes inside the literals; converting from a plain const char*
// would stop at the first one. The masked bytes after a byte-order mark may hold anything but must
// be there.
constexpr Signature kTextSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

// RIFF opens several formats, so the WebP row skips the four size bytes after it and decides on
// the name that follows. The media table does the same for AVI and WAVE.
constexpr Signature kImageSignatures[] = {
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
};

// Some literals are split because a hex escape takes every hex digit after it: "\x00AVI" would
// read the A as part of the escape.
constexpr Signature kMediaSignatures[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// In the first row only "LP" is compared; the masked run before it just fixes its offset, so
// shorter input cannot match.
constexpr Signature kFontSignatures[] = {
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
};

constexpr Signature kArchiveSignatures[] = {
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
};

// Needs four bytes from at on. Each is widened to 32 bits before the shift, so a high top byte
// never reaches the sign bit of an int.
std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{byteAt(bytes, at)} << 24) | (std::uint32_t{byteAt(bytes, at + 1)} << 16) |
         (std::uint32_t{byteAt(bytes, at + 2)} << 8) | std::uint32_t{byteAt(bytes, at + 3)};
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool isMp4(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(bytes, 0);
  // The whole box must lie within the bytes given, which also keeps the brand loop below in
  // bounds.
  if (bytes.size() < boxSize || boxSize % 4 != 0) return false;
  if (bytes.substr(4, 4) != "ftyp") return false;
  if (bytes.substr(8, 3) == "mp4") return true;
  // Bytes 8 to 11 are the major brand and 12 to 15 the minor version, so the compatible brands
  // start at 16, four bytes each. With a box of 24 bytes holding "iso2" and "mp41", 16 fails and
  // 20 matches. Only three letters are compared, so mp41 and mp42 both count.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (bytes.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length of the EBML variable-size integer whose first byte is given.
std::size_t vintLength(unsigned char first) {
  unsigned mask = 0x80;
  std::size_t length = 1;
  // The leading zero bits give the length: 0x84 has none and yields 1, 0x40 yields 2. The bound
  // stops a first byte of 0 at 8.
  while (length < 8 && (first & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// The pattern at offset, after any number of zero bytes.
bool matchesPadded(std::string_view bytes, std::size_t offset, std::string_view pattern) {
  while (offset < bytes.size() && bytes[offset] == '\0') ++offset;
  // offset is at most the size here provided the caller passed one in range; substr throws beyond
  // that.
  return bytes.substr(offset).starts_with(pattern);
}

// A Matroska file whose DocType element says "webm".
bool isWebm(std::string_view bytes) {
  if (!bytes.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  // Searches for the DocType element's id, 0x42 0x82, near the start instead of walking the
  // elements. The first one found decides; no later one is tried.
  for (std::size_t at = 4; at + 1 < bytes.size() && at < 38; ++at) {
    if (byteAt(bytes, at) != 0x42 || byteAt(bytes, at + 1) != 0x82) continue;
    at += 2;
    if (at >= bytes.size()) return false;
    // Steps over the element's size field to its value. For 42 82 84 "webm" at offset 9, at goes
    // to 11, the size byte 0x84 is one byte long, and the value starts at 12.
    at += vintLength(byteAt(bytes, at));
    if (at + 4 >= bytes.size()) return false;
    return matchesPadded(bytes, at, "webm");
  }
  return false;
}

// An MPEG audio frame header at offset; gives the frame's length in bytes, or 0 when none is there.
std::size_t mp3FrameLength(std::string_view bytes, std::size_t at) {
  if (bytes.size() < at + 4) return 0;
  const unsigned b1 = byteAt(bytes, at + 1);
  const unsigned b2 = byteAt(bytes, at + 2);
  // A frame starts with eleven set bits: all of the first byte and the top three of the second.
  if (byteAt(bytes, at) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  const unsigned version = (b1 & 0x18) >> 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
  const unsigned layer = (b1 & 0x06) >> 1;
  const unsigned bitRateIndex = (b2 & 0xF0) >> 4;
  const unsigned sampleRateIndex = (b2 & 0x0C) >> 2;
  // Rejects reserved and unusable values before they index the tables: bit rate 15 and sample rate
  // 3 would be out of range, and bit rate 0 (free format) gives no length.
  if (version == 1 || layer == 0 || bitRateIndex == 0 || bitRateIndex == 15 || sampleRateIndex == 3) return 0;
  static constexpr std::array<unsigned, 15> kMpeg1Kbps = {0,   32,  40,  48,  56,  64,  80, 96,
                                                          112, 128, 160, 192, 224, 256, 320};
  static constexpr std::array<unsigned, 15> kMpeg2Kbps = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr std::array<unsigned, 3> kMpeg1Hz = {44100, 48000, 32000};
  const unsigned kbps = version == 3 ? kMpeg1Kbps[bitRateIndex] : kMpeg2Kbps[bitRateIndex];
  // MPEG-2 halves the MPEG-1 sample rates and MPEG-2.5 quarters them.
  const unsigned divisor = version == 3 ? 1 : (version == 2 ? 2 : 4);
  const unsigned hz = kMpeg1Hz[sampleRateIndex] / divisor;
  const unsigned scale = version == 3 ? 144 : 72;
  const unsigned padding = (b2 & 0x02) >> 1;
  // Integer division drops the fraction before padding is added: 144 * 128 * 1000 / 44100 gives
  // 417.
  return scale * kbps * 1000 / hz + padding;
}

// Two MPEG audio frames in a row, without an ID3 tag in front.
bool isMp3WithoutId3(std::string_view bytes) {
  const std::size_t first = mp3FrameLength(bytes, 0);
  if (first < 4) return false;
  // A lone header could be chance, so a second one must start exactly where the first frame ends,
  // with its four bytes inside the input.
  return mp3FrameLength(bytes, first) != 0;
}

}  // namespace

ContentTypes::ContentTypes() {
  for (const auto& [extension, type] : kBuiltIn) byExtension_.emplace(extension, type);
}

void ContentTypes::addMimeTypes(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::string type;
    for (;;) {
      // "\r" counts as a blank, so files with CRLF line ends parse the same.
      const std::size_t start = line.find_first_not_of(" \t\r\v\f");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.find_first_of(" \t\r\v\f"), line.size());
      const std::string_view word = line.substr(0, stop);
      line.remove_prefix(stop);
      // Words are never empty, so an empty type means this is the line's first word; the words
      // after it are extensions.
      if (type.empty()) {
        type = lowerCase(word);
        if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type.append(kUtf8);
        continue;
      }
      byExtension_.emplace("." + lowerCase(word), type);  // never replaces an entry
    }
  }
}

ContentTypes ContentTypes::fromSystem() {
  ContentTypes out;
  // A failed read is not an error: the built-in table is returned as it is.
  if (auto text = storage::readFile("/etc/mime.types")) out.addMimeTypes(*text);
  return out;
}

std::optional<std::string> ContentTypes::byName(std::string_view fileName) const {
  // Dots in directory names must not count: "dir.d/file" has no extension.
  if (const std::size_t slash = fileName.rfind('/'); slash != std::string_view::npos) {
    fileName.remove_prefix(slash + 1);
  }
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The last dot decides, so "archive.tar.gz" looks up ".gz". Keys are stored in lower case, hence
  // the conversion.
  const auto it = byExtension_.find(lowerCase(fileName.substr(dot)));
  if (it == byExtension_.end()) return std::nullopt;
  return it->second;
}

std::string sniffContentType(std::string_view head) {
  head = head.substr(0, std::min(head.size(), kSniffBytes));

  std::size_t start = 0;
  while (start < head.size() && isWhitespaceByte(byteAt(head, start))) ++start;
  // White space is skipped only for the HTML and XML tests; the signatures below are matched
  // against head from its very first byte.
  const std::string_view text = head.substr(start);
  for (std::string_view tag : kHtmlTags) {
    if (opensWithHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Must run before the binary scan: UTF-16 text usually holds zero bytes and is recognised only
  // by its byte-order mark.
  for (std::span<const Signature> table : {std::span<const Signature>(kTextSignatures),
                                           std::span<const Signature>(kImageSignatures)}) {
    if (const Signature* sig = firstMatch(head, table)) return std::string(sig->type);
  }
  if (const Signature* sig = firstMatch(head, kMediaSignatures)) return std::string(sig->type);
  if (isMp4(head)) return "video/mp4";
  if (isWebm(head)) return "video/webm";
  if (isMp3WithoutId3(head)) return "audio/mpeg";
  for (std::span<const Signature> table : {std::span<const Signature>(kFontSignatures),
                                           std::span<const Signature>(kArchiveSignatures)}) {
    if (const Signature* sig = firstMatch(head, table)) return std::string(sig->type);
  }

  for (const char c : head) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  // Empty input ends up here too, as it matches no signature and has no binary byte.
  return "text/plain; charset=utf-8";
}

}  // namespace orvane::site
