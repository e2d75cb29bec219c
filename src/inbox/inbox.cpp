// The owner's inbox.
//
// Three files, each holding at every moment either its old or its new document:
//   messages.toon  the messages of the inbox and the archive (the store's file: a message leaves it
//                  through a rebuild renamed over it, and comes back from spam appended in place as
//                  a new message is);
//   spam.toon      the messages kept apart as spam (replaced whole: a temporary file flushed and renamed);
//   inbox.toon     the state of each message that is not new (read, archived, in spam on its way),
//                  and the largest ID ever given (the "deleted" row).
// A change that touches two files writes them in this order, so that a start finds where it stopped:
//   into spam:   1 inbox.toon says "spam"   2 spam.toon holds it   3 messages.toon no longer does
//   out of spam: 1 inbox.toon says where    2 messages.toon holds it  3 spam.toon no longer does
//   delete:      1 inbox.toon names an ID at least as large (when it does not already)
//                2 the message leaves its file
// At start a message found in both files is a move cut short after its step 2: inbox.toon says
// which way it went, and the move is finished. A message in one file only is where that file says,
// whatever inbox.toon says of its folder (a move cut short after step 1 is undone). No ID is given
// again: the next one is above every ID of the three files.
#include "inbox/inbox.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/test_hooks.hpp"
#include "base/log.hpp"
#include "storage/file_io.hpp"
#include "storage/time_text.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace orvane::inbox {

namespace {

// The order follows the values of Folder: folderName indexes this array with the enum and
// parseFolder casts an index back to it. The same texts are the folder column of inbox.toon,
// written by saveStates and compared in load, so a renamed entry would no longer match rows
// already on disk.
constexpr std::string_view kNames[kFolders] = {"inbox", "archive", "spam"};
// The reason stored with a message that apply moves into spam; keepSpam stores the reason its
// caller gives instead.
constexpr const char* kMovedToSpamReason = "owner";

// Decodes into a local payload and moves it to target at the very end, so a file that fails half
// way leaves target as the caller passed it, which in load means empty.
template <class Payload, class Decode>
storage::DataFileReport readDocument(const std::filesystem::path& path, Payload& target, Decode decode) {
  return storage::loadOrSetAside(
      path, [&path](const boost::system::error_code& ec) { return fmt::format("read {}: {}", path.string(), ec.message()); },
      [&](base::UniqueFd& fd) -> base::Outcome<void> {
        auto content = storage::readLines(fd.get(), toon::kMaxLineBytes);
        if (!content) return fmt::format("read {}: {}", path.string(), content.error());
        // A blank file counts as loaded with no rows. Without this it would go to the decoder, and
        // a refusal there would have it treated as unreadable.
        if (text::isBlank(*content)) return {};
        Payload read;
        auto decoded = decode(*content, read);
        // The decoder can fail in two ways, with an error or with a plain false for a document of
        // another kind. Both become a reason text here, so both take the unreadable path.
        if (!decoded) return "unmarshal toon: " + decoded.error().message();
        if (!*decoded) return std::string("unmarshal toon: not a document of this kind");
        target = std::move(read);
        return {};
      });
}

// Logs what became of a file that could not be loaded; true when it must never be written.
bool reportLoad(const storage::DataFileReport& report, const std::filesystem::path& path) {
  using Outcome = storage::DataFileReport::Outcome;
  // The result feeds stateBlocked_ and spamBlocked_. A missing file may be written, since nothing
  // is there to lose, and so may one set aside, since its bytes now lie under another name. One
  // left in place still holds the old bytes, which a save would replace.
  switch (report.outcome) {
    case Outcome::Loaded:
    case Outcome::Missing:
      return false;
    case Outcome::SetAside:
      base::logf("\u26A0\uFE0F  Inbox: unreadable {} set aside as {}: {}", path.string(), report.asideAt.string(),
                   report.reason);
      return false;
    case Outcome::LeftInPlace:
      base::logf("\u26A0\uFE0F  Inbox: {} could not be read and is left as it is ({}); it is not written", path.string(),
                   report.reason);
      return true;
  }
  return false;
}

// Only the hay is lowered, so the needle must come in lower case: "number" is found in "Even
// NUMBER", while "NUMBER" would be found nowhere.
bool containsFolded(std::string_view hay, std::string_view loweredNeedle) {
  if (loweredNeedle.empty()) return true;
  const auto found = std::search(hay.begin(), hay.end(), loweredNeedle.begin(), loweredNeedle.end(),
                                 [](char a, char b) { return text::asciiLower(a) == b; });
  return found != hay.end();
}

}  // namespace

std::string_view folderName(Folder folder) { return kNames[static_cast<std::size_t>(folder)]; }

// The comparison is exact, letter case included: "spam" gives Folder::Spam, "Spam" gives nothing.
std::optional<Folder> parseFolder(std::string_view name) {
  for (std::size_t i = 0; i < kFolders; ++i) {
    if (name == kNames[i]) return static_cast<Folder>(i);
  }
  return std::nullopt;
}

// Each field is searched by itself, so a needle that would span the end of the name and the start
// of the address does not match. The caller lowers loweredQ first, as list does.
bool matches(const messages::ContactMessage& m, std::string_view loweredQ) {
  return containsFolded(m.Name, loweredQ) || containsFolded(m.Email, loweredQ) ||
         containsFolded(m.Subject, loweredQ) || containsFolded(m.Message, loweredQ);
}

Inbox::Inbox(messages::ToonStore& store, std::filesystem::path dataDirectory)
    : store_(store), statePath_(dataDirectory / "inbox.toon"), spamPath_(dataDirectory / "spam.toon") {}

// Adds or takes away what one state contributes to the counters. The sizes of the inbox and of
// spam are not kept here, because counts derives them from the store and from spam_. The counters
// are unsigned, so a state may be taken away only after it was added; setState keeps that pairing.
void Inbox::account(const State& state, int sign) {
  const auto step = [sign](std::size_t& n) { n = sign > 0 ? n + 1 : n - 1; };
  if (state.folder == Folder::Archive) step(archived_);
  if (state.read) step(read_[static_cast<std::size_t>(state.folder)]);
}

// Changes memory alone; saveStates puts it on disk. The old state leaves the counters before the
// new one enters: going from read in the inbox to unread in the archive lowers read_[0] by one and
// raises archived_ by one. A state equal to a new message's is erased rather than stored, which
// keeps states_ and inbox.toon down to the exceptions.
void Inbox::setState(std::int64_t id, State state) {
  account(stateOf(id), -1);
  account(state, +1);
  if (!state.read && state.folder == Folder::Inbox) {
    states_.erase(id);
  } else {
    states_[id] = state;
  }
}

// An ID without an entry is unread and in the inbox. That also holds for a message keepSpam has
// just caught, as it writes no state, so code dealing with spam takes the read mark from here but
// not the folder.
Inbox::State Inbox::stateOf(std::int64_t id) const {
  const auto found = states_.find(id);
  return found == states_.end() ? State{} : found->second;
}

// Searches from the newest end. The index holds good only while the caller keeps mu_ and spam_
// does not change.
std::optional<std::size_t> Inbox::spamIndex(std::int64_t id) const {
  for (std::size_t i = spam_.size(); i-- > 0;) {
    if (spam_[i].ID == id) return i;
  }
  return std::nullopt;
}

// Copies the message out, because the vector is lent by the store for the length of the visit. The
// return inside the lambda ends the visit, not this method.
std::optional<messages::ContactMessage> Inbox::stored(std::int64_t id) const {
  std::optional<messages::ContactMessage> found;
  store_.visitAll([&](const std::vector<messages::ContactMessage>& all) {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->ID == id) {
        found = *it;
        return;
      }
    }
  });
  return found;
}

Listed Inbox::listed(const messages::ContactMessage& m) const {
  const State state = stateOf(m.ID);
  return {m, state.read, state.folder, {}};
}

// The folder is fixed to Spam instead of being read from the state, which may be missing for
// caught spam.
Listed Inbox::listedSpam(const SpamMessage& m) const {
  return {m.contact(), stateOf(m.ID).read, Folder::Spam, m.Reason};
}

// Takes no lock of its own. With 4 messages stored, 1 archived and one read in each of inbox and
// archive, the totals are 3, 1, 0 and the unread 2, 0, 0. A message inserted straight into the
// store has no state and so counts at once as unread in the inbox. The comparisons give 0 where an
// unsigned subtraction would wrap.
Counts Inbox::counts() const {
  Counts c;
  const std::size_t storedCount = store_.Count();
  c.total[0] = storedCount >= archived_ ? storedCount - archived_ : 0;
  c.total[1] = archived_;
  c.total[2] = spam_.size();
  for (std::size_t i = 0; i < kFolders; ++i) c.unread[i] = c.total[i] >= read_[i] ? c.total[i] - read_[i] : 0;
  return c;
}

base::Outcome<void> Inbox::saveStates() {
  if (stateBlocked_) return fmt::format("{} could not be read and is left as it is", statePath_.string());
  // The store's next ID less one is the largest given so far: a next ID of 5 yields a "deleted"
  // row of 4. With nothing given yet the value is 0 and no such row is written.
  const std::int64_t given = store_.nextID() - 1;
  const std::int64_t high = std::max(highWater_, given);
  StatePayload payload;
  payload.States.reserve(states_.size() + 1);
  for (const auto& [id, state] : states_) {
    payload.States.push_back({id, state.read ? 1 : 0, std::string(folderName(state.folder))});
  }
  // The map has no order of its own; sorting by ID makes equal states give equal files.
  std::sort(payload.States.begin(), payload.States.end(),
            [](const MessageState& a, const MessageState& b) { return a.ID < b.ID; });
  if (high > 0) payload.States.push_back({high, 0, std::string(kDeletedFolder)});
  auto text = encodeStates(payload);
  if (!text) return "marshal toon: " + text.error().message();
  if (auto written = storage::writeFileAtomically(statePath_, *text); !written) {
    return fmt::format("write {}: {}", statePath_.string(), written.error().message());
  }
  // Raised only once the file is written, because keepHighWater skips its write on the strength of
  // this value.
  highWater_ = high;
  return {};
}

// Writes spam_ as it stands, so callers change the vector first and, where the step can be undone,
// put it back when this fails.
base::Outcome<void> Inbox::saveSpam() {
  if (spamBlocked_) return fmt::format("{} could not be read and is left as it is", spamPath_.string());
  SpamPayload payload{spam_};
  auto text = encodeSpam(payload);
  if (!text) return "marshal toon: " + text.error().message();
  if (auto written = storage::writeFileAtomically(spamPath_, *text); !written) {
    return fmt::format("write {}: {}", spamPath_.string(), written.error().message());
  }
  return {};
}

// With IDs 1 to 3 given and nothing noted, deleting 3 writes a row for 3; deleting 2 after that
// finds 3 already noted and writes nothing. Without the row, a start after deleting the newest
// message could not tell that its ID had been used.
base::Outcome<void> Inbox::keepHighWater() {
  if (store_.nextID() - 1 <= highWater_) return {};
  return saveStates();
}

Loaded Inbox::load(std::time_t now) {
  std::unique_lock lock(mu_);
  StatePayload stateFile;
  SpamPayload spamFile;
  stateBlocked_ = reportLoad(readDocument(statePath_, stateFile, decodeStates), statePath_);
  spamBlocked_ = reportLoad(readDocument(spamPath_, spamFile, decodeSpam), spamPath_);

  // Which IDs the messages file holds. Compared with the spam file below, it tells a message in
  // one file from one caught between two.
  std::unordered_set<std::int64_t> inStore;
  std::int64_t largest = 0;
  store_.visitAll([&](const std::vector<messages::ContactMessage>& all) {
    for (const auto& m : all) {
      inStore.insert(m.ID);
      largest = std::max(largest, m.ID);
    }
  });
  std::unordered_map<std::int64_t, MessageState> rows;
  for (auto& row : stateFile.States) {
    // Rows count toward the largest ID even when their message is gone, for their IDs were given
    // too.
    largest = std::max(largest, row.ID);
    if (row.Folder == kDeletedFolder) {
      highWater_ = std::max(highWater_, row.ID);
    } else {
      // Should an ID have two rows, the later one wins.
      rows[row.ID] = row;
    }
  }

  Loaded loaded;
  bool spamChanged = false;
  std::vector<SpamMessage> kept;
  kept.reserve(spamFile.Spam.size());
  for (auto& s : spamFile.Spam) {
    largest = std::max(largest, s.ID);
    if (!inStore.contains(s.ID)) {
      kept.push_back(std::move(s));
      continue;
    }
    // In both files: a move that a stop cut short after its second step.
    const auto row = rows.find(s.ID);
    // Only a row that says spam sends the message there. With any other folder, or no row at all,
    // the messages file keeps it and the spam entry is dropped.
    const bool towardSpam = row != rows.end() && row->second.Folder == folderName(Folder::Spam);
    if (towardSpam) {
      auto removed = store_.remove(s.ID);
      if (!removed) {
        base::logf("\u26A0\uFE0F  Inbox: message #{} is in both {} and the messages file, which could not be written: {}",
                     s.ID, spamPath_.string(), removed.error());
      } else {
        base::logf("Inbox: finished the move of message #{} into spam that a stop cut short", s.ID);
      }
      // Treated as spam even when the store could not be written. Its row still says spam, so the
      // inbox listing passes over the entry in the store, and a later start that finds both tries
      // again.
      inStore.erase(s.ID);
      kept.push_back(std::move(s));
    } else {
      base::logf("Inbox: finished the move of message #{} out of spam that a stop cut short", s.ID);
      loaded.leftSpam.push_back(s.contact());
      spamChanged = true;
    }
  }
  spam_ = std::move(kept);

  std::unordered_set<std::int64_t> inSpam;
  for (const auto& s : spam_) inSpam.insert(s.ID);
  // The counters restart from zero along with the map, since setState below adds each state to
  // them afresh.
  states_.clear();
  archived_ = 0;
  read_ = {};
  for (const auto& [id, row] : rows) {
    State state{row.Read != 0, Folder::Inbox};
    // The file holding the message decides the folder and the row gives just the read mark. A row
    // of 5, read, "spam" whose message is still in the store becomes read and in the inbox.
    if (inSpam.contains(id)) {
      state.folder = Folder::Spam;
    } else if (inStore.contains(id)) {
      state.folder = row.Folder == folderName(Folder::Archive) ? Folder::Archive : Folder::Inbox;
    } else {
      continue;  // its message is gone
    }
    setState(id, state);
  }
  // Has to come before expireSpam, whose keepHighWater takes the largest given ID from the store.
  // With spam 7 and 8 and nothing else, the next ID becomes 9.
  store_.raiseNextID(largest + 1);
  if (spamChanged) {
    if (auto saved = saveSpam(); !saved) base::logf("\u26A0\uFE0F  Inbox: {}", saved.error());
  }
  // expireSpam locks mu_ itself, and a shared_mutex cannot be locked twice by one thread.
  lock.unlock();
  if (const std::size_t expired = expireSpam(now); expired > 0) {
    base::logf("Inbox: removed {} spam message(s) older than 30 days", expired);
  }
  return loaded;
}

std::size_t Inbox::expireSpam(std::time_t now) {
  std::unique_lock lock(mu_);
  const std::time_t cutoff = now - kSpamKeptSeconds;
  const auto old = [cutoff](const SpamMessage& s) {
    // A message whose time cannot be parsed is not old and stays. One exactly at the cutoff stays
    // too, as the comparison is strict.
    const auto when = storage::parseRfc3339(s.CreatedAt);
    return when && *when < cutoff;
  };
  const auto count = static_cast<std::size_t>(std::count_if(spam_.begin(), spam_.end(), old));
  // Nothing old means nothing written, so frequent calls cost no disk writes.
  if (count == 0) return 0;
  if (auto kept = keepHighWater(); !kept) {
    base::logf("\u26A0\uFE0F  Inbox: old spam not removed: {}", kept.error());
    return 0;
  }
  // Serves twice: it restores spam_ if the save fails, and afterwards it still names the messages
  // that went, so that their read marks can be dropped.
  std::vector<SpamMessage> before = spam_;
  std::erase_if(spam_, old);
  if (auto saved = saveSpam(); !saved) {
    spam_ = std::move(before);
    base::logf("\u26A0\uFE0F  Inbox: old spam not removed: {}", saved.error());
    return 0;
  }
  for (const auto& s : before) {
    if (old(s)) setState(s.ID, {false, Folder::Inbox});
  }
  return count;
}

Page Inbox::list(const ListQuery& query) const {
  std::shared_lock lock(mu_);
  Page page;
  page.counts = counts();
  std::string q;
  for (char c : query.q) q.push_back(text::asciiLower(c));
  // A limit of 0 becomes 1 and anything above kLargestPage becomes kLargestPage.
  const std::size_t limit = std::clamp<std::size_t>(query.limit, 1, kLargestPage);

  // Walks a list newest first from after `before`; true once the page is full and one more was seen.
  const auto walk = [&](const auto& all, auto folderOf, auto toListed) {
    std::size_t end = all.size();
    bool cutByID = false;
    // The cursor is looked up by its place, not by comparing IDs, because a message back from spam
    // is appended with its old ID. In the stored order 1, 3, 2 the page after 2 starts at 3, which
    // a test for smaller IDs would skip. The search comes before the folder filter, so a cursor
    // message archived meanwhile still marks its place.
    if (query.before) {
      std::size_t i = all.size();
      while (i > 0 && all[i - 1].ID != *query.before) --i;
      if (i > 0) {
        end = i - 1;
      } else {
        cutByID = true;  // gone meanwhile: what has a smaller ID
      }
    }
    for (std::size_t i = end; i-- > 0;) {
      const auto& m = all[i];
      if (cutByID && m.ID >= *query.before) continue;
      if (folderOf(m) != query.folder) continue;
      if (!q.empty()) {
        if (!matches(m, q)) continue;
      }
      // Reached only by a further match once the page is full, so next is set just when another
      // page has something to show. It names the last message delivered, ready to be passed back
      // as before.
      if (page.messages.size() == limit) {
        page.next = page.messages.back().message.ID;
        return;
      }
      page.messages.push_back(toListed(m));
    }
  };
  if (query.folder == Folder::Spam) {
    walk(spam_, [](const SpamMessage&) { return Folder::Spam; }, [this](const SpamMessage& m) { return listedSpam(m); });
  } else {
    // The store is visited with mu_ already held, the lock order this class keeps. The callbacks
    // read states_ and take no lock themselves.
    store_.visitAll([&](const std::vector<messages::ContactMessage>& all) {
      walk(all, [this](const messages::ContactMessage& m) { return stateOf(m.ID).folder; },
           [this](const messages::ContactMessage& m) { return listed(m); });
    });
  }
  return page;
}

std::optional<Listed> Inbox::find(std::int64_t id) const {
  std::shared_lock lock(mu_);
  if (const auto i = spamIndex(id)) return listedSpam(spam_[*i]);
  if (auto m = stored(id)) return listed(*m);
  return std::nullopt;
}

Counts Inbox::countAll() const {
  std::shared_lock lock(mu_);
  return counts();
}

std::vector<Listed> Inbox::exported(std::optional<Folder> folder) const {
  std::shared_lock lock(mu_);
  std::vector<Listed> out;
  // An absent folder differs from Spam, so it passes here and in the block below. The result is
  // then the store's messages followed by spam, each newest first but not merged by time.
  if (folder != Folder::Spam) {
    store_.visitAll([&](const std::vector<messages::ContactMessage>& all) {
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        Listed l = listed(*it);
        if (!folder || l.folder == *folder) out.push_back(std::move(l));
      }
    });
  }
  if (!folder || folder == Folder::Spam) {
    for (auto it = spam_.rbegin(); it != spam_.rend(); ++it) out.push_back(listedSpam(*it));
  }
  return out;
}

Changed Inbox::apply(std::int64_t id, const Change& change) {
  std::unique_lock lock(mu_);
  Changed result;
  // result.message is filled before the first write, so a failure returns the message as it was.
  const auto failed = [&result](std::string why) {
    result.outcome = Outcome::Failed;
    result.error = std::move(why);
    return result;
  };

  if (const auto index = spamIndex(id)) {
    const State was = stateOf(id);
    result.message = listedSpam(spam_[*index]);
    // Without a folder in the change the message stays in spam; the default is not was.folder,
    // which says inbox for caught spam.
    const State now{change.read.value_or(was.read), change.folder.value_or(Folder::Spam)};
    // Memory changes first because saveStates writes from it; if the write fails, the former state
    // goes back.
    setState(id, now);
    if (auto saved = saveStates(); !saved) {
      setState(id, was);
      return failed(saved.error());
    }
    if (now.folder == Folder::Spam) {
      result.message.read = now.read;
      return result;
    }
    base::crashPoint("inbox-leave-spam-state");
    const messages::ContactMessage message = spam_[*index].contact();
    // The store takes the message before spam gives it up, so a stop between the two leaves it in
    // both files rather than in neither.
    if (auto restored = store_.restore(message); !restored) {
      setState(id, was);
      (void)saveStates();
      return failed(restored.error());
    }
    base::crashPoint("inbox-leave-spam-messages");
    spam_.erase(spam_.begin() + static_cast<std::ptrdiff_t>(*index));
    // Should this fail, the message is in both files and the state file says where it goes: the
    // next start, or the next spam write, takes it out of the spam file.
    if (auto saved = saveSpam(); !saved) base::logf("\u26A0\uFE0F  Inbox: {}", saved.error());
    base::crashPoint("inbox-leave-spam-done");
    result.message = {message, now.read, now.folder, {}};
    result.leftSpam = true;
    return result;
  }

  const auto message = stored(id);
  if (!message) {
    result.outcome = Outcome::NotFound;
    return result;
  }
  const State was = stateOf(id);
  result.message = listed(*message);
  const State now{change.read.value_or(was.read), change.folder.value_or(was.folder)};
  // For a move into spam this is already the first step: the saved row says spam while the message
  // is still in the store. Changes that stay within the store end after this save.
  setState(id, now);
  if (auto saved = saveStates(); !saved) {
    setState(id, was);
    return failed(saved.error());
  }
  if (now.folder != Folder::Spam) {
    result.message = {*message, now.read, now.folder, {}};
    return result;
  }
  base::crashPoint("inbox-enter-spam-state");
  spam_.push_back(SpamMessage::of(*message, kMovedToSpamReason));
  if (auto saved = saveSpam(); !saved) {
    spam_.pop_back();
    setState(id, was);
    (void)saveStates();
    return failed(saved.error());
  }
  base::crashPoint("inbox-enter-spam-spam");
  // If the store cannot let go of the message, the earlier steps are undone in reverse: the spam
  // file first, then the state.
  if (auto removed = store_.remove(id); !removed) {
    spam_.pop_back();
    (void)saveSpam();
    setState(id, was);
    (void)saveStates();
    return failed(removed.error());
  }
  base::crashPoint("inbox-enter-spam-done");
  result.message = listedSpam(spam_.back());
  return result;
}

Changed Inbox::remove(std::int64_t id) {
  std::unique_lock lock(mu_);
  Changed result;
  const auto index = spamIndex(id);
  std::optional<messages::ContactMessage> message;
  if (index) {
    result.message = listedSpam(spam_[*index]);
  } else if ((message = stored(id))) {
    result.message = listed(*message);
  } else {
    result.outcome = Outcome::NotFound;
    return result;
  }
  // Comes before the message leaves its file. A stop right after it leaves the message in place
  // and merely an ID noted early.
  if (auto kept = keepHighWater(); !kept) {
    result.outcome = Outcome::Failed;
    result.error = kept.error();
    return result;
  }
  base::crashPoint("inbox-delete-high-water");
  if (index) {
    // Set aside so that a failed save can put it back at the same index, keeping the order that
    // paging relies on.
    SpamMessage taken = std::move(spam_[*index]);
    spam_.erase(spam_.begin() + static_cast<std::ptrdiff_t>(*index));
    if (auto saved = saveSpam(); !saved) {
      spam_.insert(spam_.begin() + static_cast<std::ptrdiff_t>(*index), std::move(taken));
      result.outcome = Outcome::Failed;
      result.error = saved.error();
      return result;
    }
  } else if (auto removed = store_.remove(id); !removed) {
    result.outcome = Outcome::Failed;
    result.error = removed.error();
    return result;
  }
  base::crashPoint("inbox-delete-done");
  // Not saved here. A row left behind in inbox.toon does no harm: load skips rows whose message is
  // gone, and the ID is not given to another message.
  setState(id, State{});
  return result;
}

base::Outcome<std::int64_t> Inbox::keepSpam(messages::ContactMessage message, std::string reason) {
  std::unique_lock lock(mu_);
  // Drawn from the store's count, so spam and stored messages share one range and a later move
  // needs no new ID. If the save fails, nothing here hands the ID back, and the sequence has a
  // gap.
  const auto id = store_.reserveID();
  if (!id) return std::string("no message ID left");
  message.ID = *id;
  // The time of catching replaces whatever the caller set, and expireSpam measures the age from
  // it.
  message.CreatedAt = storage::rfc3339Now();
  spam_.push_back(SpamMessage::of(message, std::move(reason)));
  if (auto saved = saveSpam(); !saved) {
    spam_.pop_back();
    return std::move(saved.error());
  }
  base::crashPoint("inbox-spam-kept");
  return *id;
}

}  // namespace orvane::inbox
