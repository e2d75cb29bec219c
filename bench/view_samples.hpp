// Sample page views for the benchmarks: varied paths, IPv4 and IPv6 clients with ports, user agents
// with commas, and time stamps with a zone offset; the same numbers always give the same views.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <iterator>

#include "toon/document.hpp"
#include "views/view_record.hpp"

namespace orvane::bench {

using orvane::views::ViewEntry;
using orvane::views::ViewsPayload;

inline constexpr std::string_view kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "curl/8.4.0",
};
inline constexpr std::string_view kPaths[] = {"/", "/about", "/contact", "/blog/", "/assets/css/site.css",
                                       "/assets/js/app.js", "/tools/ping", "/favicon.ico"};

// count views, the first numbered first; the same numbers give the same views.
inline ViewsPayload makeViews(std::size_t count, std::size_t first = 0) {
  ViewsPayload payload;
  payload.Views.reserve(count);
  std::uint64_t state = 42 + first;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  char buffer[64];
  for (std::size_t i = first; i < first + count; ++i) {
    ViewEntry v;
    const std::uint64_t r = next();
    if (r % 4 == 0) {
      std::snprintf(buffer, sizeof buffer, "/blog/2025/%02u/post-%u", unsigned(r % 12 + 1), unsigned(r % 100000));
      v.Path = buffer;
    } else {
      v.Path = kPaths[r % std::size(kPaths)];
    }
    if (r % 10 == 0) {
      std::snprintf(buffer, sizeof buffer, "[2001:db8::%x]:%u", unsigned(r % 65536), unsigned(1024 + r % 60000));
    } else {
      std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u:%u", unsigned(r >> 3 & 255), unsigned(r >> 11 & 255),
                    unsigned(r >> 19 & 255), unsigned(r >> 27 & 255), unsigned(1024 + r % 60000));
    }
    v.IP = buffer;
    v.UserAgent = kAgents[next() % std::size(kAgents)];
    const std::size_t s = i * 7;
    std::snprintf(buffer, sizeof buffer, "2025-%02u-%02uT%02u:%02u:%02u+07:00", unsigned(1 + s / 2592000 % 12),
                  unsigned(1 + s / 86400 % 28), unsigned(s / 3600 % 24), unsigned(s / 60 % 60), unsigned(s % 60));
    v.Timestamp = buffer;
    payload.Views.push_back(std::move(v));
  }
  return payload;
}

// The document of makeViews(rows), built a row at a time, so that reading starts on a heap that holds
// little besides the text, as it does when the server starts.
inline std::string viewsText(std::size_t rows) {
  const auto options = orvane::toon::kDataFileOptions;
  std::string text = orvane::views::viewsHeader(rows, options);
  const std::size_t chunk = 10'000;
  for (std::size_t done = 0; done < rows; done += chunk) {
    const ViewsPayload some = makeViews(std::min(chunk, rows - done), done);
    for (const ViewEntry& v : some.Views) {
      text += "\n  ";
      if (!orvane::views::appendViewRow(text, {v.Path, v.IP, v.UserAgent, v.Timestamp}, options)) std::abort();
    }
  }
  text.shrink_to_fit();
  return text;
}

}  // namespace orvane::bench
