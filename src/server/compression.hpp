// Content codings for answers: choosing one from Accept-Encoding, which types are worth it, and
// gzip and brotli compression.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace orvane::server {

enum class Coding { Identity, Gzip, Brotli };

// Bodies of at most this many bytes are sent as they are: compressing them saves too little.
inline constexpr std::size_t kCompressAbove = 1024;

// The coding to answer with: brotli or gzip, whichever the Accept-Encoding value gives the higher
// weight (brotli at equal weight), counting "*" for a coding it does not name; Identity when it
// accepts neither (identity is then sent all the same: it is never refused).
[[nodiscard]] Coding chooseCoding(std::string_view acceptEncoding);

// "br", "gzip" ("" for Identity), as Content-Encoding names them.
[[nodiscard]] std::string_view codingName(Coding coding);

// Whether a Content-Type value is text that compresses well: HTML, CSS, JavaScript, JSON, SVG,
// plain text, XML.
[[nodiscard]] bool isCompressibleType(std::string_view contentType);

// How hard to try: Best for what is compressed once and kept (its quality still drops for inputs
// over 256 KiB, to bound the time spent), Fast for answers made anew each time.
enum class Effort { Fast, Best };

// The data in the coding (Identity gives it unchanged).
[[nodiscard]] boost::system::result<std::string> compress(std::string_view data, Coding coding, Effort effort);

}  // namespace orvane::server
