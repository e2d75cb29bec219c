// The framing of a multipart/byteranges body.
#include "site/multipart.hpp"

#include <fmt/format.h>

namespace orvane::site {

// Builds the text framing each range and sums the body's length from it, without needing the
// ranges' bytes.
MultipartLayout multipartLayout(const std::vector<ByteRange>& ranges, std::uint64_t size,
                                std::string_view contentType, std::string_view boundary) {
  MultipartLayout out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a boundary belongs to the framing, so the first part, with nothing
    // before it, omits it.
    std::string head = fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                   boundary, contentType, contentRange(ranges[i], size));
    out.contentLength += head.size() + ranges[i].length;
    out.partHeads.push_back(std::move(head));
  }
  out.closing = fmt::format("\r\n--{}--\r\n", boundary);
  out.contentLength += out.closing.size();
  return out;
}

}  // namespace orvane::site
