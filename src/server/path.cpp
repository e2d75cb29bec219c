// URL path helpers: decoding, cleaning and escaping.
#include "server/path.hpp"

#include <algorithm>
#include <vector>

namespace orvane::server {

namespace {

// Gives -1 for anything but a hex digit, which percentDecode turns into a refusal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '%' is not kept, so a decoded percent sign goes out as %25 and is not read as the start of an
// escape.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Whether cleaning would give the path back unchanged: no empty, "." or ".." element and no slash at
// the end (the root "/" alone aside).
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  // front() needs a non-empty path; cleanPath answers "" before it calls this.
  std::size_t i = path.front() == '/' ? 1 : 0;
  for (;;) {
    // A trailing slash shows up as an empty last element: for "a/" the second round starts at i =
    // 2, which is the size, and finds nothing there.
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view element = path.substr(i, end - i);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == path.size()) return true;
    i = end + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = i;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view element = path.substr(i, end - i);
    i = end;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // ".." takes back the element before it, unless that is itself a kept "..". With nothing to
      // take back it is dropped in a rooted path and kept in a relative one: "/../a" gives "/a",
      // while "a/../.." pushes and pops "a", then keeps "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string canonicalRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') rooted.push_back('/');
  rooted.append(path);
  std::string clean = cleanPath(rooted);
  // cleanPath drops the trailing slash, so it is put back, except on the root: "/a/./" becomes
  // "/a" and then "/a/", but "/a/../" stays "/".
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: in "/%4" i is 1 and the size 3, so 3 >= 3 refuses it before
    // text[3] is read.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // The loop's own ++i makes the third step. Decoded text is not decoded again: "%2541" gives
    // "%41".
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvane::server
