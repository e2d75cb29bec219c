/*
 * Decodes a compressed answer in a single call into a buffer of fixed size, and turns a decoder
 * failure into a text in parentheses, so that a comparison in a test fails with a readable value.
 */
#include "support/decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>

namespace orvane::testing {

namespace {

// Enough for any answer the tests compress.
constexpr std::size_t kMaxDecoded = 1 << 22;

std::string gunzip(std::string_view data) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "(gzip decoder failed)";
  std::string out(kMaxDecoded, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  // Z_STREAM_END comes only after the whole stream; cut-off input or output over 4 MiB ends
  // otherwise.
  return result == Z_STREAM_END ? out : "(not gzip)";
}

std::string unbrotli(std::string_view data) {
  std::string out(kMaxDecoded, '\0');
  // Goes in as the capacity, comes back as the decoded length.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "(not brotli)";
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string decodeContent(std::string_view data, std::string_view coding) {
  if (coding == "br") return unbrotli(data);
  if (coding == "gzip") return gunzip(data);
  return std::string(data);
}

}  // namespace orvane::testing
