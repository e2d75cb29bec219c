// Fuzz target: the one-pass page-view reader against the whole-document reader. On any text, read
// in pieces of a size the input chooses, both give the same rows or the same failure text, and a
// text called the writer's own is exactly what the writer gives for those rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toon/document.hpp"
#include "views/view_reader.hpp"
#include "views/view_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace orvane::toon;
  using namespace orvane::views;
  const std::size_t pieceSize = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<ViewEntry> rows;
  ViewDocumentReader reader([&rows](const ViewFields& v) {
    rows.push_back({std::string(v.Path), std::string(v.IP), std::string(v.UserAgent), std::string(v.Timestamp)});
  });
  for (std::size_t at = 0; at < text.size(); at += pieceSize) {
    if (!reader.feed(text.substr(at, pieceSize))) break;
  }
  const auto scan = reader.finish();
  if (scan && scan->shape == ViewScan::Shape::Other) return 0;  // left to the whole reader

  ViewsPayload whole;
  const auto decoded = decodeDocument(text, whole);
  if (!decoded) {
    if (scan || scan.error().message() != decoded.error().message()) __builtin_trap();
    return 0;
  }
  if (!scan || rows != whole.Views || scan->rows != rows.size()) __builtin_trap();
  if (scan->writerForm && text != "views[#0]:") {
    const auto written = encodeDocument(whole, kDataFileOptions);
    if (!written || *written != text) __builtin_trap();
  }
  return 0;
}
