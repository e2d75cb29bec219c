// The contact-message store.
#include "messages/store.hpp"

#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "messages/message_document.hpp"
#include "messages/text_checks.hpp"
#include "base/log.hpp"
#include "storage/file_io.hpp"
#include "storage/time_text.hpp"
#include "text/white_space.hpp"
#include "toon/document.hpp"

namespace orvane::messages {

namespace {

// Creates the data directory (the one the file lies in); an existing directory is fine.
boost::system::result<void, std::string> createDataDir(const std::string& filePath) {
  const std::filesystem::path file(filePath);
  auto created = storage::createDirectory(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  if (!created) return "create data dir: " + created.error();
  return {};
}

}  // namespace

ToonStore::ToonStore(std::string filePath) : filePath_(std::move(filePath)) {}

boost::system::result<void, std::string> ToonStore::load(int fd) {
  auto content = storage::readLines(fd, toon::kMaxLineBytes);
  if (!content) return fmt::format("read {}: {}", filePath_, content.error());
  if (text::isBlank(*content)) return {};

  MessagesPayload payload;
  auto decoded = decodeListDocument(*content, payload);
  if (!decoded) return "unmarshal toon: " + decoded.error().message();
  // A document of another kind (a page-view log, other keys) is not an empty store: taking it as one
  // would let the first insert replace it.
  if (!*decoded) return std::string("unmarshal toon: no \"messages\" list in the document");

  stored_ = std::move(payload);
  for (const auto& message : stored_.Messages) {
    if (message.ID < nextID_) continue;
    // The largest ID leaves nextID where it is; Insert then refuses for want of a storable ID.
    nextID_ = message.ID == std::numeric_limits<std::int64_t>::max() ? message.ID : message.ID + 1;
  }
  base::logf("\U0001F4C2 Loaded {} message(s) from TOON store", stored_.Messages.size());
  return {};
}

boost::system::result<void, std::string> ToonStore::save() {
  if (!saveBlocked_.empty()) return saveBlocked_;
  auto text = encodeDocument(stored_, toon::kDataFileOptions);
  if (!text) return "marshal toon: " + text.error().message();
  auto written = storage::writeFileAtomically(filePath_, *text);
  if (!written) return fmt::format("write {}: {}", filePath_, written.error().message());
  return {};
}

InsertResult ToonStore::Insert(ContactMessage message) {
  // Refused before it takes an ID: a text the writer cannot hold would make every later save fail.
  if (auto refused = refusedControlCharacter(message)) {
    return {std::move(message), InsertStatus::RefusedControlCharacter,
            toon::refusedControlError(*refused).message()};
  }

  std::unique_lock lock(mu_);
  if (nextID_ > kLargestStorableID) {
    return {std::move(message), InsertStatus::IDsExhausted,
            fmt::format("no message ID left: IDs above {} cannot be read back from {}", kLargestStorableID, filePath_)};
  }
  message.ID = nextID_++;
  message.CreatedAt = storage::rfc3339Now();
  stored_.Messages.push_back(message);
  auto saved = save();
  if (!saved) return {std::move(message), InsertStatus::SaveFailed, std::move(saved.error())};
  return {std::move(message), InsertStatus::Stored, {}};
}

std::vector<ContactMessage> ToonStore::newestFirst() const {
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
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return newestFirst();
}

std::optional<std::size_t> ToonStore::tryCount() const {
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return stored_.Messages.size();
}

boost::system::result<std::unique_ptr<ToonStore>, std::string> NewToonStore(std::string filePath) {
  if (auto created = createDataDir(filePath); !created) return created.error();
  auto store = std::make_unique<ToonStore>(std::move(filePath));
  ToonStore& loading = *store;
  const storage::DataFileReport report = storage::loadOrSetAside(
      loading.filePath_,
      [&loading](const boost::system::error_code& ec) { return fmt::format("read {}: {}", loading.filePath_, ec.message()); },
      [&loading](base::UniqueFd& fd) { return loading.load(fd.get()); });
  using Outcome = storage::DataFileReport::Outcome;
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
      base::logf("\u26A0\uFE0F  {}; new messages are kept in memory only", loading.saveBlocked_);
      break;
  }
  return store;
}

}  // namespace orvane::messages
