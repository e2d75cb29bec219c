// Token tables for the user-agent families; the first row whose token appears decides.
#include "stats/user_agent.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "text/ascii.hpp"

namespace orvane::stats {

namespace {

// Sorts a user-agent text into a client kind and, for people, a browser and a system, by substring
// search over token tables. classifyUserAgent lowercases the start of the text into a stack
// buffer, then tests for blank, crawler, tool and person in that order, and the first that applies
// ends the work. Table rows must be lower case, since the text alone is folded. Nothing is kept
// between calls, so threads need no lock here.
constexpr std::size_t kExamined = 512;

template <class T>
struct Token {
  std::string_view text;  // lower case
  T value;
};

// Crawlers, link previews, monitors, headless browsers and scanners. Tested before the tools, since
// several crawlers are built on the same libraries and name them too.
constexpr std::string_view kCrawlerTokens[] = {
    "bot",       "crawl",  "spider", "slurp",   "facebookexternalhit", "headless", "lighthouse",
    "archiver",  "scrapy", "zgrab",  "masscan", "nmap",                "nikto",    "sqlmap",
    "nuclei",    "censys", "monitor", "preview", "feedfetcher",        "phantomjs",
};

// Command-line clients and HTTP libraries.
constexpr std::string_view kToolTokens[] = {
    "curl",         "wget",    "python",  "go-http-client", "java/", "okhttp",   "libwww-perl", "lwp::",
    "httpclient",   "node-fetch", "node.js", "axios/",      "undici", "postmanruntime", "insomnia",
    "httpie",       "powershell", "ruby",   "php/",         "guzzlehttp", "aiohttp", "httpx", "reqwest",
    "dart:io",      "winhttp", "libcurl", "http.rb", "faraday", "got (", "deno/", "bun/",
};

// Order matters: browsers built on Chromium name Chrome too, and Chrome names Safari.
constexpr Token<Browser> kBrowserTokens[] = {
    {"edg/", Browser::Edge},        {"edge/", Browser::Edge},          {"edga/", Browser::Edge},
    {"edgios/", Browser::Edge},     {"opr/", Browser::Opera},          {"opera", Browser::Opera},
    {"opios/", Browser::Opera},     {"samsungbrowser/", Browser::SamsungInternet},
    {"firefox/", Browser::Firefox}, {"fxios/", Browser::Firefox},      {"msie ", Browser::InternetExplorer},
    {"trident/", Browser::InternetExplorer},
    {"chrome/", Browser::Chrome},   {"crios/", Browser::Chrome},       {"chromium/", Browser::Chrome},
    {"safari/", Browser::Safari},
};

// Order matters: Android names Linux, and iOS says "like Mac OS X".
constexpr Token<System> kSystemTokens[] = {
    {"windows", System::Windows}, {"iphone", System::IOS},    {"ipad", System::IOS},
    {"ipod", System::IOS},        {"android", System::Android}, {"cros ", System::ChromeOS},
    {"macintosh", System::MacOS}, {"mac os x", System::MacOS}, {"linux", System::Linux},
    {"x11", System::Linux},
};

bool contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

template <class T>
T firstMatch(std::string_view text, const auto& table, T otherwise) {
  for (const auto& row : table) {
    if (contains(text, row.text)) return row.value;
  }
  return otherwise;
}

}  // namespace

ClientFamily classifyUserAgent(std::string_view userAgent) {
  // Left uninitialised on purpose: the view made below covers just the `length` characters
  // written.
  std::array<char, kExamined> buffer;
  // The cut keeps the copy inside the buffer and bounds the cost of the searches, whatever length
  // a client sends.
  const std::size_t length = std::min(userAgent.size(), kExamined);
  std::transform(userAgent.begin(), userAgent.begin() + static_cast<std::ptrdiff_t>(length), buffer.begin(),
                 text::asciiLower);
  const std::string_view text(buffer.data(), length);

  // An empty text has no such character either, so this one test covers both "" and "   ".
  if (text.find_first_not_of(" \t") == std::string_view::npos) return {ClientKind::Empty};
  if (std::any_of(std::begin(kCrawlerTokens), std::end(kCrawlerTokens), [&](auto t) { return contains(text, t); })) {
    // Browser and system keep their default, Other, even when the text names them, as a crawler
    // posing as Chrome on Android does.
    return {ClientKind::Crawler};
  }
  if (std::any_of(std::begin(kToolTokens), std::end(kToolTokens), [&](auto t) { return contains(text, t); })) {
    return {ClientKind::Tool};
  }
  // The two tables are searched independently, so a known system can come with an unknown browser
  // and the other way round.
  return {ClientKind::Person, firstMatch(text, kBrowserTokens, Browser::Other),
          firstMatch(text, kSystemTokens, System::Other)};
}

std::string_view browserName(Browser browser) {
  // With no default label, compilers that check switches over enums can point out an enumerator
  // added without a name. The return after the switch serves values outside the enumeration.
  switch (browser) {
    case Browser::Chrome: return "Chrome";
    case Browser::Edge: return "Edge";
    case Browser::Firefox: return "Firefox";
    case Browser::InternetExplorer: return "Internet Explorer";
    case Browser::Opera: return "Opera";
    case Browser::Safari: return "Safari";
    case Browser::SamsungInternet: return "Samsung Internet";
    case Browser::Other: return "Other";
  }
  return "Other";
}

std::string_view systemName(System system) {
  switch (system) {
    case System::Android: return "Android";
    case System::ChromeOS: return "ChromeOS";
    case System::IOS: return "iOS";
    case System::Linux: return "Linux";
    case System::MacOS: return "macOS";
    case System::Windows: return "Windows";
    case System::Other: return "Other";
  }
  return "Other";
}

}  // namespace orvane::stats
