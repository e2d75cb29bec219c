// The contact-message store: the messages in memory, mirrored in one TOON file that grows in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "messages/message.hpp"
#include "storage/append_file.hpp"

namespace orvane::messages {

// Larger IDs are written as quoted text, which the document reader refuses: a file holding one
// could not be loaded again, so the store never gives one out.
inline constexpr std::int64_t kLargestStorableID = 9007199254740991;  // 2^53 - 1

enum class InsertStatus {
  Stored,                 // in the list and in the file
  SaveFailed,             // in the list with its ID, but the file could not be written
  RefusedControlCharacter,  // a text the file cannot hold: nothing stored, no ID used
  IDsExhausted,           // no storable ID is left: nothing stored
  FileFull,               // the file would pass its bound (setFileLimit): nothing stored, no ID used
};

struct InsertResult {
  ContactMessage message;  // with its new ID and CreatedAt when it entered the list
  InsertStatus status = InsertStatus::Stored;
  std::string error;  // the reason, for every status but Stored
};

// The file is always exactly the document that encodeDocument gives for the whole list. A new
// message is added to it in place (storage::AppendFile: intent record, row appended, header written
// again with the new count, flush), so a message costs the disk its own row and a few pages however
// long the list is; only when the count gains a digit (9 to 10, ...), or the file read at start was
// in another form, is the whole document written to a new file that is renamed over the old one.
// One writer thread does all writes; the messages that arrive while it writes go together into its
// next write, and share its flush. A message is answered (Insert returns, submit's callback runs)
// only once its row is on disk.
class ToonStore {
 public:
  // An empty store over filePath; NewToonStore is the way to get a loaded one. Starts the writer
  // thread.
  explicit ToonStore(std::string filePath);
  // Writes what was submitted before, then stops the writer thread.
  ~ToonStore();
  ToonStore(const ToonStore&) = delete;
  ToonStore& operator=(const ToonStore&) = delete;

  // Gives the message the next ID and the current local time, appends it to the list and its row
  // to the file, and returns once the row is flushed (or the write failed). Blocks on the disk:
  // never call it on an I/O thread.
  [[nodiscard]] InsertResult Insert(ContactMessage message);
  // The same without waiting: done is called on the writer thread once the row is flushed (or the
  // write failed), never before submit returns. It must not call into the store.
  using InsertDone = std::function<void(InsertResult)>;
  void submit(ContactMessage message, InsertDone done);

  // New messages that would make the file longer than bytes are refused (FileFull), until room is
  // made. 0, the default, sets no bound. Call it before the first message.
  void setFileLimit(std::uint64_t bytes);

  // Copies of every message, newest first (the stored order reversed). Waits while an insert holds
  // the lock, which can mean waiting on the disk.
  [[nodiscard]] std::vector<ContactMessage> All() const;
  [[nodiscard]] std::size_t Count() const;
  // The ID the next insert would give. Waits like Count.
  [[nodiscard]] std::int64_t nextID() const;

  // The same without waiting: nothing when an insert holds the lock right now.
  [[nodiscard]] std::optional<std::vector<ContactMessage>> tryAll() const;
  [[nodiscard]] std::optional<std::size_t> tryCount() const;
  // Writes of the file that failed since start (the metrics'); any thread, never waits.
  [[nodiscard]] std::uint64_t failedSaves() const { return failedSaves_.load(); }

  // Walks the list newest first without copying it: calls visit, under the shared lock, for the
  // messages at the stored places end - 1, end - 2, ... (end = SIZE_MAX: from the newest one) until
  // visit returns false or place 0 was visited; gives the place just below the last one visited (0
  // when the walk reached the oldest). Places below the count taken at the walk's start stay the
  // same while messages are added, so a caller can go on later from the place given. Nothing (and
  // no call) when wait is false and an insert holds the lock right now.
  using Visit = std::function<bool(const ContactMessage&)>;
  [[nodiscard]] std::optional<std::size_t> visitNewestFirst(std::size_t end, const Visit& visit, bool wait) const;
  // The owner's inbox works through these. Each blocks like Insert when it writes.
  // Takes the next ID for a message kept elsewhere (spam); nothing when no storable ID is left.
  [[nodiscard]] std::optional<std::int64_t> reserveID();
  // Makes the next ID at least id (IDs given before, whose messages are gone, are never given again).
  void raiseNextID(std::int64_t id);
  // Calls read with the whole list in stored order, under the shared lock.
  void visitAll(const std::function<void(const std::vector<ContactMessage>&)>& read) const;
  // Takes every message with the ID out of the list and rewrites the file whole; gives the last one
  // taken, or nothing when none has the ID. On a failed write the list is as it was.
  [[nodiscard]] base::Outcome<std::optional<ContactMessage>> remove(std::int64_t id);
  // Appends a message that keeps its own ID and time (one moved back from spam) and writes its row
  // as a new message's is written. On a failed write the list is as it was.
  [[nodiscard]] base::Outcome<void> restore(ContactMessage message);

 private:
  friend base::Outcome<std::unique_ptr<ToonStore>> NewToonStore(std::string filePath);

  struct Submitted {
    ContactMessage message;
    InsertDone done;
  };

  // Reads the open file into the list and sets nextID; on failure (the reason) nothing has changed.
  // A file in the writer's form is kept open for the writes in place.
  [[nodiscard]] base::Outcome<void> load(base::UniqueFd& fd);
  // Writes the whole list to a new file renamed over the old one; the caller holds the lock
  // exclusively.
  [[nodiscard]] base::Outcome<void> save();
  // Puts the messages of the list that are not yet in the file there: in place when it can, else
  // through save(). The caller holds the lock exclusively.
  [[nodiscard]] base::Outcome<void> writeNew();
  void writerLoop();
  // Gives each of batch its ID and time, adds it to the list and the file; gives the outcomes.
  [[nodiscard]] std::vector<InsertResult> insertBatch(std::vector<Submitted>& batch);
  [[nodiscard]] std::vector<ContactMessage> newestFirst() const;  // the caller holds the lock

  mutable std::shared_mutex mu_;
  const std::string filePath_;
  MessagesPayload stored_;  // the messages in stored order, ready for the document writer
  std::int64_t nextID_ = 1;
  // Why the file must not be written (an unusable file that could not be set aside); empty normally.
  std::string saveBlocked_;
  // Guarded by mu_ (exclusively for writes): the file, and how many of the list's messages it holds.
  storage::AppendFile file_;
  std::size_t inFile_ = 0;
  std::uint64_t fileBytes_ = 0;  // the file's size as the store last knew it
  std::uint64_t fileLimit_ = 0;
  bool full_ = false;  // messages are being refused for the bound (logged once when it began)

  std::mutex queueMu_;
  std::condition_variable queued_;
  std::deque<Submitted> queue_;
  bool stopping_ = false;
  std::thread writer_;
  std::atomic<std::uint64_t> failedSaves_{0};
};

// Creates the directory the file lies in, the data directory (mode 0755), and loads the file,
// logging what it found; problems with the file only
// warn, and an unusable file is set aside as "NAME.corrupt-YYYYMMDDTHHMMSS" rather than overwritten
// later. Fails only when the directory cannot be made, with "create data dir: ...".
[[nodiscard]] base::Outcome<std::unique_ptr<ToonStore>> NewToonStore(std::string filePath);

}  // namespace orvane::messages
