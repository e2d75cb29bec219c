// The message store over its file: loading, IDs, ordering, saving and what survives failures.
#include "messages/store.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "storage/append_intent.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::messages::InsertStatus;
using orvane::messages::NewToonStore;
using orvane::messages::ToonStore;
using orvane::testing::hasShape;
using orvane::testing::readText;
using orvane::messages::ContactMessage;

// The path is relative, so it resolves inside the scratch directory that SetUp enters. Its leading
// "./" matters too, because the failure tests expect it word for word in error texts.
constexpr const char* kPath = "./data/messages.toon";
constexpr const char* kHeader = "messages[#1]{id,name,email,subject,message,created_at}:";

// Each test runs in a fresh directory of its own, which is the current directory meanwhile.
class MessageStore : public ::testing::Test {
 protected:
  // The current directory belongs to the whole process, so the old one is kept here and restored
  // afterwards.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  // Runs before the fixture's members are destroyed, so the process has left the scratch directory
  // by the time scratch_ goes away.
  void TearDown() override { fs::current_path(previous_); }
  // Parent directories come first because ofstream does not create them. The temporary stream is
  // closed at the end of its statement, so the content can be read back as soon as this returns.
  static void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // A failed open is recorded as a non-fatal failure and returned as null, since the ASSERT macros
  // cannot be used in a function that returns a value. Callers therefore assert the pointer before
  // using it.
  static std::unique_ptr<ToonStore> open() {
    auto store = NewToonStore(kPath);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }
  // ID 0 and the empty time are placeholders: Insert fills in both.
  static ContactMessage sample(std::string name = "Ana") { return {0, std::move(name), "a@b", "", "Hi", ""}; }

  // Must stay declared before dir_, which is initialised from it.
  orvane::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  fs::path previous_;
};

std::vector<std::int64_t> ids(const std::vector<ContactMessage>& messages) {
  std::vector<std::int64_t> out;
  for (const auto& m : messages) out.push_back(m.ID);
  return out;
}

// One row as the store writes it: the empty subject and the time are quoted, plain words are not.
// The name goes in unescaped, so pass only names that need no quotes.
std::string row(std::int64_t id, const char* name) {
  return fmt::format("  {},{},a@b,\"\",Hi,\"2025-01-02T03:04:05+07:00\"", id, name);
}

// The row count in the header is taken from rows, so the two agree. The doubled braces are fmt's
// escape for literal ones, and no line feed follows the last row.
std::string document(const std::vector<std::string>& rows) {
  std::string out = fmt::format("messages[#{}]{{id,name,email,subject,message,created_at}}:", rows.size());
  for (const auto& r : rows) out += "\n" + r;
  return out;
}

TEST_F(MessageStore, FirstInsertWithoutFileGetsIdOneAndWritesExactlyThatMessage) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory("data"));
  EXPECT_EQ((fs::status("data").permissions() & fs::perms::all), fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
  // The caller's ID 99 and "yesterday" must both be replaced, while the spaces around the name
  // must survive.
  auto inserted = store->Insert({99, " Ana ", "a@b", "", "Hi", "yesterday"});
  ASSERT_EQ(inserted.status, InsertStatus::Stored) << inserted.error;
  EXPECT_EQ(inserted.message.ID, 1);
  EXPECT_EQ(inserted.message.Name, " Ana ");
  const std::string& at = inserted.message.CreatedAt;
  // The zone may be Z or a numeric offset, so the test passes whatever the machine's time zone is.
  EXPECT_TRUE(hasShape(at, "####-##-##T##:##:##Z") || hasShape(at, "####-##-##T##:##:##+##:##") ||
              hasShape(at, "####-##-##T##:##:##-##:##"))
      << at;
  // The name is quoted in the file because of its outer spaces, and the file ends without a line
  // feed.
  EXPECT_EQ(readText(kPath), std::string(kHeader) + "\n  1,\" Ana \",a@b,\"\",Hi,\"" + inserted.message.CreatedAt + "\"");
  EXPECT_EQ(store->All(), std::vector<ContactMessage>{inserted.message});
}

// The next ID is one above the largest stored ID, but at least 1: 3, 7, 5 gives 8, while 0, -4
// gives 1. The listing reverses the order of the file and does not sort by ID, hence 8, 5, 7, 3 in
// the first case.
TEST_F(MessageStore, LoadingSetsNextIdAndListsNewestFirstInStoredOrder) {
  const struct {
    const char* what;
    std::string content;
    std::vector<std::int64_t> listedAfterInsert;
  } cases[] = {
      {"unsorted ids", document({row(3, "a"), row(7, "b"), row(5, "c")}), {8, 5, 7, 3}},
      {"zero and negative ids", document({row(0, "a"), row(-4, "b")}), {1, -4, 0}},
      {"duplicate ids", document({row(4, "a"), row(4, "b")}), {5, 4, 4}},
      {"empty list", "messages[#0]:", {1}},
      {"blank lines", "\n  \n\t\n", {1}},
      {"empty file", "", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(kPath, c.content);
    auto store = open();
    ASSERT_TRUE(store);
    // Count is read before the insert, so the final list is one longer.
    EXPECT_EQ(store->Count() + 1, c.listedAfterInsert.size());
    ASSERT_EQ(store->Insert(sample()).status, InsertStatus::Stored);
    EXPECT_EQ(ids(store->All()), c.listedAfterInsert);
    // Without this the next case would start with this case's directory still in place.
    fs::remove_all("data");
  }
}

TEST_F(MessageStore, UnreadableFileIsSetAsideAndTheStoreStartsEmpty) {
  // The header declares two rows, but only one follows.
  const std::string broken = "messages[#2]{id,name}:\n  1,a";
  writeFile(kPath, broken);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_FALSE(fs::exists(kPath));
  // Exactly one entry may remain in the directory, which shows that the file was moved and not
  // copied.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator("data")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(hasShape(aside[0].filename().string(), "messages.toon.corrupt-########T######")) << aside[0];
  EXPECT_EQ(readText(aside[0]), broken);

  auto inserted = store->Insert(sample());
  EXPECT_EQ(inserted.message.ID, 1);
  // The first save after the recovery creates a new file and must leave the set-aside one
  // untouched.
  EXPECT_EQ(readText(aside[0]), broken);
  EXPECT_TRUE(fs::exists(kPath));
}

TEST_F(MessageStore, ControlCharacterIsRefusedWithoutUsingAnId) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->Insert(sample("first")).status, InsertStatus::Stored);
  const std::string before = readText(kPath);
  // The escape \a is the character U+0007, which the expected error names.
  auto refused = store->Insert({0, "Ana", "a@b", "bell\a", "Hi", ""});
  EXPECT_EQ(refused.status, InsertStatus::RefusedControlCharacter);
  EXPECT_EQ(refused.error, "toon: unsupported control character U+0007 in string");
  EXPECT_EQ(store->Count(), 1u);
  EXPECT_EQ(readText(kPath), before);
  // The refused message took no number, so the IDs run on from 1 to 2 without a gap.
  EXPECT_EQ(store->Insert(sample("second")).message.ID, 2);
}

TEST_F(MessageStore, FailedSaveKeepsTheMessageWhichReachesTheFileWithTheNextSave) {
  auto store = open();
  ASSERT_TRUE(store);
  // Made after the store was opened, so loading found no file and only the save meets the
  // obstacle.
  fs::create_directories(fs::path(kPath) / "in-the-way");  // the rename over the file fails
  auto failed = store->Insert(sample("lost?"));
  EXPECT_EQ(failed.status, InsertStatus::SaveFailed);
  EXPECT_EQ(failed.message.ID, 1);
  EXPECT_EQ(failed.error, "write ./data/messages.toon: Is a directory");
  // The message stays in memory with its ID although the save failed.
  EXPECT_EQ(store->Count(), 1u);

  fs::remove_all(kPath);
  // This save writes the whole list, so the reloaded store has ID 1 as well as ID 2.
  ASSERT_EQ(store->Insert(sample("next")).status, InsertStatus::Stored);
  auto reloaded = open();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(ids(reloaded->All()), (std::vector<std::int64_t>{2, 1}));
}

TEST_F(MessageStore, NeverGivesOutAnIdTheFileCouldNotReadBack) {
  // The stored ID is 2^53 - 2, which leaves exactly one to give out: 2^53 - 1, the largest integer
  // up to which a double holds every integer exactly.
  writeFile(kPath, document({row(9007199254740990, "a")}));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Insert(sample()).message.ID, 9007199254740991);
  // Taken after the last possible ID was used, to show that the refusal changes neither the file
  // nor the count.
  const std::string before = readText(kPath);
  auto refused = store->Insert(sample());
  EXPECT_EQ(refused.status, InsertStatus::IDsExhausted);
  EXPECT_EQ(store->Count(), 2u);
  EXPECT_EQ(readText(kPath), before);
  EXPECT_EQ(open()->Count(), 2u);
}

TEST_F(MessageStore, ConcurrentInsertsGetConsecutiveIdsAndAllReachTheFile) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads hold the store by reference, so they must be joined before the test reads the
    // results or ends.
    threads.emplace_back([&store] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(store->Insert(sample()).status, InsertStatus::Stored);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::int64_t> want;
  // Four threads of ten inserts give 40 down to 1, newest first. A lost, repeated or misplaced ID
  // breaks the comparison.
  for (int id = kThreads * kEach; id >= 1; --id) want.push_back(id);
  EXPECT_EQ(ids(store->All()), want);
  auto reloaded = open();
  ASSERT_TRUE(reloaded);
  // Compares whole messages, so the times must survive the reload as well as the IDs.
  EXPECT_EQ(reloaded->All(), store->All());
}

TEST_F(MessageStore, DataDirectoryThatCannotBeMadeIsTheOnlyFailure) {
  std::ofstream("data") << "a file, not a directory";
  auto store = NewToonStore(kPath);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "create data dir: mkdir ./data: Not a directory");
}

// Messages submitted while the writer writes go together into its next write: one intent record,
// one flush, for all of them; each is told only after that write, and the file is the document of
// the whole list.
TEST_F(MessageStore, MessagesArrivingTogetherShareOneWrite) {
  std::vector<std::string> rows;
  // Twenty rows already in the file make 21 the first new ID.
  for (int id = 1; id <= 20; ++id) rows.push_back(row(id, "Old"));
  writeFile(kPath, document(rows));
  auto store = open();
  ASSERT_TRUE(store);
  std::mutex mu;
  std::condition_variable told;
  std::vector<std::int64_t> answered;
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) {
    store->submit(sample("New"), [&](orvane::messages::InsertResult result) {
      EXPECT_EQ(result.status, InsertStatus::Stored) << result.error;
      // Told only once the row is in the file.
      EXPECT_NE(readText(kPath).find(fmt::format("\n  {},New,", result.message.ID)), std::string::npos);
      // The callbacks share answered with the waiting test thread, so both use it only under mu.
      std::lock_guard lock(mu);
      answered.push_back(result.message.ID);
      told.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(10), [&] { return answered.size() == kMessages; }));
  // Answers must arrive in the order of submission: index 0 holds ID 21 and index 29 holds ID 50.
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(answered[static_cast<std::size_t>(i)], 21 + i);
  // The last write's intent: more than one message in it.
  const auto intent = orvane::storage::parseIntent(readText("./data/.messages.toon.pending"), "orvane message append 1");
  ASSERT_TRUE(intent);
  // The 20 old rows and the 30 new ones make 50. The difference from countBefore is the size of
  // the last write alone, and it must be at least 2.
  EXPECT_EQ(intent->countAfter, 50u);
  EXPECT_GT(intent->countAfter - intent->countBefore, 1u);
  const auto all = store->All();
  ASSERT_EQ(all.size(), 50u);
  auto reloaded = open();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->All(), all);
}

}  // namespace
