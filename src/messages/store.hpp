// The contact-message store: the messages in memory, mirrored whole in one TOON file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "messages/message.hpp"

namespace orvane::messages {

// Larger IDs are written as quoted text, which the document reader refuses: a file holding one
// could not be loaded again, so the store never gives one out.
inline constexpr std::int64_t kLargestStorableID = 9007199254740991;  // 2^53 - 1

enum class InsertStatus {
  Stored,                 // in the list and in the file
  SaveFailed,             // in the list with its ID, but the file could not be written
  RefusedControlCharacter,  // a text the file cannot hold: nothing stored, no ID used
  IDsExhausted,           // no storable ID is left: nothing stored
};

struct InsertResult {
  ContactMessage message;  // with its new ID and CreatedAt when it entered the list
  InsertStatus status = InsertStatus::Stored;
  std::string error;  // the reason, for every status but Stored
};

class ToonStore {
 public:
  // An empty store over filePath; NewToonStore is the way to get a loaded one.
  explicit ToonStore(std::string filePath);

  // Gives the message the next ID and the current local time, appends it and rewrites the whole
  // file, all under the exclusive lock. Blocks on the disk: never call it on an I/O thread.
  [[nodiscard]] InsertResult Insert(ContactMessage message);

  // Copies of every message, newest first (the stored order reversed). Waits while an insert holds
  // the lock, which can mean waiting on the disk.
  [[nodiscard]] std::vector<ContactMessage> All() const;
  [[nodiscard]] std::size_t Count() const;
  // The ID the next insert would give. Waits like Count.
  [[nodiscard]] std::int64_t nextID() const;

  // The same without waiting: nothing when an insert holds the lock right now.
  [[nodiscard]] std::optional<std::vector<ContactMessage>> tryAll() const;
  [[nodiscard]] std::optional<std::size_t> tryCount() const;

 private:
  friend boost::system::result<std::unique_ptr<ToonStore>, std::string> NewToonStore(std::string filePath);

  // Reads the open file into the list and sets nextID; on failure (the reason) nothing has changed.
  [[nodiscard]] boost::system::result<void, std::string> load(int fd);
  // Writes the whole list to the file; the caller holds the lock exclusively.
  [[nodiscard]] boost::system::result<void, std::string> save();
  [[nodiscard]] std::vector<ContactMessage> newestFirst() const;  // the caller holds the lock

  mutable std::shared_mutex mu_;
  const std::string filePath_;
  MessagesPayload stored_;  // the messages in stored order, ready for the document writer
  std::int64_t nextID_ = 1;
  // Why the file must not be written (an unusable file that could not be set aside); empty normally.
  std::string saveBlocked_;
};

// Creates the directory the file lies in, the data directory (mode 0755), and loads the file,
// logging what it found; problems with the file only
// warn, and an unusable file is set aside as "NAME.corrupt-YYYYMMDDTHHMMSS" rather than overwritten
// later. Fails only when the directory cannot be made, with "create data dir: ...".
[[nodiscard]] boost::system::result<std::unique_ptr<ToonStore>, std::string> NewToonStore(std::string filePath);

}  // namespace orvane::messages
