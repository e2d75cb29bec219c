// The statistics endpoint and the text of its answer.
#include "stats/endpoint.hpp"

#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <utility>


#include <algorithm>

#include <fmt/format.h>

#include "server/blocking.hpp"
#include "server/path.hpp"
#include "stats/feed.hpp"
#include "server/json.hpp"
#include "stats/calendar.hpp"
#include "storage/time_text.hpp"
#include "text/decimal.hpp"

namespace orvane::stats {

namespace {

// The comma comes first, so each caller must have written a member before, or strip the comma as
// statsJson does for the campaigns.
void appendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  server::appendJsonString(out, key);
  out.push_back(':');
}

void appendNumber(std::string& out, std::string_view key, std::uint64_t value) {
  appendKey(out, key);
  text::appendDecimal(out, value);
}

// Each index of counts is taken as the enum value of the same number, so the array's order must
// follow the enum's. Going through a map sorts the names; two values with the same name would
// leave only the later count.
template <class Family, std::size_t N>
std::string familyObject(const std::array<std::uint64_t, N>& counts, std::string_view (*name)(Family)) {
  std::map<std::string, std::int64_t> byName;
  for (std::size_t i = 0; i < N; ++i) {
    byName[std::string(name(static_cast<Family>(i)))] = static_cast<std::int64_t>(counts[i]);
  }
  return server::jsonObject(byName);
}

// State that the requests of one statistics handler share. handleStats fills it before the handler
// exists; afterwards only the cache changes, and that has its own lock.
struct Site {
  ServedCheck isServed;
  ServedPathCache served;
  // Not owned: the pool must outlive the handler and its running requests.
  server::net::thread_pool* blocking = nullptr;
  std::string ignoreCookie;
  lang::Texts texts;
};

// Sends the whole answer, so the caller has to return without writing anything more.
void badRequest(server::ResponseWriter& w, std::string_view message) {
  server::writeJSON(w, 400, server::APIResponse{false, std::string(message), {}});
}

// The period the query names, or an answer of 400 already written.
std::optional<Period> periodOf(const server::Request& req, server::ResponseWriter& w, const lang::Texts& texts) {
  // An absent, empty or undecodable period all arrive as an empty text and so mean 30 days; only a
  // text that parsePeriod rejects is answered with 400.
  const std::string text = queryValue(req.rawQuery, "period");
  if (text.empty()) return Period::Days30;
  const std::optional<Period> period = parsePeriod(text);
  if (!period) badRequest(w, texts[lang::Text::StatsPeriodInvalid]);
  return period;
}

void appendRow(std::string& out, const PeriodRow& row) {
  out.append("{\"date\":");
  // A month's row carries a day number too; cutting the date text to 7 characters turns
  // "2027-01-04" into "2027-01".
  server::appendJsonString(out, row.month ? dateText(row.day).substr(0, 7) : dateText(row.day));
  out.append(",\"views\":");
  text::appendDecimal(out, row.counts.views);
  out.append(",\"visitors\":");
  text::appendDecimal(out, row.visitors);
  out.append(",\"files\":");
  text::appendDecimal(out, row.counts.files);
  out.append(",\"missing\":");
  text::appendDecimal(out, row.counts.missing);
  out.append(",\"automated\":");
  text::appendDecimal(out, row.counts.automated());
  out.push_back('}');
}

// nameKey is the member that holds each entry's name: "site" for referrers, "name" for campaign
// lists. An empty list still writes its key with [].
void appendNamed(std::string& out, std::string_view key, std::string_view nameKey, const std::vector<NamedCount>& list) {
  appendKey(out, key);
  out.push_back('[');
  for (const NamedCount& n : list) {
    if (out.back() != '[') out.push_back(',');
    out.push_back('{');
    server::appendJsonString(out, nameKey);
    out.push_back(':');
    server::appendJsonString(out, n.name);
    out.append(",\"views\":");
    text::appendDecimal(out, n.views);
    out.push_back('}');
  }
  out.push_back(']');
}

bool carriesIgnoreCookie(const server::Request& req, const std::string& value) {
  // The emptiness test comes first so that, with no value configured, no cookie can count as a
  // match.
  return !value.empty() && hasCookie(req.headers.get("Cookie"), kIgnoreCookie, value);
}

// Answers one of two questions: with a path in the query, that path's figures; otherwise the whole
// snapshot. The second form lists only paths that are served, which may take a check on the
// blocking pool.
server::net::awaitable<void> answer(const VisitorStats& stats, std::shared_ptr<Site> site, server::Request& req,
                                    server::ResponseWriter& w) {
  const std::optional<Period> period = periodOf(req, w, site->texts);
  if (!period) co_return;
  if (const std::string path = queryValue(req.rawQuery, "path"); !path.empty()) {
    // The path arrives percent-decoded from queryValue, so the length limit counts decoded bytes.
    if (!path.starts_with('/') || path.size() > kMaxListedPathBytes) {
      badRequest(w, site->texts[lang::Text::StatsPathInvalid]);
      co_return;
    }
    const PathReport report = stats.pathFigures(std::time(nullptr), path, *period);
    server::writeJSON(w, 200, server::APIResponse{true, {}, server::RawJson{pathJson(report)}});
    co_return;
  }
  const StatsSnapshot snapshot = stats.snapshot(std::time(nullptr), *period);
  // First try with the cache alone. An empty optional means an undecided path came up before the
  // list was complete; an empty list is a valid result and needs no second try.
  std::optional<std::vector<PathFigure>> listed = servedPaths(snapshot.paths, kListedPaths, site->served, nullptr);
  if (!listed) {
    // Named before the co_await: g++ 12 corrupts a capturing lambda passed there as a temporary.
    auto check = [site, &snapshot] {
      return servedPaths(snapshot.paths, kListedPaths, site->served, &site->isServed);
    };
    // The check runs on the pool so that it doesn't hold up the thread serving requests. It refers
    // to the snapshot in this coroutine's frame, which stays alive while suspended, and shares
    // ownership of site.
    std::optional<std::vector<PathFigure>> checked = co_await server::runOn(*site->blocking, std::move(check));
    listed = std::move(checked);
  }
  std::optional<bool> ignored;
  // Left empty when no cookie value is configured, which makes statsJson omit the member instead
  // of writing false.
  if (!site->ignoreCookie.empty()) ignored = carriesIgnoreCookie(req, site->ignoreCookie);
  server::writeJSON(w, 200, server::APIResponse{true, {}, server::RawJson{statsJson(snapshot, *listed, ignored)}});
}

}  // namespace

// An empty result means unknown, not unserved: the path was never stored, was cleared, or its
// answer has reached the age of kFresh. Stale entries stay in the map until store replaces or
// clears them.
std::optional<bool> ServedPathCache::lookup(const std::string& path, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end() || now - it->second.checkedAt >= kFresh) return std::nullopt;
  return it->second.served;
}

void ServedPathCache::store(const std::string& path, bool served, Clock::time_point now) {
  constexpr std::size_t kMostPaths = 4 * kPathCandidates;
  std::lock_guard lock(mu_);
  // Bounds the memory by dropping the whole map when a new path meets a full one. Renewing a known
  // path doesn't grow the map and so clears nothing. Lost answers only cost another check.
  if (entries_.size() >= kMostPaths && !entries_.contains(path)) entries_.clear();
  entries_.insert_or_assign(path, Entry{served, now});
}

// Keeps the candidates' order, skips the unserved and stops at limit. With a limit of 2 and
// candidates A served, B not, C served, the list is A and C, and whatever follows C is neither
// looked up nor checked. Without isServed, the first undecided path ends the attempt with an empty
// optional.
std::optional<std::vector<PathFigure>> servedPaths(const std::vector<PathFigure>& candidates, std::size_t limit,
                                                   ServedPathCache& cache, const ServedCheck* isServed) {
  // One instant for the whole pass. Entries stored late in a slow pass thus expire a little early
  // rather than late.
  const auto now = ServedPathCache::Clock::now();
  std::vector<PathFigure> listed;
  for (const PathFigure& candidate : candidates) {
    if (listed.size() >= limit) break;
    std::optional<bool> served = cache.lookup(candidate.path, now);
    if (!served) {
      if (isServed == nullptr) return std::nullopt;
      // The cache's lock isn't held here, so a slow check blocks no other request. Two requests
      // may check the same path at once; the later store wins.
      served = (*isServed)(candidate.path);
      // Unserved paths are remembered as well, otherwise each request would check them again.
      cache.store(candidate.path, *served, now);
    }
    if (*served) listed.push_back(candidate);
  }
  return listed;
}

// topPaths is passed apart from the snapshot because snapshot.paths holds unfiltered candidates;
// the caller hands in the list that servedPaths made.
std::string statsJson(const StatsSnapshot& snapshot, std::span<const PathFigure> topPaths, std::optional<bool> ignored) {
  std::string out = "{\"time\":";
  server::appendJsonString(out, storage::rfc3339(snapshot.at));
  if (snapshot.since) {
    appendKey(out, "since");
    server::appendJsonString(out, storage::rfc3339(*snapshot.since));
  }
  appendKey(out, "period");
  server::appendJsonString(out, periodName(snapshot.period));
  appendNumber(out, "views", snapshot.totals.views);
  appendNumber(out, "views_today", snapshot.viewsToday);
  appendNumber(out, "visitors_today", snapshot.visitorsToday);
  appendNumber(out, "files", snapshot.totals.files);
  appendNumber(out, "missing", snapshot.totals.missing);
  // The key tells a reader which form the dates take. appendRow decides that form from row.month,
  // so the two have to agree.
  const bool monthly = snapshot.period == Period::Months12 || snapshot.period == Period::All;
  appendKey(out, monthly ? "months" : "days");
  out.push_back('[');
  for (const PeriodRow& row : snapshot.rows) {
    if (out.back() != '[') out.push_back(',');
    appendRow(out, row);
  }
  out.push_back(']');
  appendKey(out, "top_paths");
  out.push_back('[');
  for (const PathFigure& path : topPaths) {
    if (out.back() != '[') out.push_back(',');
    out.append("{\"path\":");
    server::appendJsonString(out, path.path);
    out.append(",\"views\":");
    text::appendDecimal(out, path.views);
    out.push_back('}');
  }
  out.push_back(']');
  appendNumber(out, "direct", snapshot.totals.direct);
  appendNamed(out, "referrers", "site", snapshot.referrers);
  appendKey(out, "campaigns");
  out.push_back('{');
  // appendNamed starts with a comma, which can't follow the opening brace. The three lists are
  // built apart and the first character is dropped; substr(1) is valid even without campaigns,
  // since the keys are written for empty lists too.
  std::string inner;
  appendNamed(inner, "utm_campaign", "name", snapshot.campaigns);
  appendNamed(inner, "utm_medium", "name", snapshot.mediums);
  appendNamed(inner, "utm_source", "name", snapshot.sources);
  out.append(inner.substr(1));
  out.push_back('}');
  appendKey(out, "broken_links");
  out.push_back('[');
  for (const BrokenLink& b : snapshot.broken) {
    if (out.back() != '[') out.push_back(',');
    out.append("{\"path\":");
    server::appendJsonString(out, b.path);
    out.append(",\"from\":");
    server::appendJsonString(out, b.from);
    out.append(",\"views\":");
    text::appendDecimal(out, b.views);
    out.push_back('}');
  }
  out.push_back(']');
  appendKey(out, "browsers");
  // The name function's parameter fixes the enum type, and the array fixes the number of entries.
  out.append(familyObject(snapshot.totals.browsers, &browserName));
  appendKey(out, "systems");
  out.append(familyObject(snapshot.totals.systems, &systemName));
  appendKey(out, "automated");
  out.append(server::jsonObject(std::map<std::string, std::int64_t>{
      {"crawlers", static_cast<std::int64_t>(snapshot.totals.crawlers)},
      {"empty", static_cast<std::int64_t>(snapshot.totals.empty)},
      {"no_assets", static_cast<std::int64_t>(snapshot.totals.noAssets)},
      {"tools", static_cast<std::int64_t>(snapshot.totals.tools)},
  }));
  // Tests whether there is an answer at all; a known false is still written.
  if (ignored) {
    appendKey(out, "this_browser_ignored");
    out.append(*ignored ? "true" : "false");
  }
  out.push_back('}');
  return out;
}

// Only views and visitors are given for each row, unlike the five figures of appendRow.
std::string pathJson(const PathReport& report) {
  std::string out = "{\"time\":";
  server::appendJsonString(out, storage::rfc3339(report.at));
  appendKey(out, "path");
  server::appendJsonString(out, report.path);
  appendNumber(out, "views", report.views);
  appendKey(out, "days");
  out.push_back('[');
  for (const PeriodRow& row : report.rows) {
    if (out.back() != '[') out.push_back(',');
    out.append("{\"date\":");
    server::appendJsonString(out, dateText(row.day));
    out.append(",\"views\":");
    text::appendDecimal(out, row.counts.views);
    out.append(",\"visitors\":");
    text::appendDecimal(out, row.visitors);
    out.push_back('}');
  }
  out.push_back(']');
  appendNumber(out, "direct", report.direct);
  appendNamed(out, "referrers", "site", report.referrers);
  out.push_back('}');
  return out;
}

// Fields are date texts and decimal numbers, so none needs quoting. Lines end in CRLF, the usual
// form for CSV; a period without rows gives the header alone.
std::string statsCsv(const StatsSnapshot& snapshot) {
  std::string out = "date,views,visitors,files,missing,automated\r\n";
  for (const PeriodRow& row : snapshot.rows) {
    out.append(row.month ? dateText(row.day).substr(0, 7) : dateText(row.day));
    // The order must match the header line above: a day with 10 views, 4 visitors and nothing else
    // reads "2027-01-04,10,4,0,0,0".
    for (const std::uint64_t n : {row.counts.views, row.visitors, row.counts.files, row.counts.missing, row.counts.automated()}) {
      out.push_back(',');
      text::appendDecimal(out, n);
    }
    out.append("\r\n");
  }
  return out;
}

// Returns the first value under the name, decoded; later duplicates are ignored. Names are
// compared as they stand in the query, without decoding. An empty result can mean absent, empty or
// badly encoded, and callers can't tell these apart.
std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::size_t start = 0;
  // The last pair sets end to the query's size and start to one past it, which ends the loop.
  // Equality must still enter, for an empty pair after a trailing '&'.
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view pair = rawQuery.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // Without '=', eq is npos and the whole pair is the name, so a bare "on" matches with an empty
    // value.
    if (pair.substr(0, eq) == name) {
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // Plus signs become spaces before decoding, so that an encoded plus survives: "a+b%2Bc"
      // gives "a b+c".
      std::replace(value.begin(), value.end(), '+', ' ');
      auto decoded = server::percentDecode(value);
      return decoded ? std::move(*decoded) : std::string();
    }
    start = end + 1;
  }
  return {};
}

server::Handler handleStatsExport(const VisitorStats& stats, lang::Texts texts) {
  // The lambda is itself a coroutine: its captures live in the handler object, not in the
  // coroutine's frame, so the handler must outlive a running request. stats is held by reference
  // and must outlive both.
  return [&stats, texts](server::Request& req, server::ResponseWriter& w) -> server::net::awaitable<void> {
    const std::optional<Period> period = periodOf(req, w, texts);
    if (!period) co_return;
    // Read once, so that the figures and the date in the file name belong to the same instant even
    // around midnight.
    const std::time_t now = std::time(nullptr);
    const StatsSnapshot snapshot = stats.snapshot(now, *period);
    // The headers have to be complete before writeHeader sends the status.
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    w.header().set("Content-Disposition",
                   fmt::format("attachment; filename=\"orvane-stats-{}-{}.csv\"", periodName(*period),
                               dateText(localDay(now))));
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(statsCsv(snapshot));
    co_return;
  };
}

// Sets or removes the cookie that carriesIgnoreCookie looks for. handleStats must be given the
// same value, or its answer won't recognise the browser. The method is checked first, then the
// configured value, then the parameter, so a refused request changes nothing.
server::Handler handleIgnoreSwitch(std::string ignoreCookie, lang::Texts texts) {
  return [cookie = std::move(ignoreCookie), texts](server::Request& req,
                                                    server::ResponseWriter& w) -> server::net::awaitable<void> {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    if (req.method != "POST") {
      // HTTP requires a 405 answer to name the permitted methods in Allow.
      w.header().set("Allow", "POST");
      server::writeJSON(w, 405, server::APIResponse{false, std::string(texts[lang::Text::UsePost]), {}});
      co_return;
    }
    if (cookie.empty()) {
      server::writeJSON(w, 404, server::APIResponse{false, std::string(texts[lang::Text::NeedsOwnerToken]), {}});
      co_return;
    }
    const std::string on = queryValue(req.rawQuery, "on");
    // Only the exact texts "1" and "0" pass; a missing parameter arrives as an empty text and is
    // refused too.
    if (on != "1" && on != "0") {
      badRequest(w, texts[lang::Text::IgnoreSwitchInvalid]);
      co_return;
    }
    const bool ignore = on == "1";
    // Switching on stores the value for 365 days (365 * 86400 = 31536000 seconds). Switching off
    // sends an empty value with Max-Age=0, which makes the browser delete the cookie; name and
    // path must be the same in both cases, since a browser identifies the cookie by them.
    std::string setCookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}", kIgnoreCookie, ignore ? cookie : "",
                                        ignore ? "; Max-Age=31536000" : "; Max-Age=0");
    // Added only on a secure connection, because browsers generally refuse a Secure cookie that
    // arrives over plain HTTP.
    if (req.secure) setCookie += "; Secure";
    w.header().set("Set-Cookie", setCookie);
    server::writeJSON(w, 200, server::APIResponse{true, {}, server::RawJson{ignore ? "{\"this_browser_ignored\":true}"
                                                                                   : "{\"this_browser_ignored\":false}"}});
    co_return;
  };
}

// Keeps references to stats and the pool, so both must outlive the handler; the other arguments
// move or copy into the shared Site.
server::Handler handleStats(const VisitorStats& stats, ServedCheck isServed, server::net::thread_pool& blocking,
                            lang::Texts texts, std::string ignoreCookie) {
  auto site = std::make_shared<Site>();
  site->texts = texts;
  site->isServed = std::move(isServed);
  site->blocking = &blocking;
  site->ignoreCookie = std::move(ignoreCookie);
  // This lambda is no coroutine; it passes site by value into answer, whose frame then keeps the
  // Site alive for the whole request. Copies of the handler share one Site and so one cache.
  return [&stats, site](server::Request& req, server::ResponseWriter& w) { return answer(stats, site, req, w); };
}

}  // namespace orvane::stats
