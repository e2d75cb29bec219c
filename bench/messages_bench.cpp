// Message store: one insert with 10,000 stored messages, split into its parts (the document text,
// and the atomic file replacement with its flush to disk).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "messages/store.hpp"
#include "storage/file_io.hpp"
#include "messages/message_document.hpp"
#include "toon/document.hpp"

namespace {

namespace fs = std::filesystem;

// Numbers run from 1 to count, so a count of 0 gives an empty payload. The varying fields come
// from the number alone and the time stamp is fixed, so each run encodes the same text.
orvane::messages::MessagesPayload payload(int count) {
  orvane::messages::MessagesPayload out;
  for (int i = 1; i <= count; ++i) {
    out.Messages.push_back({i, "Visitor " + std::to_string(i), "visitor" + std::to_string(i) + "@example.com",
                            "Question", "Hello, I would like to ask about item " + std::to_string(i) + ".",
                            "2025-01-02T03:04:05+07:00"});
  }
  return out;
}

// A fresh directory that is the current one while the benchmark runs.
class ScratchCwd {
 public:
  ScratchCwd() {
    std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer, so pattern holds the real
    // directory name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~ScratchCwd() {
    // Step out before deleting, so the process is not left with a removed directory as its current
    // one.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
  fs::path previous_;
};

void BM_EncodeMessages(benchmark::State& state) {
  const auto messages = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The result is handed to DoNotOptimize so that the compiler cannot drop the encoding as
    // unused work.
    auto text = orvane::messages::encodeDocument(messages, orvane::toon::kDataFileOptions);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeMessages)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WriteFileAtomically(benchmark::State& state) {
  ScratchCwd cwd;
  // Built before the loop, so the timing covers the file replacement and not the encoding.
  const std::string text = *orvane::messages::encodeDocument(payload(static_cast<int>(state.range(0))),
                                                          orvane::toon::kDataFileOptions);
  for (auto _ : state) {
    if (!orvane::storage::writeFileAtomically("messages.toon", text)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteFileAtomically)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_InsertWithStoredMessages(benchmark::State& state) {
  // Declared before the store, hence destroyed after it: the directory is removed only once the
  // store is gone.
  ScratchCwd cwd;
  fs::create_directory("data");
  const auto text = orvane::messages::encodeDocument(payload(static_cast<int>(state.range(0))),
                                                 orvane::toon::kDataFileOptions);
  if (!orvane::storage::writeFileAtomically("data/messages.toon", *text)) std::abort();
  auto store = orvane::messages::NewToonStore("./data/messages.toon");
  if (!store) std::abort();
  for (auto _ : state) {
    // Nothing is removed between iterations, so the store grows as the loop runs: the first insert
    // meets 10,000 messages, the second 10,001.
    auto inserted = (*store)->Insert({0, "Bench", "bench@example.com", "", "One more.", ""});
    if (inserted.status != orvane::messages::InsertStatus::Stored) state.SkipWithError(inserted.error.c_str());
  }
}
BENCHMARK(BM_InsertWithStoredMessages)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
