// The layout of a multipart/byteranges body: one part a range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "site/ranges.hpp"

namespace orvane::site {

// The framing of a multipart/byteranges body: part i is partHeads[i] followed by the bytes of
// range i; closing follows the last part.
struct MultipartLayout {
  std::vector<std::string> partHeads;
  std::string closing;
  std::uint64_t contentLength = 0;
};

[[nodiscard]] MultipartLayout multipartLayout(const std::vector<ByteRange>& ranges, std::uint64_t size,
                                              std::string_view contentType, std::string_view boundary);

}  // namespace orvane::site
