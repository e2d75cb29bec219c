// The owner's inbox: a folder and a read mark for every message, spam kept apart, deletes, and IDs
// that never come back. Kept in data/inbox.toon and data/spam.toon beside data/messages.toon, which
// holds the messages of the inbox and the archive and nothing else.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/outcome.hpp"

#include "inbox/records.hpp"
#include "messages/store.hpp"

namespace orvane::inbox {

enum class Folder { Inbox = 0, Archive = 1, Spam = 2 };
inline constexpr std::size_t kFolders = 3;

[[nodiscard]] std::string_view folderName(Folder folder);
[[nodiscard]] std::optional<Folder> parseFolder(std::string_view name);

// Spam older than this is removed.
inline constexpr std::time_t kSpamKeptSeconds = 30 * 24 * 3600;
inline constexpr std::size_t kDefaultPage = 50;
inline constexpr std::size_t kLargestPage = 500;

// A message as the owner sees it.
struct Listed {
  messages::ContactMessage message;
  bool read = false;
  Folder folder = Folder::Inbox;
  std::string spamReason;  // in spam only
};

struct Counts {
  std::array<std::size_t, kFolders> total{};
  std::array<std::size_t, kFolders> unread{};
};

struct ListQuery {
  Folder folder = Folder::Inbox;
  std::string q;  // matched in name, address, subject and text, ASCII letter case ignored; empty: all
  std::size_t limit = kDefaultPage;
  std::optional<std::int64_t> before;  // only what comes after this ID, newest first
};

struct Page {
  std::vector<Listed> messages;
  std::optional<std::int64_t> next;  // the `before` of the next page, when there is one
  Counts counts;
};

struct Change {
  std::optional<bool> read;
  std::optional<Folder> folder;
};

enum class Outcome { Done, NotFound, Failed };

struct Changed {
  Outcome outcome = Outcome::Done;
  Listed message;     // as it is now (Done), or as it was (Failed)
  std::string error;  // Failed: why
  bool leftSpam = false;  // moved out of spam: the owner is to hear of it now
};

// What load found and mended.
struct Loaded {
  // Messages whose move out of spam a stop cut short and load finished: not yet notified.
  std::vector<messages::ContactMessage> leftSpam;
};

class Inbox {
 public:
  // Over the store and the data directory; reads nothing before load. Keeps a reference to store.
  Inbox(messages::ToonStore& store, std::filesystem::path dataDirectory);

  // Reads both files (an unreadable one is set aside), finishes or undoes a change that a stop cut
  // short, removes expired spam and makes the store's next ID larger than every ID ever given.
  // Blocks on the disk: start-up only.
  Loaded load(std::time_t now);

  // Every call below may block on the disk (each writing one is said to): call them off the I/O threads.
  [[nodiscard]] Page list(const ListQuery& query) const;
  [[nodiscard]] std::optional<Listed> find(std::int64_t id) const;
  [[nodiscard]] Counts countAll() const;
  // Every message of the folder (all folders when none), newest first.
  [[nodiscard]] std::vector<Listed> exported(std::optional<Folder> folder) const;

  // Writes.
  [[nodiscard]] Changed apply(std::int64_t id, const Change& change);
  [[nodiscard]] Changed remove(std::int64_t id);
  // Keeps a caught message in spam with a new ID and the current time; gives the ID.
  [[nodiscard]] base::Outcome<std::int64_t> keepSpam(messages::ContactMessage message,
                                                                          std::string reason);
  // Removes the spam older than kSpamKeptSeconds; gives how many went.
  std::size_t expireSpam(std::time_t now);

  [[nodiscard]] const std::filesystem::path& statePath() const { return statePath_; }
  [[nodiscard]] const std::filesystem::path& spamPath() const { return spamPath_; }

 private:
  struct State {
    bool read = false;
    Folder folder = Folder::Inbox;
  };

  void account(const State& state, int sign);
  [[nodiscard]] Counts counts() const;  // the caller holds mu_
  [[nodiscard]] State stateOf(std::int64_t id) const;
  [[nodiscard]] std::optional<std::size_t> spamIndex(std::int64_t id) const;
  [[nodiscard]] std::optional<messages::ContactMessage> stored(std::int64_t id) const;
  [[nodiscard]] Listed listed(const messages::ContactMessage& m) const;
  [[nodiscard]] Listed listedSpam(const SpamMessage& m) const;
  // Rewrites one file whole from memory (a temporary file flushed and renamed).
  [[nodiscard]] base::Outcome<void> saveStates();
  [[nodiscard]] base::Outcome<void> saveSpam();
  // Before an ID leaves the files: the state file names the largest ID given, unless it does already.
  [[nodiscard]] base::Outcome<void> keepHighWater();
  void setState(std::int64_t id, State state);

  messages::ToonStore& store_;
  const std::filesystem::path statePath_;
  const std::filesystem::path spamPath_;

  mutable std::shared_mutex mu_;  // taken before the store's lock, never after it
  std::unordered_map<std::int64_t, State> states_;  // only those that differ from a new message's
  std::int64_t highWater_ = 0;        // the largest ID ever given, as the state file last said it
  std::vector<SpamMessage> spam_;     // in the order they were caught
  std::size_t archived_ = 0;          // messages of the store in the archive
  std::array<std::size_t, kFolders> read_{};  // read messages per folder
  bool stateBlocked_ = false;  // the state file could not be read nor set aside: never written
  bool spamBlocked_ = false;
};

// Whether q (ASCII letter case ignored) is in one of the message's texts; an empty q is in every one.
[[nodiscard]] bool matches(const messages::ContactMessage& m, std::string_view loweredQ);

}  // namespace orvane::inbox
