// Where a view came from and what it asked for: the referring site, the campaign of the query, and
// whether a path names one of a page's files (stylesheet, script, image, font, icon).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvane::stats {

// Longest referring host and campaign value kept; longer ones are cut at a character boundary.
inline constexpr std::size_t kMaxHostBytes = 253;
inline constexpr std::size_t kMaxCampaignBytes = 100;

struct Referrer {
  enum class Kind {
    Direct,    // no Referer (or one that names no web site)
    Internal,  // a page of this site: `page` is its path
    External,  // another site: `site` is its host, or the name of its group ("Google")
  };
  Kind kind = Kind::Direct;
  std::string site;  // External: at most kMaxHostBytes, valid UTF-8, lower case
  std::string page;  // Internal: the referring page's path, without its query, at most 256 bytes
};

// The Referer field reduced to its site: an http(s) URL's host, lower case, without "www.", port,
// user, path or query. ownHosts are this site's names (the request's Host first, then the
// certificate's names): a Referer naming one of them is Internal. Well-known search engines and
// social sites are grouped under one name each. Bounded in time by the first 2 KiB of the field.
[[nodiscard]] Referrer classifyReferrer(std::string_view referer, std::span<const std::string_view> ownHosts);

// The name a host is grouped under ("google.co.uk" gives "Google"), or the host itself.
[[nodiscard]] std::string_view siteName(std::string_view host);

struct Campaign {
  std::string source;    // utm_source
  std::string medium;    // utm_medium
  std::string campaign;  // utm_campaign
  [[nodiscard]] bool empty() const { return source.empty() && medium.empty() && campaign.empty(); }
};

// The utm_ parameters of a raw (still percent-encoded) query, decoded ('+' as a blank), trimmed,
// each cut to kMaxCampaignBytes at a character boundary; a value that is not valid UTF-8 or holds
// a control character is left out.
[[nodiscard]] Campaign campaignOf(std::string_view rawQuery);

// Whether the path names a stylesheet, script, image, font or icon by its extension.
[[nodiscard]] bool isAssetPath(std::string_view path);
// Whether a content type is one of those files' (text/css, JavaScript, image/*, font/*).
[[nodiscard]] bool isAssetType(std::string_view contentType);

// The text cut to at most limit bytes without splitting a UTF-8 sequence.
[[nodiscard]] std::string_view cutText(std::string_view text, std::size_t limit);

}  // namespace orvane::stats
