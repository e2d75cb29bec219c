// The intent record of an in-place write of a table document and the repair of an interrupted one.
#include "storage/append_intent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "storage/file_io.hpp"

namespace orvane::storage {

namespace {

using base::UniqueFd;

// At most one mebibyte is held in memory at a time, however long the range being checked.
constexpr std::size_t kCheckBlock = std::size_t{1} << 20;

using base::lastError;

// Exactly length bytes at offset, or an error (EIO when the file ends first).
boost::system::result<void> readExactly(int fd, std::uint64_t offset, char* out, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0) {
      // The signal came before any byte was read, so out, offset and length still describe the
      // same request.
      if (errno == EINTR) continue;
      return lastError();
    }
    // At the end of the file length would stop shrinking and the loop would never finish.
    if (n == 0) return base::systemError(EIO);
    out += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return {};
}

// The CRC-32 of the bytes from begin up to end of the file.
boost::system::result<std::uint32_t> crcOfRange(int fd, std::uint64_t begin, std::uint64_t end) {
  // Needs begin <= end, as the unsigned difference would wrap otherwise. An empty range gives an
  // empty block, skips the loop and returns 0. A range of 2.5 MiB is read as 1, 1 and 0.5 MiB.
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, kCheckBlock)));
  std::uint32_t crc = 0;
  while (begin < end) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, block.size()));
    if (auto r = readExactly(fd, begin, block.data(), n); !r) return r.error();
    crc = crc32(std::string_view(block.data(), n), crc);
    begin += n;
  }
  return crc;
}

// One line "name value" of the record; the value is decimal, or hexadecimal when hex is set.
bool takeField(std::string_view& text, std::string_view name, std::uint64_t& value, bool hex = false) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = text.substr(0, end);
  // The line is consumed even if it is rejected below, so a caller must give up on the text at the
  // first failure and ask for the fields in the order they were written.
  text.remove_prefix(end + 1);
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return false;
  line.remove_prefix(name.size() + 1);
  const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value, hex ? 16 : 10);
  // The number must fill the rest of the line: "12x", an empty value and one too large for 64 bits
  // all fail.
  return ec == std::errc() && ptr == line.data() + line.size();
}

}  // namespace

// The record lies beside its file: "data/log.json" gives "data/.log.json.pending", and a bare
// "log.json" gives "./.log.json.pending".
std::filesystem::path intentPathFor(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  return dir / ("." + file.filename().string() + ".pending");
}

// AppendFile::append and the repair must both start the tail here, or their checksums would not
// match. The header is kept out because a write in place changes it. The comparison keeps the
// subtraction from wrapping for a file shorter than kTailCheckBytes, whose tail then starts right
// after the header.
std::uint64_t tailStart(std::uint64_t sizeBefore, std::uint64_t headerBytes) {
  return std::max(headerBytes, sizeBefore > kTailCheckBytes ? sizeBefore - kTailCheckBytes : 0);
}

// Passing the result for one piece as previous continues the sum, so crcOfRange gets the same
// value block by block as over the whole range at once.
std::uint32_t crc32(std::string_view bytes, std::uint32_t previous) {
  // zlib's CRC-32 (reflected, polynomial 0xEDB88320), several bytes a step.
  return static_cast<std::uint32_t>(
      ::crc32_z(previous, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

std::string encodeIntent(const AppendIntent& intent, std::string_view magic) {
  std::string text = fmt::format(
      "{}\nsize-before {}\ncount-before {}\nsize-after {}\ncount-after {}\ntail-crc32 {:08x}\nrows-crc32 {:08x}\n",
      magic, intent.sizeBefore, intent.countBefore, intent.sizeAfter, intent.countAfter, intent.tailCheck,
      intent.rowsCheck);
  // Covers each byte before this line, from the magic through rows-crc32; parseIntent must sum
  // exactly the same span.
  text += fmt::format("record-crc32 {:08x}\n", crc32(text));
  // A fixed length lets each record, written at offset 0, cover the last one completely. The text
  // has to fit in kIntentBytes, since resize would cut a longer one.
  text.resize(kIntentBytes, '\n');
  return text;
}

std::optional<AppendIntent> parseIntent(std::string_view text, std::string_view magic) {
  if (text.size() != kIntentBytes || !text.starts_with(magic) || text.size() <= magic.size() ||
      text[magic.size()] != '\n') {
    return std::nullopt;
  }
  const std::string_view whole = text;
  text.remove_prefix(magic.size() + 1);
  AppendIntent intent;
  std::uint64_t tail = 0;
  std::uint64_t rows = 0;
  if (!takeField(text, "size-before", intent.sizeBefore) || !takeField(text, "count-before", intent.countBefore) ||
      !takeField(text, "size-after", intent.sizeAfter) || !takeField(text, "count-after", intent.countAfter) ||
      !takeField(text, "tail-crc32", tail, true) || !takeField(text, "rows-crc32", rows, true)) {
    return std::nullopt;
  }
  // The six fields are already taken off text, so what is gone from the front of whole is the span
  // that encodeIntent summed.
  const std::string_view covered = whole.substr(0, whole.size() - text.size());
  std::uint64_t check = 0;
  if (!takeField(text, "record-crc32", check, true) || check != crc32(covered)) return std::nullopt;
  if (text.find_first_not_of('\n') != std::string_view::npos) return std::nullopt;
  // takeField reads 64 bits, and the casts below would silently drop the upper half.
  if (tail > 0xFFFFFFFFu || rows > 0xFFFFFFFFu) return std::nullopt;
  intent.tailCheck = static_cast<std::uint32_t>(tail);
  intent.rowsCheck = static_cast<std::uint32_t>(rows);
  return intent;
}

boost::system::result<AppendRepair> repairInterruptedAppend(const std::filesystem::path& file,
                                                          const AppendFormat& format) {
  using Outcome = AppendRepair::Outcome;
  const std::filesystem::path intentPath = intentPathFor(file);
  const auto removeIntent = [&]() -> boost::system::result<void> {
    if (::unlink(intentPath.c_str()) != 0 && errno != ENOENT) return lastError();
    return {};
  };
  std::optional<AppendIntent> intent;
  {
    UniqueFd intentFd(::open(intentPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!intentFd.valid()) {
      // Without a record no write was left open, and the file is not even looked at.
      if (errno == ENOENT) return AppendRepair{};
      return lastError();
    }
    // One byte more than a record, so that a longer file shows up as the wrong size in parseIntent
    // instead of passing as its first kIntentBytes.
    std::array<char, kIntentBytes + 1> record{};
    std::size_t got = 0;
    while (got < record.size()) {
      const ssize_t n = ::pread(intentFd.get(), record.data() + got, record.size() - got, static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    intent = parseIntent(std::string_view(record.data(), got), format.magic);
  }
  // A torn record: the write it announced had not yet touched the file.
  if (!intent) {
    if (auto removed = removeIntent(); !removed) return removed.error();
    return AppendRepair{};
  }
  // For a file that does not match the intent: its bytes stay as they are and only the record
  // goes.
  const auto otherFile = [&]() -> boost::system::result<AppendRepair> {
    if (auto removed = removeIntent(); !removed) return removed.error();
    return AppendRepair{Outcome::OtherFile, 0};
  };

  UniqueFd fd(::open(file.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return otherFile();
    return lastError();
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return lastError();
  if (!S_ISREG(info.st_mode)) return otherFile();
  const std::string before = format.header(intent->countBefore);
  const std::string after = format.header(intent->countAfter);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // An append cut short leaves a size from sizeBefore to sizeAfter: for 1000 to 1200, 1100 may be
  // its work, but 999 or 1201 may not. These checks also keep the ranges summed below from
  // wrapping.
  if (before.size() != after.size() || intent->countAfter <= intent->countBefore ||
      intent->sizeAfter <= intent->sizeBefore || intent->sizeBefore <= before.size() || size < intent->sizeBefore ||
      size > intent->sizeAfter) {
    return otherFile();
  }
  std::string header(before.size(), '\0');
  if (auto r = readExactly(fd.get(), 0, header.data(), header.size()); !r) return r.error();
  if (header != before && header != after) return otherFile();
  auto tail = crcOfRange(fd.get(), tailStart(intent->sizeBefore, before.size()), intent->sizeBefore);
  if (!tail) return tail.error();
  // An append never writes to these bytes, so they must match at whichever step it stopped.
  if (*tail != intent->tailCheck) return otherFile();

  // Full length alone proves little, because a file can reach its new size before the data of its
  // rows is on disk.
  bool rowsWhole = size == intent->sizeAfter;
  if (rowsWhole) {
    auto rows = crcOfRange(fd.get(), intent->sizeBefore, intent->sizeAfter);
    if (!rows) return rows.error();
    rowsWhole = *rows == intent->rowsCheck;
  }
  // Stands when nothing has to change: either the whole write arrived or none of it did.
  AppendRepair repair{Outcome::Finished, 0};
  if (rowsWhole) {
    // With the rows complete, only the new count can be missing.
    if (header != after) {
      if (auto w = writeAt(fd.get(), after, 0); !w) return w.error();
      repair = {Outcome::RolledForward, intent->countAfter};
    }
  } else {
    // With sizes 1000 and 1200, a file of 1100 bytes is cut back to 1000.
    if (size != intent->sizeBefore && ::ftruncate(fd.get(), static_cast<off_t>(intent->sizeBefore)) != 0) {
      return lastError();
    }
    // The new header can be on disk although the rows are not, as one flush covers both and sets
    // no order between them.
    if (header != before) {
      if (auto w = writeAt(fd.get(), before, 0); !w) return w.error();
    }
    // Cut short before it touched the file: nothing to undo.
    if (size != intent->sizeBefore || header != before) repair = {Outcome::RolledBack, intent->countBefore};
  }
  // Whatever state the file is in now must be on disk before the intent that explains it goes.
  if (::fdatasync(fd.get()) != 0) return lastError();
  if (auto removed = removeIntent(); !removed) return removed.error();
  return repair;
}

}  // namespace orvane::storage
