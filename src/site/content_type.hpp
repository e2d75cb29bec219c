// Content types of static files: by the file name's extension, else sniffed from the first bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::site {

// How many leading bytes of a file the sniffer looks at.
inline constexpr std::size_t kSniffBytes = 512;

// Extension ("." included, compared in lower case) to content type. The built-in entries for the
// web's common types always win; a mime.types file only adds extensions the table lacks.
class ContentTypes {
 public:
  // The built-in table alone.
  ContentTypes();

  // Adds the entries of a text in mime.types form ("type ext ext ..." per line, "#" comments).
  // text/* types without a charset parameter get "; charset=utf-8".
  void addMimeTypes(std::string_view text);

  // The built-in table extended by /etc/mime.types when that file can be read. Reads the file
  // (blocking): call it during start-up.
  [[nodiscard]] static ContentTypes fromSystem();

  // The type for the file name's extension, or nullopt when it has none or the table lacks it.
  [[nodiscard]] std::optional<std::string> byName(std::string_view fileName) const;

 private:
  std::unordered_map<std::string, std::string> byExtension_;
};

// The web's MIME-sniffing rules for a resource of unknown type, applied to its first bytes
// (at most kSniffBytes are looked at): HTML, XML, PDF, PostScript, text with a byte-order mark,
// images, audio and video, fonts, archives, then plain text when no binary byte occurs, else
// "application/octet-stream".
[[nodiscard]] std::string sniffContentType(std::string_view head);

}  // namespace orvane::site
