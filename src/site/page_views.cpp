// The page-view log and its writer thread.
#include "site/page_views.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "server/file_io.hpp"
#include "server/log.hpp"
#include "server/time_text.hpp"

namespace orvane::site {

namespace {

// Room kept in front of the rows for the table header, so a write never copies the rows.
constexpr std::size_t kHeaderRoom = 96;

// After a write the writer rests for this long, or for kRestFactor times the write's own duration
// when that is longer, unless flush() asks for a write. Each write copies the whole log to the disk,
// so under a flood of views back-to-back writes would take a good part of a core (about 10 us per
// request at 17,000 requests per second with a log of 200,000 views); the rest bounds that share,
// and the views of the meantime go into the next write.
constexpr std::chrono::milliseconds kMinRest{1000};
constexpr int kRestFactor = 4;
constexpr int kWriterNice = 10;

bool refusedControl(unsigned char c) { return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F); }

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Whether the text, read as a document, names the "views" list at its top (possibly empty).
bool declaresViewList(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
  return start != std::string_view::npos && text.substr(start).starts_with("views[");
}

}  // namespace

std::string writableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (std::none_of(text.begin(), text.end(), [](char c) { return refusedControl(static_cast<unsigned char>(c)); })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!refusedControl(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

PageViewLog::PageViewLog(std::filesystem::path filePath)
    : filePath_(std::move(filePath)),
      options_(toon::makeOptions({toon::withLengthMarker()})),
      rowPrefix_("\n" + std::string(static_cast<std::size_t>(options_.indent), ' ')),
      document_(kHeaderRoom, ' '),
      writer_([this] { writerLoop(); }) {}

PageViewLog::~PageViewLog() {
  {
    std::lock_guard lock(pageViewsMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  attemptEnded_.notify_all();
  writer_.join();
}

void PageViewLog::load() {
  std::string reason;
  {
    auto text = server::readFile(filePath_);
    if (!text) {
      if (text.error() == boost::system::errc::no_such_file_or_directory) return;
      reason = text.error().message();
    } else if (isBlank(*text)) {
      return;
    } else {
      toon::ViewsPayload payload;
      if (auto decoded = toon::decodeDocument(*text, payload); !decoded) {
        reason = decoded.error().message();
      } else if (payload.Views.empty() && !declaresViewList(*text)) {
        reason = "no \"views\" list in the document";
      } else {
        const std::size_t textSize = text->size();
        text->clear();
        text->shrink_to_fit();
        // The rows take about as much room as the file did; reserving avoids copying them as they grow.
        document_.reserve(kHeaderRoom + textSize + textSize / 8);
        for (toon::ViewEntry& view : payload.Views) {
          // Rows are made again rather than copied from the file, so the next write is exactly
          // what the document writer gives for the whole log.
          for (std::string* field : {&view.Path, &view.IP, &view.UserAgent, &view.Timestamp}) {
            if (std::any_of(field->begin(), field->end(), [](char c) { return refusedControl(static_cast<unsigned char>(c)); })) {
              *field = writableText(*field);
            }
          }
          auto row = toon::encodeViewRow(view, options_);
          if (!row) {
            reason = row.error().message();
            break;
          }
          document_.append(rowPrefix_).append(*row);
        }
        if (!reason.empty()) {
          document_.resize(kHeaderRoom);
        } else {
          const std::size_t count = payload.Views.size();
          std::lock_guard lock(pageViewsMu_);
          count_ = attempted_ = writtenCount_ = count;
        }
      }
    }
  }
  // The file, the tree and the records are gone; give their pages back instead of keeping them
  // as free heap for the rest of the run.
  ::malloc_trim(0);
  if (reason.empty()) return;

  auto asideAt = server::setAsideFile(filePath_);
  if (asideAt) {
    server::logf("\u26A0\uFE0F  Page views not loaded: {}; moved {} to {}", reason, filePath_.string(),
                 asideAt->string());
    return;
  }
  server::logf("\u26A0\uFE0F  Page views not loaded: {}; could not move {} aside ({}), so it will not be written",
               reason, filePath_.string(), asideAt.error().message());
  std::lock_guard lock(pageViewsMu_);
  notWritable_ = asideAt.error();
}

void PageViewLog::trackView(std::string_view path, std::string_view remoteAddr, std::string_view userAgent) {
  toon::ViewEntry view{writableText(path), writableText(remoteAddr), writableText(userAgent), {}};
  bool wake = false;
  {
    std::lock_guard lock(pageViewsMu_);
    // The time is taken under the lock, so time stamps never decrease along the log.
    const std::time_t now = std::time(nullptr);
    if (now != stampSecond_) {
      stampText_ = server::rfc3339(now);
      stampSecond_ = now;
    }
    view.Timestamp = stampText_;
    auto row = toon::encodeViewRow(view, options_);
    if (row) {
      appendRow(*row);
      // Only a writer idle for want of views needs waking; one resting or writing sees the view when
      // it next looks, and waking it for every view would cost a context switch per request.
      wake = std::exchange(writerIdle_, false);
    } else {
      // Unreachable while writableText removes every refused character; a row that cannot be
      // written must not block the log's other views.
      server::logf("\u26A0\uFE0F  Page view of {} not recorded: {}", view.Path, row.error().message());
      return;
    }
  }
  if (wake) wake_.notify_one();
}

void PageViewLog::appendRow(std::string_view row) {
  staged_.append(rowPrefix_).append(row);
  ++count_;
}

boost::system::result<void> PageViewLog::flush() {
  std::unique_lock lock(pageViewsMu_);
  const std::size_t target = count_;
  if (writtenCount_ >= target) return {};
  const std::size_t attemptsBefore = attempts_;
  forceWrite_ = true;
  wake_.notify_one();
  attemptEnded_.wait(lock, [&] {
    return writtenCount_ >= target || (attempts_ > attemptsBefore && attempted_ >= target) || stopping_;
  });
  if (writtenCount_ >= target) return {};
  if (lastFailure_) return *lastFailure_;
  return boost::system::error_code(boost::system::errc::operation_canceled, boost::system::generic_category());
}

std::size_t PageViewLog::size() const {
  std::lock_guard lock(pageViewsMu_);
  return count_;
}

void PageViewLog::writerLoop() {
  // Rewriting a long log is the least urgent work in the process: at a lower priority it yields the
  // cores to the request threads when they are busy and runs at full speed when they are not. The
  // rest after each write grows with the write's duration, so the share stays small under load.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
  std::unique_lock lock(pageViewsMu_);
  auto restUntil = std::chrono::steady_clock::now();
  // Views added since the last attempt, or a flush() waiting for views that are not yet written.
  const auto pending = [this] { return count_ != attempted_ || (forceWrite_ && writtenCount_ != count_); };
  for (;;) {
    writerIdle_ = true;
    wake_.wait(lock, [&] { return stopping_ || pending(); });
    writerIdle_ = false;
    wake_.wait_until(lock, restUntil, [&] { return stopping_ || forceWrite_; });
    if (stopping_) return;
    forceWrite_ = false;
    const std::size_t count = count_;
    std::string rows;
    rows.swap(staged_);
    const auto refusal = notWritable_;
    lock.unlock();

    document_.append(rows);
    rows = {};
    const auto began = std::chrono::steady_clock::now();
    boost::system::result<void> outcome = refusal ? boost::system::result<void>(*refusal) : writeFile(count);
    const auto ended = std::chrono::steady_clock::now();
    restUntil = ended + std::max<std::chrono::steady_clock::duration>(kMinRest, (ended - began) * kRestFactor);

    lock.lock();
    attempted_ = count;
    ++attempts_;
    if (outcome) {
      writtenCount_ = count;
      lastFailure_.reset();
    } else {
      // Nothing is logged and nothing retried: the views stay in memory and reach the file with
      // the next write that succeeds.
      lastFailure_ = outcome.error();
    }
    attemptEnded_.notify_all();
  }
}

boost::system::result<void> PageViewLog::writeFile(std::size_t count) {
  const std::string header = toon::viewsHeader(count, options_);
  if (header.size() > kHeaderRoom) {
    // Unreachable with the file's fixed keys; kept correct rather than fast.
    return server::writeFileAtomically(filePath_, header + document_.substr(kHeaderRoom));
  }
  const std::size_t start = kHeaderRoom - header.size();
  document_.replace(start, header.size(), header);
  return server::writeFileAtomically(filePath_, std::string_view(document_).substr(start));
}

}  // namespace orvane::site
