// User-agent families: real user agents of people, crawlers and tools.
#include "stats/user_agent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orvane::stats;

// Checks classifyUserAgent against tables of whole user-agent texts, first of people and then of
// automated clients, and after that the length limit and the display names. The tables hold texts
// that match several tokens at once, so they fix the order of the token rows as well as their
// presence. A new token or a changed row order should be tried against both tables, since a token
// meant for tools may also occur in a person's browser.
TEST(UserAgentFamily, ClassifiesPeopleByBrowserAndSystem) {
  struct Case {
    const char* userAgent;
    Browser browser;
    System system;
  };
  // Many rows depend on order. The iPad text holds both "crios/" and "safari/" and must give
  // Chrome; "Linux; Android 10" must give Android, not Linux; "X11; CrOS x86_64" must reach "cros
  // " before "x11"; and "like Mac OS X" on an iPhone must not give macOS.
  const Case cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
       Browser::Chrome, System::Windows},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0",
       Browser::Edge, System::Windows},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0", Browser::Firefox,
       System::Windows},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15",
       Browser::Safari, System::MacOS},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1",
       Browser::Safari, System::IOS},
      {"Mozilla/5.0 (iPad; CPU OS 17_7 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/131.0.6778.73 Mobile/15E148 Safari/604.1",
       Browser::Chrome, System::IOS},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/133.0 Mobile/15E148 Safari/605.1.15",
       Browser::Firefox, System::IOS},
      {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36",
       Browser::Chrome, System::Android},
      {"Mozilla/5.0 (Linux; Android 14; SM-S921B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36",
       Browser::SamsungInternet, System::Android},
      {"Mozilla/5.0 (Android 14; Mobile; rv:133.0) Gecko/133.0 Firefox/133.0", Browser::Firefox, System::Android},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 OPR/115.0.0.0",
       Browser::Opera, System::Linux},
      {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", Browser::Firefox,
       System::Linux},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
       Browser::Chrome, System::ChromeOS},
      {"Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko", Browser::InternetExplorer,
       System::Windows},
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)", Browser::InternetExplorer, System::Windows},
      {"Opera/9.80 (Windows NT 6.1) Presto/2.12.388 Version/12.18", Browser::Opera, System::Windows},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0 LibreWolf/128.0", Browser::Firefox,
       System::Linux},
      // "Microsoft" holds "cros", which must not make it ChromeOS.
      {"Mozilla/5.0 (Windows Phone 10.0; Microsoft; Lumia 950) AppleWebKit/537.36 Edge/15.15063", Browser::Edge,
       System::Windows},
      {"Lynx/2.9.0dev.12 libwww-FM/2.14 SSL-MM/1.4.1 GNUTLS/3.7.8", Browser::Other, System::Other},
      {"MOZILLA/5.0 (WINDOWS NT 10.0) CHROME/131.0 SAFARI/537.36", Browser::Chrome, System::Windows},
      {"something else entirely", Browser::Other, System::Other},
  };
  for (const Case& c : cases) {
    // Adds the user agent to a failure's message, since the line number alone is the same for the
    // whole table.
    SCOPED_TRACE(c.userAgent);
    // Compares the kind along with browser and system, so a person's text that happens to contain
    // a crawler or tool token fails here too.
    EXPECT_EQ(classifyUserAgent(c.userAgent), (ClientFamily{ClientKind::Person, c.browser, c.system}));
  }
}

// Each automated kind is tried with bare client names and with texts that also look like a
// browser.
TEST(UserAgentFamily, CountsAutomatedClientsApart) {
  struct Case {
    const char* userAgent;
    ClientKind kind;
  };
  // The second Googlebot text names Chrome, Safari, Linux and Android, yet "bot" is tested before
  // any browser. The PowerShell text likewise names Windows but is a Tool, and the Apache one
  // matches both "httpclient" and "java/", which lead to the same kind. Mixed case in "HTTPie" and
  // "PostmanRuntime" relies on the lowercased copy.
  const Case cases[] = {
      {"", ClientKind::Empty},
      {"   ", ClientKind::Empty},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", ClientKind::Crawler},
      {"Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.6778.69 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
       ClientKind::Crawler},
      {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", ClientKind::Crawler},
      {"Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)", ClientKind::Crawler},
      {"Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)", ClientKind::Crawler},
      {"Baiduspider+(+http://www.baidu.com/search/spider.htm)", ClientKind::Crawler},
      {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", ClientKind::Crawler},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.6099.28 Safari/537.36",
       ClientKind::Crawler},
      {"Mozilla/5.0 zgrab/0.x", ClientKind::Crawler},
      {"Mozilla/5.00 (Nikto/2.1.6) (Evasions:None) (Test:000001)", ClientKind::Crawler},
      {"Scrapy/2.11.0 (+https://scrapy.org)", ClientKind::Crawler},
      {"curl/7.88.1", ClientKind::Tool},
      {"Wget/1.21.3", ClientKind::Tool},
      {"python-requests/2.31.0", ClientKind::Tool},
      {"Python-urllib/3.11", ClientKind::Tool},
      {"Go-http-client/1.1", ClientKind::Tool},
      {"Java/17.0.9", ClientKind::Tool},
      {"okhttp/4.12.0", ClientKind::Tool},
      {"node-fetch/1.0 (+https://github.com/bitinn/node-fetch)", ClientKind::Tool},
      {"axios/1.6.2", ClientKind::Tool},
      {"PostmanRuntime/7.36.0", ClientKind::Tool},
      {"HTTPie/3.2.2", ClientKind::Tool},
      {"libwww-perl/6.72", ClientKind::Tool},
      {"Apache-HttpClient/4.5.14 (Java/17.0.9)", ClientKind::Tool},
      {"Mozilla/5.0 (Windows NT; Windows NT 10.0; en-US) WindowsPowerShell/5.1.19041.3803", ClientKind::Tool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userAgent);
    // ClientFamily{c.kind} leaves browser and system at Other, so the case also fails if a family
    // is filled in for an automated client.
    EXPECT_EQ(classifyUserAgent(c.userAgent), (ClientFamily{c.kind}));
  }
}

TEST(UserAgentFamily, LooksOnlyAtTheStartOfAVeryLongText) {
  // The part before the padding has 46 bytes, so " curl/8.0" starts at byte 646, beyond the 512
  // examined. If the whole text were searched, "curl" would make this a Tool.
  const std::string padded = "Mozilla/5.0 (X11; Linux x86_64) Firefox/133.0 " + std::string(600, 'x') + " curl/8.0";
  EXPECT_EQ(classifyUserAgent(padded), (ClientFamily{ClientKind::Person, Browser::Firefox, System::Linux}));
}

TEST(UserAgentFamily, NamesEveryFamily) {
  // The casts rely on the enumerators counting up from 0 without gaps, with the count constants
  // equal to their number: 0 to 7 for browsers, 0 to 6 for systems. The same numbering indexes the
  // arrays of the statistics, so an added enumerator needs its count raised too.
  for (std::size_t i = 0; i < kBrowserCount; ++i) EXPECT_FALSE(browserName(static_cast<Browser>(i)).empty());
  for (std::size_t i = 0; i < kSystemCount; ++i) EXPECT_FALSE(systemName(static_cast<System>(i)).empty());
  // The two names checked by value differ from their enumerators' spelling.
  EXPECT_EQ(browserName(Browser::SamsungInternet), "Samsung Internet");
  EXPECT_EQ(systemName(System::IOS), "iOS");
}

}  // namespace
