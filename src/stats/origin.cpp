// Referring sites, campaigns and the files of a page.
#include "stats/origin.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "server/path.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace orvane::stats {

namespace {

// Reduces a Referer field to a kind and a site or page, picks the utm_ values out of a query, and
// tells a page's files by extension or content type. classifyReferrer cuts out the authority, has
// hostOf strip it to the host, checks that, and compares it with the site's own names before
// siteName looks for a group. campaignOf splits the query and leaves decoding and checking to
// campaignValue. The functions share no state beyond constant tables, and long referrers and
// queries are cut before they are parsed.
constexpr std::size_t kMaxRefererBytes = 2048;
constexpr std::size_t kMaxPageBytes = 256;

char lower(char c) { return text::asciiLower(c); }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Only text is lowered, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool sameHost(std::string_view a, std::string_view b) { return text::equalsIgnoreCase(a, b); }

// The host of a Host field or URL authority: without port and brackets.
std::string_view hostOf(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // An IPv6 literal is full of colons, so it is taken by its brackets before the port is looked
    // for: "[2001:db8::1]:8080" gives "2001:db8::1".
    return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  }
  // The port goes before the trailing dots, so that "example.org.:80" ends as "example.org".
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  while (authority.ends_with('.')) authority.remove_suffix(1);
  return authority;
}

// Refuses blanks, control characters, quotes, angle brackets and backslashes. Bytes from 0x80 up
// pass, which is why the caller checks the UTF-8 as well.
bool validHostText(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x21 || u == 0x7F || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\\' || c == '`';
  });
}

// Groups: a label that the host holds as one of its dot-separated parts before the public suffix
// ("google" in www.google.co.uk), or an exact host.
struct Group {
  // Compared byte by byte with a lowered host, so entries must be in lower case.
  std::string_view label;
  std::string_view name;
};
constexpr std::array kGroups = {
    Group{"google", "Google"},       Group{"bing", "Bing"},          Group{"duckduckgo", "DuckDuckGo"},
    Group{"yahoo", "Yahoo"},         Group{"yandex", "Yandex"},      Group{"baidu", "Baidu"},
    Group{"ecosia", "Ecosia"},       Group{"qwant", "Qwant"},        Group{"startpage", "Startpage"},
    Group{"brave", "Brave Search"},  Group{"kagi", "Kagi"},          Group{"naver", "Naver"},
    Group{"facebook", "Facebook"},   Group{"instagram", "Instagram"}, Group{"linkedin", "LinkedIn"},
    Group{"reddit", "Reddit"},       Group{"twitter", "X (Twitter)"}, Group{"youtube", "YouTube"},
    Group{"pinterest", "Pinterest"}, Group{"tiktok", "TikTok"},      Group{"mastodon", "Mastodon"},
    Group{"threads", "Threads"},     Group{"bsky", "Bluesky"},        Group{"telegram", "Telegram"},
    Group{"whatsapp", "WhatsApp"},   Group{"github", "GitHub"},       Group{"ycombinator", "Hacker News"},
    Group{"wikipedia", "Wikipedia"},
};
// Names too short to serve as labels: a label "x" or "t" would claim every host with such a part.
constexpr std::array kExactHosts = {
    Group{"t.co", "X (Twitter)"}, Group{"x.com", "X (Twitter)"}, Group{"lnkd.in", "LinkedIn"},
    Group{"fb.me", "Facebook"},   Group{"l.facebook.com", "Facebook"}, Group{"youtu.be", "YouTube"},
    Group{"t.me", "Telegram"},
};

bool hasLabel(std::string_view host, std::string_view label) {
  std::size_t start = 0;
  // The last label is the top-level domain, never a group's name.
  const std::size_t lastDot = host.rfind('.');
  // A host without a dot belongs to no group by label, not even a bare "google".
  if (lastDot == std::string_view::npos) return false;
  while (start < lastDot) {
    const std::size_t dot = host.find('.', start);
    if (host.substr(start, dot - start) == label) return true;
    start = dot + 1;
  }
  return false;
}

std::string percentDecoded(std::string_view text) {
  std::string spaced(text);
  // Blanks are put in before decoding, so that an encoded plus survives: "a%2Bb+c" gives "a+b c".
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  auto decoded = server::percentDecode(spaced);
  // A malformed escape gives empty text, which callers treat as no value.
  return decoded ? std::move(*decoded) : std::string();
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string campaignValue(std::string_view raw) {
  // Bounds the decoding at 316 raw bytes; an encoded byte takes three, so 100 of them need 300.
  const std::string decoded = percentDecoded(raw.substr(0, 3 * kMaxCampaignBytes + 16));
  // Trimming follows decoding so that %20 at the ends goes too. The checks below see only the part
  // that is kept.
  const std::string_view value = cutText(trimmed(decoded), kMaxCampaignBytes);
  if (!text::isValidUtf8(value)) return {};
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return {};
  }
  return std::string(value);
}

}  // namespace

std::string_view cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] exists because the text is longer than limit. With "aé" (3 bytes) and limit 2,
  // text[2] is a continuation byte, so end steps back to 1 and "a" is left.
  std::size_t end = limit;
  // Back over continuation bytes to the start of the sequence that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The host must already be lower case. The result points into the tables or into host itself, so
// host's text must outlive it.
std::string_view siteName(std::string_view host) {
  for (const Group& g : kExactHosts) {
    if (host == g.label) return g.name;
  }
  for (const Group& g : kGroups) {
    if (hasLabel(host, g.label)) return g.name;
  }
  if (host == "news.ycombinator.com") return "Hacker News";
  return host;
}

Referrer classifyReferrer(std::string_view referer, std::span<const std::string_view> ownHosts) {
  Referrer out;
  referer = trimmed(referer.substr(0, kMaxRefererBytes));
  std::size_t schemeEnd = 0;
  if (startsWithNoCase(referer, "https://")) {
    schemeEnd = 8;
  } else if (startsWithNoCase(referer, "http://")) {
    schemeEnd = 7;
  } else {
    return out;  // android-app://, javascript:, about:blank, a bare word: no web site
  }
  std::string_view rest = referer.substr(schemeEnd);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view host = hostOf(authority);
  // A host that fails leaves out as Direct, just like an absent Referer.
  if (!validHostText(host) || host.size() > kMaxHostBytes || !text::isValidUtf8(host)) return out;
  for (const std::string_view own : ownHosts) {
    // Own names go through hostOf too, so a Host of "example.org:8080" matches a Referer with
    // another port or none.
    if (!own.empty() && sameHost(host, hostOf(own))) {
      out.kind = Referrer::Kind::Internal;
      std::string_view page = authorityEnd == std::string_view::npos ? std::string_view("/") : rest.substr(authorityEnd);
      page = page.substr(0, page.find_first_of("?#"));
      if (page.empty()) page = "/";
      const std::string decoded = percentDecoded(page);
      const bool clean = !decoded.empty() && text::isValidUtf8(decoded) &&
                         std::none_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
      // A path that does not decode to clean text still counts as Internal, with "/" as its page.
      out.page = clean ? std::string(cutText(decoded, kMaxPageBytes)) : std::string(1, '/');
      return out;
    }
  }
  std::string name = lowered(host);
  if (name.starts_with("www.") && name.size() > 4) name.erase(0, 4);
  if (name.starts_with("m.") && name.size() > 2 && name.find('.', 2) != std::string::npos) name.erase(0, 2);
  out.kind = Referrer::Kind::External;
  out.site = std::string(siteName(name));
  return out;
}

Campaign campaignOf(std::string_view rawQuery) {
  Campaign out;
  rawQuery = rawQuery.substr(0, 8192);
  std::size_t start = 0;
  // start may equal the size, after a final '&' or for an empty query; that round sees an empty
  // pair, and the next start ends the loop.
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view pair = rawQuery.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      // Keys are compared as sent, neither decoded nor lowered.
      const std::string_view key = pair.substr(0, eq);
      std::string* slot = key == "utm_source" ? &out.source
                          : key == "utm_medium" ? &out.medium
                          : key == "utm_campaign" ? &out.campaign
                                                  : nullptr;
      // The first usable value wins: "utm_source=&utm_source=news" gives "news".
      if (slot != nullptr && slot->empty()) *slot = campaignValue(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

bool isAssetPath(std::string_view path) {
  static constexpr std::array<std::string_view, 20> kExtensions = {
      "css", "js",  "mjs", "png",  "jpg",   "jpeg", "gif", "svg", "webp", "avif",
      "ico", "bmp", "woff", "woff2", "ttf", "otf",  "eot", "map", "apng", "webmanifest"};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // The count includes the dot, so ".webmanifest", the longest extension listed, just fits with
  // 12.
  if (dot == std::string_view::npos || name.size() - dot > 12) return false;
  const std::string ext = lowered(name.substr(dot + 1));
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool isAssetType(std::string_view contentType) {
  // Parameters are dropped and case is ignored: "Text/CSS; charset=utf-8" is compared as
  // "text/css".
  const std::string type = lowered(contentType.substr(0, contentType.find(';')));
  return type == "text/css" || type == "text/javascript" || type == "application/javascript" ||
         type.starts_with("image/") || type.starts_with("font/") || type == "application/font-woff";
}

}  // namespace orvane::stats
