// The statistics' files: journal lines and summaries read back as written, a torn journal tail, and
// a start that finds the files as a stop at each step of a day's close leaves them.
#include "stats/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "stats/calendar.hpp"
#include "stats/feed.hpp"
#include "support/scratch.hpp"
#include "support/user_agents.hpp"

namespace {

using namespace orvane::stats;
using orvane::testing::ScratchDir;

constexpr std::int64_t kToday = 20803;
constexpr std::time_t kNoon = kToday * 86400 + 12 * 3600;

class StatsStoreTest : public testing::Test {
 private:
  orvane::testing::ScopedTimeZone zone_{"UTC0"};
};

// The texts must outlive the hit: literals.
Hit personHit(std::time_t when, std::string_view path, std::string_view site = {}) {
  Hit h = guessedHit(path, "192.0.2.1", orvane::testing::kChromeOnWindows, when);
  h.guessed = false;
  h.site = site;
  h.referrer = site.empty() ? Referrer::Kind::Direct : Referrer::Kind::External;
  return h;
}

TEST_F(StatsStoreTest, JournalLinesReadBackAsWrittenAndRefuseAnyChange) {
  Hit h = personHit(kNoon, "/a\tb\nc\\d\xff.html", "x.example");
  h.source = "news\r";
  h.campaign = "<b>";
  h.served = Served::Missing;
  h.fromPage = "/from";
  const std::string line = journalLine(h, kToday);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const auto back = parseJournalLine(line);
  ASSERT_TRUE(back);
  const Hit r = back->hit();
  EXPECT_EQ(r.day, kToday);
  EXPECT_EQ(r.when, kNoon);
  EXPECT_EQ(r.served, Served::Missing);
  EXPECT_EQ(r.path, h.path);
  EXPECT_EQ(r.site, "x.example");
  EXPECT_EQ(r.fromPage, "/from");
  EXPECT_EQ(r.source, "news\r");
  EXPECT_EQ(r.campaign, "<b>");
  EXPECT_EQ(r.address, h.address);
  EXPECT_EQ(r.agent, h.agent);
  EXPECT_EQ(r.family, h.family);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    std::string altered = line;
    altered[i] = static_cast<char>(altered[i] ^ 1);
    EXPECT_FALSE(parseJournalLine(altered)) << i;
  }
  EXPECT_FALSE(parseJournalLine(line.substr(0, line.size() / 2)));

  // A path of a whole header block's length: the line stays short, and the path is still too long
  // to be listed.
  const std::string huge = "/" + std::string(64 * 1024, '\\');
  const std::string hugeLine = journalLine(personHit(kNoon, huge), kToday);
  EXPECT_LT(hugeLine.size(), 1024u);
  const auto hugeBack = parseJournalLine(hugeLine);
  ASSERT_TRUE(hugeBack);
  EXPECT_GT(hugeBack->hit().path.size(), kMaxListedPathBytes);
}

TEST_F(StatsStoreTest, SummariesReadBackAsWritten) {
  VisitorStats stats;
  for (int ago = 3; ago >= 1; --ago) {
    stats.record(personHit(kNoon - ago * 86400, "/css/site.css"));
    stats.record(personHit(kNoon - ago * 86400, "/"));
    stats.record(personHit(kNoon - ago * 86400 + 1, "/p.html", "Google"));
  }
  stats.tick(kNoon);
  const auto text = encodeSummary(stats.closedDays(), stats.remembered(), stats.since());
  ASSERT_TRUE(text);
  const auto back = decodeSummary(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->days, stats.closedDays());
  EXPECT_EQ(back->remembered, stats.remembered());
  EXPECT_EQ(back->since, stats.since());
  EXPECT_FALSE(decodeSummary("stats[#1]{date,kind,key,detail,count,visitors}:\n  2026-02-30,views,,,1,1"));
  EXPECT_FALSE(decodeSummary("stats[#1]{date,kind,key,detail,count,visitors}:\n  2026-02-03,views,,,-1,1"));
  EXPECT_FALSE(decodeSummary("stats[#1]{date,kind,key,detail,count,visitors}:\n  2026-02-03,weird,,,1,1"));
}

// The store over dir, started as the server starts it, with no page-view log.
void start(StatsStore& store, std::time_t now) {
  store.load(now);
  store.logLoaded();
}

TEST_F(StatsStoreTest, ATornLastLineIsCutOffAndTheRestCounted) {
  ScratchDir dir;
  const std::time_t now = std::time(nullptr);
  const std::string whole = journalLine(personHit(now, "/s.css"), localDay(now)) + journalLine(personHit(now, "/"), localDay(now));
  const std::string torn = journalLine(personHit(now, "/b.html"), localDay(now));
  dir.write("stats-today.txt", whole + torn.substr(0, torn.size() - 5));
  {
    VisitorStats stats;
    StatsStore store(stats, dir.path());
    start(store, now);
    EXPECT_EQ(stats.snapshot(now).viewsToday, 1u);
    EXPECT_EQ(dir.read("stats-today.txt"), whole);
    store.record(personHit(now, "/c.html"));
    ASSERT_TRUE(store.flush());
  }
  VisitorStats again;
  StatsStore store(again, dir.path());
  start(store, now);
  EXPECT_EQ(again.snapshot(now).viewsToday, 2u);

  // A bad line before the end: the journal is set aside.
  dir.write("stats-today.txt", torn.substr(0, 10) + "\n" + whole);
  VisitorStats third;
  StatsStore other(third, dir.path());
  start(other, now);
  EXPECT_EQ(third.snapshot(now).viewsToday, 0u);
  bool aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    aside |= entry.path().filename().string().starts_with("stats-today.txt.corrupt-");
  }
  EXPECT_TRUE(aside);
}

// A day's close writes the summary, then empties the journal. Whatever the files hold after a stop
// between those steps, the start gives the same figures.
TEST_F(StatsStoreTest, AStartAfterAStopAtEachStepOfADaysCloseGivesTheSameFigures) {
  const std::time_t now = std::time(nullptr);
  const std::int64_t today = localDay(now);
  const std::time_t yesterday = now - 86400;
  std::string yesterdayLines;
  for (const char* path : {"/s.css", "/", "/p.html"}) yesterdayLines += journalLine(personHit(yesterday, path, "Bing"), today - 1);
  const std::string todayLine = journalLine(personHit(now, "/t.html"), today);
  // The summary as the close writes it.
  std::string summary;
  {
    ScratchDir scratch;
    scratch.write("stats-today.txt", yesterdayLines);
    VisitorStats stats;
    StatsStore store(stats, scratch.path());
    start(store, now);
    summary = scratch.read("stats.toon");
  }
  struct Step {
    const char* name;
    bool summaryWritten;
    std::string journal;
  };
  const Step steps[] = {
      {"before the summary", false, yesterdayLines},
      {"summary written", true, yesterdayLines},
      {"summary written, today's lines after", true, yesterdayLines + todayLine},
      {"journal emptied", true, ""},
      {"today's lines appended", true, todayLine},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ScratchDir dir;
    if (step.summaryWritten) dir.write("stats.toon", summary);
    dir.write("stats-today.txt", step.journal);
    VisitorStats stats;
    StatsStore store(stats, dir.path());
    start(store, now);
    const StatsSnapshot s = stats.snapshot(now, Period::Days7);
    EXPECT_EQ(s.rows[5].counts.views, 2u);
    EXPECT_EQ(s.rows[5].counts.files, 1u);
    EXPECT_EQ(s.referrers, (std::vector<NamedCount>{{"Bing", 2}}));
    EXPECT_EQ(dir.read("stats.toon"), summary);
  }
}

// A start that cannot write the summary (the files it may write are kept short) still cuts a torn
// last line off before the writer appends after it: the next start reads every line.
TEST_F(StatsStoreTest, ATornLineIsCutEvenWhenTheStartCannotWriteTheSummary) {
  ScratchDir dir;
  const std::time_t now = std::time(nullptr);
  const std::string whole = journalLine(personHit(now, "/s.css"), localDay(now)) + journalLine(personHit(now, "/"), localDay(now));
  const std::string torn = journalLine(personHit(now, "/b.html"), localDay(now));
  dir.write("stats-today.txt", whole + torn.substr(0, torn.size() - 5));
  {
    VisitorStats stats;
    StatsStore store(stats, dir.path());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = before;
    tight.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    start(store, now);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "stats.toon"));
    store.record(personHit(now, "/c.html"));
    ASSERT_TRUE(store.flush());
  }
  VisitorStats again;
  StatsStore store(again, dir.path());
  start(store, now);
  EXPECT_EQ(again.snapshot(now).viewsToday, 2u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
}

// Whatever bytes a hostile client puts in a field, its line reads back as it was written, and a
// journal of such lines, longer than one read of the file, loads whole.
TEST_F(StatsStoreTest, LinesOfHostileFieldsReadBackAndLoadWhole) {
  const std::string values[] = {
      "",
      std::string("a\0b", 3),
      "\n",
      "\r\n",
      "\t",
      "\\",
      "\\t\\n\\",
      "tab\there\nline\rcr\\slash",
      "\xff\xfe\xc3",
      "\xe2\x82",
      std::string(300, '\n'),
      std::string(300, '\\'),
      std::string(3000, '\t'),
      "\x7f\x01\x1b[0m",
  };
  const std::time_t now = std::time(nullptr);
  std::string journal;
  for (const std::string& v : values) {
    for (int field = 0; field < 6; ++field) {
      SCOPED_TRACE(testing::Message() << "field " << field << ", value " << testing::PrintToString(v));
      Hit h = personHit(now, "/p.html");
      std::string_view* slots[] = {&h.path, &h.site, &h.fromPage, &h.source, &h.medium, &h.campaign};
      *slots[field] = v;
      const std::string line = journalLine(h, localDay(now));
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      const auto back = parseJournalLine(line);
      ASSERT_TRUE(back);
      const Hit r = back->hit();
      const std::string_view read[] = {r.path, r.site, r.fromPage, r.source, r.medium, r.campaign};
      // A path too long to be listed is kept cut, one byte past the limit.
      EXPECT_EQ(read[0], h.path.substr(0, kMaxListedPathBytes + 1));
      for (int other = 1; other < 6; ++other) EXPECT_EQ(read[other], *slots[other]) << other;
      journal += line;
    }
  }
  // Enough lines that some straddle the reader's blocks.
  std::string whole;
  while (whole.size() < (std::size_t{3} << 20)) whole += journal;
  ScratchDir dir;
  dir.write("stats-today.txt", whole);
  VisitorStats stats;
  StatsStore store(stats, dir.path());
  start(store, now);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
  // Every line was counted and written again as it was.
  EXPECT_EQ(dir.read("stats-today.txt"), whole);
}

}  // namespace
