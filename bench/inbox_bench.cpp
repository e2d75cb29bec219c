// The owner's inbox over 100,000 stored messages: one page of a folder (50 messages, with the
// folders' counts and the page's JSON), from the newest, from the middle, of a sparse folder, every
// page in turn, and a search that reads every message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "inbox/endpoints.hpp"
#include "inbox/inbox.hpp"
#include "messages/message_document.hpp"
#include "messages/store.hpp"
#include "storage/file_io.hpp"
#include "toon/document.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::inbox::Folder;
using orvane::inbox::ListQuery;

constexpr int kMessages = 100000;

// A data directory with kMessages messages, every tenth one archived and every third one read.
struct Loaded {
  Loaded() {
    std::string pattern = (fs::temp_directory_path() / "orvane-inbox-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    orvane::messages::MessagesPayload payload;
    for (int i = 1; i <= kMessages; ++i) {
      payload.Messages.push_back({i, "Visitor " + std::to_string(i), "visitor" + std::to_string(i) + "@example.com",
                                  "Question " + std::to_string(i % 97),
                                  "Hello, I would like to ask about item " + std::to_string(i) +
                                      ". It has been a while since I last wrote, and I hope all is well.",
                                  "2025-01-02T03:04:05+07:00"});
    }
    orvane::inbox::StatePayload states;
    for (int i = 1; i <= kMessages; ++i) {
      const bool archived = i % 10 == 0;
      const bool read = i % 3 == 0;
      if (archived || read) states.States.push_back({i, read ? 1 : 0, archived ? "archive" : "inbox"});
    }
    if (!orvane::storage::writeFileAtomically(dir / "messages.toon",
                                              *orvane::messages::encodeDocument(payload, orvane::toon::kDataFileOptions)) ||
        !orvane::storage::writeFileAtomically(dir / "inbox.toon", *orvane::inbox::encodeStates(states))) {
      std::abort();
    }
    auto made = orvane::messages::NewToonStore((dir / "messages.toon").string());
    if (!made) std::abort();
    store = std::move(*made);
    inbox = std::make_unique<orvane::inbox::Inbox>(*store, dir);
    (void)inbox->load(std::time(nullptr));
  }
  ~Loaded() {
    inbox.reset();
    store.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  std::unique_ptr<orvane::messages::ToonStore> store;
  std::unique_ptr<orvane::inbox::Inbox> inbox;
};

Loaded& loaded() {
  static Loaded data;
  return data;
}

void page(benchmark::State& state, ListQuery query) {
  auto& inbox = *loaded().inbox;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto listed = inbox.list(query);
    const std::string json = orvane::inbox::listedJson(listed.messages);
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_InboxNewestPage(benchmark::State& state) { page(state, ListQuery{Folder::Inbox, "", 50, std::nullopt}); }
BENCHMARK(BM_InboxNewestPage)->Unit(benchmark::kMicrosecond);

void BM_InboxMiddlePage(benchmark::State& state) { page(state, ListQuery{Folder::Inbox, "", 50, kMessages / 2 + 1}); }
BENCHMARK(BM_InboxMiddlePage)->Unit(benchmark::kMicrosecond);

void BM_InboxOldestPage(benchmark::State& state) { page(state, ListQuery{Folder::Inbox, "", 50, 60}); }
BENCHMARK(BM_InboxOldestPage)->Unit(benchmark::kMicrosecond);

// One message in ten is archived: a page of the archive reads ten times as many messages.
void BM_ArchiveMiddlePage(benchmark::State& state) { page(state, ListQuery{Folder::Archive, "", 50, kMessages / 2}); }
BENCHMARK(BM_ArchiveMiddlePage)->Unit(benchmark::kMicrosecond);

// Every page of the inbox, newest to oldest, as the page's "Older messages" walks them: the time per page.
void BM_InboxEveryPage(benchmark::State& state) {
  auto& inbox = *loaded().inbox;
  std::int64_t pages = 0;
  for (auto _ : state) {
    ListQuery query{Folder::Inbox, "", 50, std::nullopt};
    for (;;) {
      const auto listed = inbox.list(query);
      benchmark::DoNotOptimize(orvane::inbox::listedJson(listed.messages));
      ++pages;
      if (!listed.next) break;
      query.before = listed.next;
    }
  }
  state.counters["per_page_us"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
  state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InboxEveryPage)->Unit(benchmark::kMillisecond)->Iterations(3);

// A search that matches one message in 97 and, for its page of 50, reads some 4,850 messages.
void BM_InboxSearchPage(benchmark::State& state) { page(state, ListQuery{Folder::Inbox, "question 42", 50, std::nullopt}); }
BENCHMARK(BM_InboxSearchPage)->Unit(benchmark::kMicrosecond);

// A search that matches nothing reads every message.
void BM_InboxSearchAll(benchmark::State& state) { page(state, ListQuery{Folder::Inbox, "no such words", 50, std::nullopt}); }
BENCHMARK(BM_InboxSearchAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
