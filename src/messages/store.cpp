// The contact-message store.
#include "messages/store.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/outcome.hpp"
#include "messages/message_document.hpp"
#include "base/test_hooks.hpp"
#include "messages/text_checks.hpp"
#include "base/log.hpp"
#include "storage/append_intent.hpp"
#include "storage/file_io.hpp"
#include "storage/time_text.hpp"
#include "text/white_space.hpp"
#include "toon/document.hpp"

namespace orvane::messages {

namespace {

// Creates the data directory (the one the file lies in); an existing directory is fine.
base::Outcome<void> createDataDir(const std::string& filePath) {
  // A bare file name has no parent path, so the current directory stands in: "data/m.toon" gives
  // "data", "m.toon" gives ".".
  const std::filesystem::path file(filePath);
  auto created = storage::createDirectory(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  if (!created) return "create data dir: " + created.error();
  return {};
}

// The messages file's intent records and header, for the in-place writes and the repair at start.
storage::AppendFormat messagesFormat() {
  // The header is given as a function of the count because it has to be made again for each new
  // number of rows. The store's AppendFile and the repair at start both take this one format, so
  // they agree on the intent records.
  return {"orvane message append 1",
          [](std::uint64_t count) { return messagesHeader(static_cast<std::size_t>(count), toon::kDataFileOptions); }};
}

// The line feed and indentation in front of every row.
const std::string& rowPrefix() {
  static const std::string prefix = "\n" + std::string(static_cast<std::size_t>(toon::kDataFileOptions.indent), ' ');
  return prefix;
}

// Whether text is exactly the writer's document for payload, row by row (never the whole text at once).
bool inWriterForm(std::string_view text, const MessagesPayload& payload) {
  // Compares piece by piece and cuts each matched piece off the front. It must hold before rows
  // are added in place, since those writes rely on the header's exact length and on the last row
  // ending the file.
  const std::string header = messagesHeader(payload.Messages.size(), toon::kDataFileOptions);
  if (!text.starts_with(header)) return false;
  text.remove_prefix(header.size());
  std::string row;
  for (const ContactMessage& message : payload.Messages) {
    row = rowPrefix();
    if (!appendMessageRow(row, message, toon::kDataFileOptions)) return false;
    if (!text.starts_with(row)) return false;
    text.remove_prefix(row.size());
  }
  // Bytes left after the last row, even a single line feed, mean another form: a row appended
  // behind them would not give the writer's document.
  return text.empty();
}

}  // namespace

// file_ is built from the member filePath_, not from the parameter, which has been moved from by
// then; this relies on filePath_ being declared before file_.
ToonStore::ToonStore(std::string filePath)
    : filePath_(std::move(filePath)),
      file_(filePath_, messagesFormat(), "messages-"),
      writer_([this] { writerLoop(); }) {}

ToonStore::~ToonStore() {
  {
    // The flag is set under the queue's lock so that the writer cannot test it, find it false and
    // then miss the wake-up. The lock is let go before the join because the writer needs it to
    // finish.
    std::lock_guard lock(queueMu_);
    stopping_ = true;
  }
  queued_.notify_all();
  writer_.join();
}

base::Outcome<void> ToonStore::load(base::UniqueFd& fd) {
  auto content = storage::readLines(fd.get(), toon::kMaxLineBytes);
  if (!content) return fmt::format("read {}: {}", filePath_, content.error());
  // A blank file counts as loaded and empty. Nothing is adopted and inFile_ stays 0, so the first
  // message is written through save().
  if (text::isBlank(*content)) return {};

  MessagesPayload payload;
  auto decoded = decodeListDocument(*content, payload);
  if (!decoded) return "unmarshal toon: " + decoded.error().message();
  // A document of another kind (a page-view log, other keys) is not an empty store: taking it as one
  // would let the first insert replace it.
  if (!*decoded) return std::string("unmarshal toon: no \"messages\" list in the document");

  // Members change only from here on, after every check that can fail, which is what lets a failed
  // load leave the store empty.
  stored_ = std::move(payload);
  fileBytes_ = content->size();
  // A file in another form is still loaded but not adopted for in-place writes; the next write
  // then replaces it whole.
  if (!stored_.Messages.empty() && inWriterForm(*content, stored_)) {
    file_.adopt(std::move(fd), false, content->size(),
                messagesHeader(stored_.Messages.size(), toon::kDataFileOptions).size(), stored_.Messages.size());
  }
  inFile_ = stored_.Messages.size();
  // Finds one more than the largest ID, in whatever order the rows stand: IDs 3, 7, 5 take nextID_
  // from 1 to 4, then 8, and 5 is passed over.
  for (const auto& message : stored_.Messages) {
    if (message.ID < nextID_) continue;
    // The largest ID leaves nextID where it is; Insert then refuses for want of a storable ID.
    nextID_ = message.ID == std::numeric_limits<std::int64_t>::max() ? message.ID : message.ID + 1;
  }
  base::logf("\U0001F4C2 Loaded {} message(s) from TOON store", stored_.Messages.size());
  return {};
}

base::Outcome<void> ToonStore::save() {
  if (!saveBlocked_.empty()) return saveBlocked_;
  // The text is made in full before any file is touched, so a message that cannot be encoded
  // leaves the old file as it is.
  auto text = encodeDocument(stored_, toon::kDataFileOptions);
  if (!text) return "marshal toon: " + text.error().message();
  const auto failed = [this](const boost::system::error_code& ec) {
    return fmt::format("write {}: {}", filePath_, ec.message());
  };
  auto replacement = storage::FileReplacement::begin(filePath_);
  if (!replacement) return failed(replacement.error());
  if (auto w = storage::writeAt(replacement->fd(), *text, 0); !w) return failed(w.error());
  base::crashPoint("messages-rebuild-written");
  // The intent speaks of the file being replaced; a start must not apply it to the new one.
  if (auto forgotten = file_.forgetIntent(); !forgotten) return failed(forgotten.error());
  auto committed = replacement->commit();
  if (!committed) return failed(committed.error());
  base::crashPoint("messages-rebuild-renamed");
  // With no messages there is no header and row layout to extend, so the file is released, and
  // inFile_ at 0 sends the next message through save() again.
  const std::size_t count = stored_.Messages.size();
  if (count > 0) {
    file_.adopt(std::move(*committed), true, text->size(), messagesHeader(count, toon::kDataFileOptions).size(), count);
  } else {
    file_.release();
  }
  // Set only after the commit: a failure above leaves the old count, and the next write still
  // knows which messages are missing from the file.
  inFile_ = count;
  fileBytes_ = text->size();
  return {};
}

base::Outcome<void> ToonStore::writeNew() {
  if (!saveBlocked_.empty()) return saveBlocked_;
  const std::size_t count = stored_.Messages.size();
  // Messages are only added at the end of the list between writes, so equal counts mean nothing is
  // waiting.
  if (inFile_ == count) return {};
  // In place needs a file that already holds rows, agrees with inFile_ and has a header that keeps
  // its length. Going from 10 to 12 messages can do so; from 9 to 10 the count gains a digit, so
  // the document is written whole.
  if (inFile_ > 0 && inFile_ == file_.rows() && file_.canAppend(count)) {
    std::string rows;
    // Starts at inFile_, not at the newest message, so rows left over from a failed write go
    // along: with 4 in the file and 6 in the list, places 4 and 5 are written.
    for (std::size_t i = inFile_; i < count; ++i) {
      rows.append(rowPrefix());
      if (auto r = appendMessageRow(rows, stored_.Messages[i], toon::kDataFileOptions); !r) {
        return "marshal toon: " + r.error().message();
      }
    }
    auto appended = file_.append(rows, count);
    if (!appended) return fmt::format("write {}: {}", filePath_, appended.error().message());
    // Any other outcome without an error means the rows were not added in place, and control falls
    // through to save().
    if (*appended == storage::AppendFile::InPlace::Written) {
      inFile_ = count;
      fileBytes_ = file_.size();
      return {};
    }
  }
  return save();
}

// Runs on the writer thread and holds mu_ exclusively through the disk write, so readers wait
// until the batch is done. Each entry of batch gets exactly one result, at the same place, which
// writerLoop relies on to match results with callbacks.
std::vector<InsertResult> ToonStore::insertBatch(std::vector<Submitted>& batch) {
  std::vector<InsertResult> results;
  results.reserve(batch.size());
  std::unique_lock lock(mu_);
  std::vector<std::size_t> added;  // places in results of the messages that entered the list
  std::uint64_t expected = fileBytes_ + (inFile_ == 0 ? 64 : 0);
  for (Submitted& one : batch) {
    // Only the message is moved out; the entry's callback stays in batch for writerLoop to call.
    ContactMessage message = std::move(one.message);
    // Refused before it takes an ID: a text the writer cannot hold would make every later save fail.
    if (auto refused = refusedControlCharacter(message)) {
      results.push_back({std::move(message), InsertStatus::RefusedControlCharacter,
                         toon::refusedControlError(*refused).message()});
      continue;
    }
    // The largest storable ID itself is still given out; nextID_ then stands one above it, and
    // every later message is refused here.
    if (nextID_ > kLargestStorableID) {
      results.push_back({std::move(message), InsertStatus::IDsExhausted,
                         fmt::format("no message ID left: IDs above {} cannot be read back from {}", kLargestStorableID,
                                     filePath_)});
      continue;
    }
    message.ID = nextID_;
    message.CreatedAt = storage::rfc3339Now();
    if (fileLimit_ > 0) {
      std::string row = rowPrefix();
      (void)appendMessageRow(row, message, toon::kDataFileOptions);
      // A digit more in the header is a byte more.
      if (expected + row.size() + 1 > fileLimit_) {
        // expected grows with each accepted row, so the batch is measured as a whole. With a bound
        // of 1200 and 1000 bytes in the file, a 150-byte row is taken (1151), a second one is
        // refused (1302), and a 40-byte row after it still fits (1192).
        if (!full_) {
          base::logf("⚠️  Messages refused: {} would pass its bound of {} bytes ({} bytes now); new messages "
                       "are refused until room is made",
                       filePath_, fileLimit_, fileBytes_);
        }
        full_ = true;
        // Cleared so that the refused message does not come back looking stored. nextID_ has not
        // moved yet, so the next accepted message gets this ID.
        message.ID = 0;
        message.CreatedAt.clear();
        results.push_back({std::move(message), InsertStatus::FileFull,
                           fmt::format("{} would pass its bound of {} bytes", filePath_, fileLimit_)});
        continue;
      }
      expected += row.size() + 1;
    }
    ++nextID_;
    // Copied here and moved below, because both the list and the result need the message.
    stored_.Messages.push_back(message);
    added.push_back(results.size());
    results.push_back({std::move(message), InsertStatus::Stored, {}});
  }
  if (!added.empty()) {
    if (full_) {
      base::logf("✅ Messages accepted again: {} has room", filePath_);
      full_ = false;
    }
    // One write covers the whole batch, so its failure marks every message added in it, while
    // those refused above keep their own status. failedSaves_ therefore counts writes, not
    // messages. The added ones stay in the list, and the next write tries them again.
    auto written = writeNew();
    if (!written) {
      failedSaves_.fetch_add(1);
      for (const std::size_t at : added) {
        results[at].status = InsertStatus::SaveFailed;
        results[at].error = written.error();
      }
    }
  }
  return results;
}

void ToonStore::writerLoop() {
  std::unique_lock lock(queueMu_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tests the queue, not the flag, so a stop with messages still waiting goes round once more
    // and writes them first.
    if (queue_.empty()) return;  // stopping, and everything submitted is written
    std::vector<Submitted> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    // Unlocked during the disk write so that submit never waits for the disk; what arrives
    // meanwhile forms the next batch.
    lock.unlock();
    std::vector<InsertResult> results = insertBatch(batch);
    // Callbacks run after insertBatch has returned and released mu_, and without the queue's lock.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].done) batch[i].done(std::move(results[i]));
    }
    // Destroys the callbacks, and whatever they captured, before the queue's lock is taken again.
    batch.clear();
    lock.lock();
  }
}

void ToonStore::submit(ContactMessage message, InsertDone done) {
  {
    std::lock_guard lock(queueMu_);
    queue_.push_back({std::move(message), std::move(done)});
  }
  queued_.notify_one();
}

InsertResult ToonStore::Insert(ContactMessage message) {
  std::promise<InsertResult> outcome;
  auto future = outcome.get_future();
  // Capturing outcome by reference holds because this call does not return before the result is
  // set. Called from the writer thread it would wait for itself forever, since only that thread
  // can set the result.
  submit(std::move(message), [&outcome](InsertResult result) { outcome.set_value(std::move(result)); });
  return future.get();
}

void ToonStore::setFileLimit(std::uint64_t bytes) {
  std::unique_lock lock(mu_);
  fileLimit_ = bytes;
}

std::optional<std::size_t> ToonStore::visitNewestFirst(std::size_t end, const Visit& visit, bool wait) const {
  std::shared_lock lock(mu_, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return std::nullopt;
  }
  // A walk over 5 messages with end SIZE_MAX starts at place 4. If visit returns false there, 4 is
  // returned, and a later call with end 4 goes on at place 3. A result of 0 means nothing is left,
  // whether or not visit returned false at place 0.
  std::size_t place = std::min(end, stored_.Messages.size());
  while (place > 0) {
    --place;
    if (!visit(stored_.Messages[place])) return place;
  }
  return std::size_t{0};
}

std::vector<ContactMessage> ToonStore::newestFirst() const {
  // Takes no lock itself, so that All and tryAll can share it, each having locked in its own way.
  return {stored_.Messages.rbegin(), stored_.Messages.rend()};
}

std::vector<ContactMessage> ToonStore::All() const {
  std::shared_lock lock(mu_);
  return newestFirst();
}

std::size_t ToonStore::Count() const {
  std::shared_lock lock(mu_);
  return stored_.Messages.size();
}

std::int64_t ToonStore::nextID() const {
  std::shared_lock lock(mu_);
  return nextID_;
}

std::optional<std::vector<ContactMessage>> ToonStore::tryAll() const {
  // The lock also fails while remove or restore runs, since they too hold it exclusively during
  // their write.
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return newestFirst();
}

std::optional<std::size_t> ToonStore::tryCount() const {
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return stored_.Messages.size();
}

std::optional<std::int64_t> ToonStore::reserveID() {
  std::unique_lock lock(mu_);
  if (nextID_ > kLargestStorableID) return std::nullopt;
  // The ID is marked as used in memory only. load() sees just the IDs in the messages file, so
  // after a restart the caller has to bring back IDs used elsewhere through raiseNextID.
  return nextID_++;
}

void ToonStore::raiseNextID(std::int64_t id) {
  std::unique_lock lock(mu_);
  // Never lowers the next ID: from 8, a call with 5 leaves 8 and a call with 12 gives 12.
  nextID_ = std::max(nextID_, id);
}

void ToonStore::visitAll(const std::function<void(const std::vector<ContactMessage>&)>& read) const {
  std::shared_lock lock(mu_);
  // The list is passed by reference and may change once the lock is released, so read must copy
  // what it wants to keep. It must not call a method that changes the store, which would wait for
  // this very lock.
  read(stored_.Messages);
}

base::Outcome<std::optional<ContactMessage>> ToonStore::remove(std::int64_t id) {
  std::unique_lock lock(mu_);
  // Taken out with their places, so that a failed write puts them back where they were.
  std::vector<std::pair<std::size_t, ContactMessage>> taken;
  auto& list = stored_.Messages;
  std::size_t kept = 0;
  // Closes the gaps in one pass, keeping the order. Removing ID 7 from 4, 7, 7, 9 takes places 1
  // and 2 and moves 9 to place 1, leaving kept at 2.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) {
      taken.emplace_back(i, std::move(list[i]));
    } else {
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
  }
  // Without a match no element was moved, so the list is intact and the file need not be written.
  if (taken.empty()) return std::optional<ContactMessage>();
  list.resize(kept);
  if (auto saved = save(); !saved) {
    // Places were collected in ascending order, so each insert finds all earlier ones already
    // back: 4, 9 becomes 4, 7, 9 and then 4, 7, 7, 9.
    for (auto& [place, message] : taken) list.insert(list.begin() + static_cast<std::ptrdiff_t>(place), std::move(message));
    return std::move(saved.error());
  }
  return std::optional<ContactMessage>(std::move(taken.back().second));
}

base::Outcome<void> ToonStore::restore(ContactMessage message) {
  std::unique_lock lock(mu_);
  // Keeps a later message from getting the same ID: restoring 12 when the next is 8 makes it 13.
  // It stays raised when the write fails, which only skips IDs.
  nextID_ = std::max(nextID_, message.ID + 1);
  // The message goes to the end of the list, so newest-first walks show it first whatever its
  // CreatedAt says.
  stored_.Messages.push_back(std::move(message));
  if (auto written = writeNew(); !written) {
    stored_.Messages.pop_back();
    return std::move(written.error());
  }
  return {};
}

base::Outcome<std::unique_ptr<ToonStore>> NewToonStore(std::string filePath) {
  if (auto created = createDataDir(filePath); !created) return created.error();
  auto store = std::make_unique<ToonStore>(std::move(filePath));
  ToonStore& loading = *store;
  // The repair has to come before the load, which takes the file's size, header length and rows as
  // they then stand. A repair that fails is only logged, and the load still decides whether the
  // file can be used.
  auto repair = storage::repairInterruptedAppend(loading.filePath_, messagesFormat());
  using storage::AppendRepair;
  if (!repair) {
    base::logf("⚠️  Messages: could not check {} for a write cut short: {}", loading.filePath_,
                 repair.error().message());
  } else if (repair->outcome == AppendRepair::Outcome::RolledBack) {
    base::logf("⚠️  Messages: undid a write cut short by a stop; {} holds {} messages again",
                 loading.filePath_, repair->rows);
  } else if (repair->outcome == AppendRepair::Outcome::RolledForward) {
    base::logf("⚠️  Messages: finished a write cut short by a stop; {} holds {} messages",
                 loading.filePath_, repair->rows);
  }
  const storage::DataFileReport report = storage::loadOrSetAside(
      loading.filePath_,
      [&loading](const boost::system::error_code& ec) { return fmt::format("read {}: {}", loading.filePath_, ec.message()); },
      [&loading](base::UniqueFd& fd) { return loading.load(fd); });
  using Outcome = storage::DataFileReport::Outcome;
  // Only a loaded file returns here; the remaining outcomes go on with an empty store.
  if (report.outcome == Outcome::Loaded) return store;
  base::logf("\u26A0\uFE0F  No existing TOON data, starting fresh: {}", report.reason);
  switch (report.outcome) {
    case Outcome::Loaded:
    case Outcome::Missing:
      break;
    case Outcome::SetAside:
      base::logf("\u26A0\uFE0F  Unreadable TOON data set aside: {} moved to {}", loading.filePath_,
                   report.asideAt.string());
      break;
    case Outcome::LeftInPlace:
      // Never overwritten: the first insert would otherwise replace what could not be read.
      loading.saveBlocked_ = fmt::format("{} could not be read and could not be set aside ({}); it is left as it is",
                                         loading.filePath_, report.asideError.message());
      // With saveBlocked_ set, save() and writeNew() return it before touching the file, so each
      // insert ends as SaveFailed while its message stays in the list.
      base::logf("\u26A0\uFE0F  {}; new messages are kept in memory only", loading.saveBlocked_);
      break;
  }
  return store;
}

}  // namespace orvane::messages
