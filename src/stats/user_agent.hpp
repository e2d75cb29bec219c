// User-agent families: which browser and system a view came from, or which kind of automated client.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace orvane::stats {

// People browse; everything else is an automated client, counted apart from people's views.
enum class ClientKind { Person, Empty, Crawler, Tool };

enum class Browser { Chrome, Edge, Firefox, InternetExplorer, Opera, Safari, SamsungInternet, Other };
inline constexpr std::size_t kBrowserCount = 8;

enum class System { Android, ChromeOS, IOS, Linux, MacOS, Windows, Other };
inline constexpr std::size_t kSystemCount = 7;

struct ClientFamily {
  ClientKind kind = ClientKind::Person;
  Browser browser = Browser::Other;  // Other for automated clients
  System system = System::Other;     // Other for automated clients
  friend bool operator==(const ClientFamily&, const ClientFamily&) = default;
};

// Classifies by well-known tokens, without regard to letter case. Empty (or blank) text is Empty;
// crawlers, bots, spiders, link previews, headless browsers and vulnerability scanners are Crawler;
// command-line tools and HTTP libraries (curl, Wget, Python, Go, Java, Node, ...) are Tool; anything
// else is a person, with Other where no known browser or system token appears. Only the first 512
// bytes are examined. Pure; cost grows with the text's length.
[[nodiscard]] ClientFamily classifyUserAgent(std::string_view userAgent);

// Display names, as the statistics answer uses them: "Chrome", "Samsung Internet", "iOS", "macOS".
[[nodiscard]] std::string_view browserName(Browser browser);
[[nodiscard]] std::string_view systemName(System system);

}  // namespace orvane::stats
