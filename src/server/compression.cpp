// Accept-Encoding negotiation and gzip (zlib) and brotli compression.
#include "server/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "server/http.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace orvane::server {

namespace {

using text::trim;

// A weight ("0", "0.5", "1.000") in thousandths; nullopt when malformed.
std::optional<int> parseWeight(std::string_view text) {
  // Five characters leave room for three decimals at most ("0.125"), so scale is still 1 or more
  // for each digit read below.
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = (text[0] - '0') * 1000;
  if (text.size() > 1) {
    if (text[1] != '.') return std::nullopt;
    int scale = 100;
    // "0.85" adds 8 * 100 and 5 * 10 to give 850. A text that ends at the point ("0.") has no
    // digits to read and counts as 0.
    for (const char c : text.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  // The first check lets a leading 1 through with any decimals, so "1.001" gets as far as 1001 and
  // is turned down here.
  if (thousandths > 1000) return std::nullopt;
  return thousandths;
}

// Inputs above this are compressed at a lower quality: brotli's best takes about a second per
// megabyte.
constexpr std::size_t kLargeInput = 256 * 1024;

boost::system::result<std::string> brotli(std::string_view data, Effort effort) {
  // The bound is 0 only when it would overflow size_t; empty data still gets a few bytes of room,
  // so an empty buffer means failure.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) return boost::system::error_code(EOVERFLOW, boost::system::generic_category());
  // Passed in as the room available and set by the encoder to the length written, to which the
  // buffer is cut afterwards.
  std::size_t size = out.size();
  // The limit itself still counts as small: with Best, 262144 bytes get the top quality and 262145
  // get 5. Fast ignores the size.
  const int quality = effort == Effort::Fast ? 4 : data.size() > kLargeInput ? 5 : BROTLI_MAX_QUALITY;
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return boost::system::error_code(EINVAL, boost::system::generic_category());
  }
  out.resize(size);
  return out;
}

boost::system::result<std::string> gzip(std::string_view data, Effort effort) {
  // Zeroed, so that zalloc and zfree are null and zlib uses its own allocator.
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper.
  const int level = effort == Effort::Fast ? 5 : data.size() > kLargeInput ? 6 : Z_BEST_COMPRESSION;
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return boost::system::error_code(ENOMEM, boost::system::generic_category());
  }
  // Asked after deflateInit2, because the bound depends on the stream's settings, wrapper
  // included. Room for the worst case is what lets a single Z_FINISH call do the whole job.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  // zlib declares next_in without const but only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t size = stream.total_out;
  // Released before the result is judged, so a failed deflate frees the stream's state too.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return boost::system::error_code(EINVAL, boost::system::generic_category());
  out.resize(size);
  return out;
}

}  // namespace

// One pass collects the weights of br, gzip and "*", where -1 means not named; a coding named
// twice keeps its last valid weight. With "*;q=0.1, br;q=0" brotli stays at 0, gzip takes the 100
// of "*", and gzip wins.
Coding chooseCoding(std::string_view acceptEncoding) {
  int brotliWeight = -1;
  int gzipWeight = -1;
  int anyWeight = -1;
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    std::string_view element = acceptEncoding.substr(0, comma);
    // After the last element the rest becomes empty, which ends the loop. Empty elements, as in
    // ",,gzip", match no name and change nothing.
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    // The blanks around a list element and its parameter are HTTP's optional white space: blanks and tabs.
    const std::string_view name = text::trimBlanks(element.substr(0, semicolon));
    int weight = 1000;
    if (semicolon != std::string_view::npos) {
      const std::string_view parameter = text::trimBlanks(element.substr(semicolon + 1));
      // Skipping the element leaves its coding unnamed rather than refused, so in "br;q=2, *"
      // brotli still takes the weight of "*". All text after the first semicolon is one parameter,
      // so a second one makes the weight malformed.
      if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
      const auto parsed = parseWeight(text::trimBlanks(parameter.substr(2)));
      if (!parsed) continue;
      weight = *parsed;
    }
    if (text::equalsIgnoreCase(name, "br")) {
      brotliWeight = weight;
    } else if (text::equalsIgnoreCase(name, "gzip") || text::equalsIgnoreCase(name, "x-gzip")) {
      gzipWeight = weight;
    } else if (name == "*") {
      anyWeight = weight;
    }
  }
  // Tested against 0 and not with <=, so that an explicit q=0 is not overridden by "*".
  if (brotliWeight < 0) brotliWeight = anyWeight;
  if (gzipWeight < 0) gzipWeight = anyWeight;
  if (brotliWeight <= 0 && gzipWeight <= 0) return Coding::Identity;
  // At least one weight is positive here, so the larger one belongs to a coding the client
  // accepts.
  return brotliWeight >= gzipWeight ? Coding::Brotli : Coding::Gzip;
}

std::string_view codingName(Coding coding) {
  switch (coding) {
    case Coding::Brotli:
      return "br";
    case Coding::Gzip:
      return "gzip";
    case Coding::Identity:
      break;
  }
  return "";
}

bool isCompressibleType(std::string_view contentType) {
  // Without a semicolon find gives npos and substr keeps the whole value.
  const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  static constexpr std::array<std::string_view, 9> kTypes = {
      "text/html",       "text/css",        "text/javascript", "application/javascript", "application/json",
      "image/svg+xml",   "text/plain",      "text/xml",        "application/xml"};
  return std::any_of(kTypes.begin(), kTypes.end(),
                     [type](std::string_view known) { return text::equalsIgnoreCase(type, known); });
}

// The caller owns the bytes in each case: Identity returns a copy and cannot report an encoding
// error, while the other two pass on the error of their encoder.
boost::system::result<std::string> compress(std::string_view data, Coding coding, Effort effort) {
  switch (coding) {
    case Coding::Brotli:
      return brotli(data, effort);
    case Coding::Gzip:
      return gzip(data, effort);
    case Coding::Identity:
      break;
  }
  return std::string(data);
}

}  // namespace orvane::server
