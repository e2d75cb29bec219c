// Static files: redirects to the canonical form, directory listings, whole files and byte ranges.
#include "site/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include <boost/system/result.hpp>
#include <fmt/format.h>

#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "server/blocking.hpp"
#include "server/client_address.hpp"
#include "server/compression.hpp"
#include "server/http_date.hpp"
#include "server/path.hpp"
#include "server/router.hpp"
#include "site/multipart.hpp"
#include "site/open_files.hpp"
#include "site/preconditions.hpp"
#include "site/ranges.hpp"

namespace orvane::site {

namespace {

using server::net::awaitable;
using server::Request;
using server::ResponseWriter;

// More ranges than this in one request are answered with the whole file.
constexpr std::size_t kMaxRanges = 64;

// The data directory holds visitors' addresses and senders' e-mail addresses.
bool isDataPath(std::string_view clean) { return clean == "/data" || clean.starts_with("/data/"); }

void notFound(ResponseWriter& w, const lang::Texts& texts) { server::plainError(w, texts[lang::Text::PageNotFound], 404); }

// The answer to a failed open or stat: missing is 404, not permitted is 403, anything else 500.
void answerFailure(ResponseWriter& w, const lang::Texts& texts, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      notFound(w, texts);
      return;
    case EACCES:
    case EPERM:
      server::plainError(w, texts[lang::Text::Forbidden], 403);
      return;
    default:
      server::plainError(w, texts[lang::Text::InternalServerError], 500);
  }
}

void redirectTo(Request& req, ResponseWriter& w, const lang::Texts& texts, std::string_view decodedPath) {
  std::string location = server::escapePath(decodedPath);
  if (!req.rawQuery.empty()) location.append("?").append(req.rawQuery);
  server::redirect(req, w, texts, location, 301);
}

ConditionalHeaders conditionalHeaders(const Request& req) {
  return {req.headers.get("If-Match"), req.headers.get("If-Unmodified-Since"), req.headers.get("If-None-Match"),
          req.headers.get("If-Modified-Since"), req.headers.get("If-Range")};
}

// Applies the preconditions; true when they already gave the answer (304 or 412).
bool answeredByConditions(const ConditionOutcome& outcome, std::int64_t modifiedAt, ResponseWriter& w) {
  switch (outcome.result) {
    case Precondition::Proceed:
      return false;
    case Precondition::NotModified:
      if (modifiedAt > 0) w.header().set("Last-Modified", server::formatHttpDate(modifiedAt));
      w.writeHeader(304);
      return true;
    case Precondition::Failed:
      w.writeHeader(412);
      return true;
  }
  return false;
}

std::string makeBoundary() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", random(), random());
}

struct ListedEntry {
  std::string name;
  bool directory = false;
};

// The kernel's name for the open file or directory: absolute, every link resolved; empty when it
// cannot be had.
std::string locationOf(int fd) {
  std::array<char, PATH_MAX> resolved{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), resolved.data(), resolved.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= resolved.size()) return {};
  return std::string(resolved.data(), static_cast<std::size_t>(n));
}

// Whether the absolute path location is the directory or lies below it.
bool within(std::string_view location, std::string_view directory) {
  if (directory == "/") return location.starts_with('/');
  return location.starts_with(directory) &&
         (location.size() == directory.size() || location[directory.size()] == '/');
}

// Whether the entry of the open directory is a symbolic link that leads out of the directory
// inside (absolute, links resolved), or nowhere.
bool linksOutOf(int dirFd, const char* name, unsigned char type, std::string_view inside) {
  if (type == DT_UNKNOWN) {
    struct stat own {};
    if (::fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISLNK(own.st_mode)) return false;
  } else if (type != DT_LNK) {
    return false;
  }
  const base::UniqueFd target(::openat(dirFd, name, O_PATH | O_CLOEXEC));
  if (!target.valid()) return true;
  const std::string location = locationOf(target.get());
  return location.empty() || !within(location, inside);
}

// The entries of the open directory, sorted by name; blocks on the disk. With inside set (the
// root's absolute path), links that lead out of it are left out.
boost::system::result<std::vector<ListedEntry>> readEntries(int dirFd, const std::string* inside) {
  const int own = ::dup(dirFd);
  if (own < 0) return base::lastError();
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int error = errno;
    ::close(own);
    return base::systemError(error);
  }
  ::rewinddir(dir);
  std::vector<ListedEntry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (inside != nullptr && linksOutOf(own, entry->d_name, entry->d_type, *inside)) {
      errno = 0;
      continue;
    }
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // Links are followed when served, so list them as what they point to.
      struct stat target {};
      directory = ::fstatat(own, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    entries.push_back({std::string(name), directory});
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return base::systemError(error);
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

// Whether the path is kept from visitors as if it did not exist.
bool isHidden(std::string_view clean, DotFiles dotFiles) {
  return isDataPath(clean) || (dotFiles == DotFiles::Hide && isDotPath(clean));
}

std::string listingPage(std::string_view dirPath, const std::vector<ListedEntry>& entries, DotFiles dotFiles) {
  std::string out = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n";
  out.append("<title>").append(server::htmlEscape(dirPath)).append("</title>\n<pre>\n");
  std::string entryPath = server::cleanPath(std::string(dirPath));
  if (!entryPath.ends_with('/')) entryPath.push_back('/');
  const std::size_t dirLength = entryPath.size();
  for (const ListedEntry& entry : entries) {
    entryPath.replace(dirLength, std::string::npos, entry.name);
    if (isHidden(entryPath, dotFiles)) continue;
    std::string name = entry.name;
    if (entry.directory) name.push_back('/');
    // "./" keeps a name with a colon from reading as a URL scheme.
    const std::string href = "./" + server::escapePath(name);
    out.append("<a href=\"").append(server::htmlEscape(href)).append("\">");
    out.append(server::htmlEscape(name)).append("</a>\n");
  }
  out.append("</pre>\n");
  return out;
}

awaitable<void> serveListing(int dirFd, const struct stat& info, DotFiles dotFiles, const std::string* inside,
                             server::net::thread_pool& blocking, const lang::Texts& texts, Request& req,
                             ResponseWriter& w) {
  const std::int64_t modifiedAt = info.st_mtim.tv_sec;
  if (answeredByConditions(evaluateConditions(conditionalHeaders(req), modifiedAt), modifiedAt, w)) co_return;
  auto entries = co_await server::runOn(blocking, [dirFd, inside] { return readEntries(dirFd, inside); });
  if (!entries) {
    answerFailure(w, texts, entries.error().value());
    co_return;
  }
  if (modifiedAt > 0) w.header().set("Last-Modified", server::formatHttpDate(modifiedAt));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(listingPage(req.path, *entries, dotFiles));
}

// The file's content type: by its name, else from its first bytes (a short read, like the open
// and stat before it); the read's errno when it fails.
boost::system::result<std::string> contentTypeOf(int fd, std::string_view name, const ContentTypes& types) {
  if (auto byName = types.byName(name)) return std::move(*byName);
  std::string head(kSniffBytes, '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n < 0) return base::lastError();
  head.resize(static_cast<std::size_t>(n));
  return sniffContentType(head);
}

// root / relative as std::filesystem::path joins them (relative is never absolute): a slash between
// them unless root is empty or ends with one, even when relative is empty.
std::string joinedPath(std::string_view root, std::string_view relative) {
  std::string joined;
  joined.reserve(root.size() + 1 + relative.size());
  joined.append(root);
  if (!root.empty() && !root.ends_with('/')) joined.push_back('/');
  joined.append(relative);
  return joined;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;  // a FIFO must not wait for a writer

// Opens path refusing every symbolic link on the way; -1 with errno set otherwise. Without openat2
// (an older kernel) every call fails with ENOSYS.
int openWithoutLinks(int dir, const char* path) {
  static std::atomic<bool> unavailable = false;
  if (unavailable.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) unavailable.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

// Whether the modification time a lies before b.
bool olderThan(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Files larger than this are not compressed in memory (a precompressed sibling still serves them).
constexpr std::uint64_t kMaxCopiedBytes = 8 * 1024 * 1024;

// The whole file compressed, read and compressed on the pool blocking; null when it cannot be had.
awaitable<std::shared_ptr<const std::string>> compressedCopy(const std::shared_ptr<OpenFile>& file, server::Coding coding,
                                                             server::net::thread_pool& blocking) {
  auto job = [file, coding]() -> std::shared_ptr<const std::string> {
    const auto size = static_cast<std::size_t>(file->info.st_size);
    std::string content(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      const ssize_t n = ::pread(file->fd.get(), content.data() + have, size - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;  // failed, or shrank since it was opened: it has changed
      have += static_cast<std::size_t>(n);
    }
    auto compressed = server::compress(content, coding, server::Effort::Best);
    if (!compressed) return nullptr;
    return std::make_shared<const std::string>(std::move(*compressed));
  };
  auto copy = co_await server::runOn(blocking, std::move(job));
  co_return copy;
}

// Sends the file in the coding (Content-Type, Last-Modified and Accept-Ranges already set): its
// precompressed sibling (NAME.br, NAME.gz) when there is one not older than the file, else a
// compressed copy made once (on the pool blocking) and kept. False when neither can be had; nothing
// is sent then.
awaitable<bool> serveCoded(const std::shared_ptr<OpenFile>& file, const std::string& path, server::Coding coding,
                           const Compressing& compressing, ResponseWriter& w) {
  const std::string_view name = server::codingName(coding);
  OpenFile::Sibling& sibling = coding == server::Coding::Brotli ? file->brotli : file->gzip;
  if (!sibling.looked) {
    sibling.looked = true;
    const std::string siblingPath = path + (coding == server::Coding::Brotli ? ".br" : ".gz");
    // Beside the file and opened refusing links, so it lies where the file does.
    base::UniqueFd fd(openWithoutLinks(AT_FDCWD, siblingPath.c_str()));
    struct stat info {};
    if (fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        !olderThan(info.st_mtim, file->info.st_mtim)) {
      sibling.file = std::make_shared<OpenFile>();
      sibling.file->fd = std::move(fd);
      sibling.file->info = info;
    }
  }
  if (const std::shared_ptr<OpenFile> stored = sibling.file) {
    w.header().set("Content-Encoding", name);
    w.header().set("Content-Length", std::to_string(stored->info.st_size));
    w.writeHeader(200);
    co_await w.sendFile(stored->fd.get(), 0, static_cast<std::uint64_t>(stored->info.st_size));
    co_return true;
  }

  if (static_cast<std::uint64_t>(file->info.st_size) > kMaxCopiedBytes) co_return false;
  CompressedCopies& copies = *compressing.copies;
  const std::string key = CompressedCopies::keyOf(path, file->info, name);
  std::shared_ptr<const std::string> copy = copies.find(key);
  if (!copy) {
    copy = co_await compressedCopy(file, coding, *compressing.pool);
    if (!copy) co_return false;
    copies.insert(key, copy);
  }
  w.header().set("Content-Encoding", name);
  w.writeHeader(200);
  w.write(*copy);
  co_return true;
}

// Sends the open file found at path; its content type is found on first need and kept in file.
// With compression on (compressing: the pool that makes compressed copies and where they are kept;
// null when off), a text file over 1 KiB goes out compressed to a client that accepts it (never for
// a Range or If-Range request, which get the file as it is), and every answer about such a file
// says "Vary: Accept-Encoding".
awaitable<void> serveContent(const std::shared_ptr<OpenFile>& file, const std::string& path, std::string_view name,
                             const ContentTypes& types, const Compressing* compressing, const lang::Texts& texts,
                             Request& req, ResponseWriter& w) {
  const int fd = file->fd.get();
  const struct stat& info = file->info;
  const std::int64_t modifiedAt = info.st_mtim.tv_sec;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  auto findContentType = [&]() -> bool {
    if (file->contentType) return true;
    auto found = contentTypeOf(fd, name, types);
    if (!found) {
      answerFailure(w, texts, found.error().value());
      return false;
    }
    file->contentType = std::move(*found);
    return true;
  };

  bool compressible = false;
  if (compressing != nullptr) {
    if (!findContentType()) co_return;
    compressible = size > server::kCompressAbove && server::isCompressibleType(*file->contentType);
    if (compressible) w.header().set("Vary", "Accept-Encoding");
  }
  const ConditionOutcome conditions = evaluateConditions(conditionalHeaders(req), modifiedAt);
  if (answeredByConditions(conditions, modifiedAt, w)) co_return;
  if (!findContentType()) co_return;
  const std::string& contentType = *file->contentType;

  if (modifiedAt > 0) {
    if (file->lastModified.empty()) file->lastModified = server::formatHttpDate(modifiedAt);
    w.header().set("Last-Modified", file->lastModified);
  }
  w.header().set("Accept-Ranges", "bytes");

  if (compressible && !req.headers.has("Range") && !req.headers.has("If-Range")) {
    const server::Coding coding = server::chooseCoding(req.headers.get("Accept-Encoding"));
    if (coding != server::Coding::Identity) {
      w.header().set("Content-Type", contentType);
      if (co_await serveCoded(file, path, coding, *compressing, w)) co_return;
    }
  }

  RangeRequest ranges;
  if (conditions.rangeAllowed && req.headers.has("Range")) ranges = parseRange(req.headers.get("Range"), size);
  if (ranges.kind == RangeRequest::Kind::Satisfiable) {
    std::uint64_t total = 0;
    for (const ByteRange& range : ranges.ranges) total += range.length;
    // Overlapping or very many ranges could make the answer far larger than the file.
    if (ranges.ranges.size() > kMaxRanges || total > size) ranges.kind = RangeRequest::Kind::Ignored;
  }

  switch (ranges.kind) {
    case RangeRequest::Kind::Unsatisfiable:
      w.header().set("Content-Range", fmt::format("bytes */{}", size));
      server::plainError(w, texts[lang::Text::RangeNotSatisfiable], 416);
      co_return;
    case RangeRequest::Kind::Ignored:
      w.header().set("Content-Type", contentType);
      w.header().set("Content-Length", std::to_string(size));
      w.writeHeader(200);
      if (file->content) {
        co_await w.stream(*file->content);  // with its head in one write
      } else {
        co_await w.sendFile(fd, 0, size);
      }
      co_return;
    case RangeRequest::Kind::Satisfiable:
      break;
  }

  w.writeHeader(206);
  if (ranges.ranges.size() == 1) {
    const ByteRange& range = ranges.ranges.front();
    w.header().set("Content-Type", contentType);
    w.header().set("Content-Range", contentRange(range, size));
    w.header().set("Content-Length", std::to_string(range.length));
    co_await w.sendFile(fd, range.start, range.length);
    co_return;
  }
  const std::string boundary = makeBoundary();
  const MultipartLayout layout = multipartLayout(ranges.ranges, size, contentType, boundary);
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.header().set("Content-Length", std::to_string(layout.contentLength));
  for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
    // A failed write has ended the answer; the connection closes after it.
    if (auto ec = co_await w.stream(layout.partHeads[i])) co_return;
    if (auto ec = co_await w.sendFile(fd, ranges.ranges[i].start, ranges.ranges[i].length)) co_return;
  }
  co_await w.stream(layout.closing);
}

awaitable<void> serveRoot(PageViewLog& views, std::shared_ptr<const FileServer> files, Request& req,
                          ResponseWriter& w) {
  const std::string_view userAgent = req.headers.get("User-Agent");
  const std::string visitor = req.visitor();
  views.trackView(req.path, req.remoteAddr, userAgent, visitor);
  co_await files->serve(req, w);
  if (views::ViewObserver* observer = views.observer()) {
    views::AnsweredView answered;
    answered.path = req.path;
    answered.rawQuery = req.rawQuery;
    answered.remoteAddr = req.remoteAddr;
    answered.visitor = visitor;
    answered.userAgent = userAgent;
    answered.referer = req.headers.get("Referer");
    answered.host = req.headers.get("Host");
    answered.cookie = req.headers.get("Cookie");
    answered.contentType = w.header().get("Content-Type");
    answered.status = w.status();
    answered.secure = req.secure;
    observer->onAnswered(answered);
  }
}

}  // namespace

FileServer::FileServer(std::filesystem::path root, server::net::thread_pool& blocking, lang::Texts texts,
                       DotFiles dotFiles, bool compression, Symlinks symlinks)
    : root_(std::move(root)),
      texts_(texts),
      dotFiles_(dotFiles),
      symlinks_(symlinks),
      types_(ContentTypes::fromSystem()),
      blocking_(&blocking),
      compression_(compression),
      copies_(std::make_unique<CompressedCopies>(CompressedCopies::kMaxBytes)),
      compressing_{blocking_, copies_.get()} {
  std::error_code ignored;
  dataDirectory_ = std::filesystem::weakly_canonical(std::filesystem::absolute(root_ / "data", ignored), ignored).string();
  rootDirectory_ = std::filesystem::weakly_canonical(std::filesystem::absolute(root_, ignored), ignored).string();
}

FileServer::~FileServer() = default;

bool FileServer::outOfBounds(int fd) const {
  const std::string location = locationOf(fd);
  // Where it lies is not known: only the default, which follows every link, lets it through.
  if (location.empty()) return symlinks_ == Symlinks::Inside;
  if (!dataDirectory_.empty() && within(location, dataDirectory_)) return true;
  return symlinks_ == Symlinks::Inside && (rootDirectory_.empty() || !within(location, rootDirectory_));
}


FileServer::Opened FileServer::open(int dir, const char* path) const {
  // Most sites hold no links, so the path is first opened refusing them: what opens then lies
  // where the path's text says, and the text has already been checked against the data
  // directory. Only a path through a link (or a kernel without openat2) pays for asking the
  // kernel where the file really is.
  base::UniqueFd file(openWithoutLinks(dir, path));
  if (file.get() >= 0) return {std::move(file), 0, false, true};
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ENAMETOOLONG) return {{}, errno, false, false};
  file = base::UniqueFd(::openat(dir, path, kOpenFlags));
  if (file.get() < 0) return {{}, errno, false, false};
  const bool refused = outOfBounds(file.get());
  return {std::move(file), 0, refused, false};
}

awaitable<void> FileServer::serve(Request& req, ResponseWriter& w) const {
  const lang::Texts& texts = texts_;
  const std::string& path = req.path;
  const std::string clean = path.starts_with('/') ? server::cleanPath(path) : server::cleanPath("/" + path);
  if (isHidden(clean, dotFiles_)) {
    notFound(w, texts);
    co_return;
  }
  if (path.ends_with("/index.html")) {
    redirectTo(req, w, texts, std::string_view(path).substr(0, path.size() - std::string_view("index.html").size()));
    co_return;
  }
  if (clean.find('\0') != std::string::npos) {
    notFound(w, texts);
    co_return;
  }

  // The file the path names; for a directory, its index.html, which is opened directly: the
  // directory itself is opened only when that fails (for its listing, or a redirect).
  const bool wantsDirectory = path.ends_with('/');
  std::string relative = clean == "/" ? std::string() : clean.substr(1);
  if (wantsDirectory) relative.append(relative.empty() ? "index.html" : "/index.html");
  const std::string full = joinedPath(root_.native(), relative);
  const std::string_view fileName = std::string_view(relative).substr(relative.rfind('/') + 1);

  OpenFileCache& cache = OpenFileCache::forThisThread();
  if (const std::shared_ptr<OpenFile> cached = cache.find(full)) {
    co_await serveContent(cached, full, fileName, types_, compressing(), texts, req, w);
    co_return;
  }
  // Watched before the open, so that no change after it goes unseen.
  const bool cacheable = cache.watch(root_.native(), relative);

  if (wantsDirectory) {
    base::UniqueFd index(openWithoutLinks(AT_FDCWD, full.c_str()));
    if (index.valid()) {
      const auto file = std::make_shared<OpenFile>();
      // A directory that may be searched but not read is refused as a whole, as opening it would be.
      const std::string directory = full.substr(0, full.size() - std::string_view("/index.html").size());
      if (::fstat(index.get(), &file->info) == 0 && S_ISREG(file->info.st_mode) &&
          ::faccessat(AT_FDCWD, directory.c_str(), R_OK, AT_EACCESS) == 0) {
        file->fd = std::move(index);
        if (cacheable) cache.insert(full, file);
        co_await serveContent(file, full, fileName, types_, compressing(), texts, req, w);
        co_return;
      }
    }
    // Missing, reached through a link, or not a regular file: the directory decides.
  }

  const std::filesystem::path target = clean == "/" ? root_ : root_ / clean.substr(1);
  Opened opened = open(AT_FDCWD, target.c_str());
  if (opened.refused) {
    notFound(w, texts);
    co_return;
  }
  struct stat info {};
  if (!opened.fd.valid() || ::fstat(opened.fd.get(), &info) != 0) {
    answerFailure(w, texts, opened.fd.valid() ? errno : opened.error);
    co_return;
  }

  if (S_ISDIR(info.st_mode)) {
    const base::UniqueFd directory = std::move(opened.fd);
    if (!wantsDirectory) {
      redirectTo(req, w, texts, path + "/");
      co_return;
    }
    Opened indexOpened = open(directory.get(), "index.html");
    if (indexOpened.refused) {
      notFound(w, texts);
      co_return;
    }
    if (indexOpened.fd.valid()) {
      const auto index = std::make_shared<OpenFile>();
      if (::fstat(indexOpened.fd.get(), &index->info) != 0) {
        answerFailure(w, texts, errno);
        co_return;
      }
      if (S_ISREG(index->info.st_mode)) {
        index->fd = std::move(indexOpened.fd);
        const std::string indexPath = (target / "index.html").string();
        co_await serveContent(index, indexPath, "index.html", types_, compressing(), texts, req, w);
        co_return;
      }
    } else if (indexOpened.error != ENOENT && indexOpened.error != ENOTDIR) {
      answerFailure(w, texts, indexOpened.error);
      co_return;
    }
    co_await serveListing(directory.get(), info, dotFiles_, symlinks_ == Symlinks::Inside ? &rootDirectory_ : nullptr,
                          *blocking_, texts, req, w);
    co_return;
  }

  if (!S_ISREG(info.st_mode)) {
    // A device, FIFO or socket has no content to send.
    server::plainError(w, texts[lang::Text::Forbidden], 403);
    co_return;
  }
  if (wantsDirectory && path.size() > 1) {
    std::string_view bare = path;
    while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
    redirectTo(req, w, texts, bare);
    co_return;
  }
  const auto file = std::make_shared<OpenFile>();
  file->fd = std::move(opened.fd);
  file->info = info;
  if (cacheable && opened.withoutLinks) cache.insert(full, file);
  co_await serveContent(file, full, fileName, types_, compressing(), texts, req, w);
}

bool namesServedEntry(const std::filesystem::path& root, std::string_view path, DotFiles dotFiles, Symlinks symlinks) {
  std::string rooted(1, '/');
  rooted += path;
  const std::string clean = server::cleanPath(rooted);
  if (isHidden(clean, dotFiles) || clean.find('\0') != std::string::npos) return false;
  const std::filesystem::path full = clean == "/" ? root : root / clean.substr(1);
  struct stat info {};
  if (::stat(full.c_str(), &info) != 0) return false;
  if (symlinks == Symlinks::Inside) {
    std::error_code ignored;
    const std::string inside =
        std::filesystem::weakly_canonical(std::filesystem::absolute(root, ignored), ignored).string();
    const std::string location = std::filesystem::canonical(full, ignored).string();
    if (ignored || inside.empty() || !within(location, inside)) return false;
  }
  if (S_ISDIR(info.st_mode)) return true;
  // A file named with a trailing slash is only a redirect to it.
  return S_ISREG(info.st_mode) && !(path.size() > 1 && path.ends_with('/'));
}

server::Handler rootHandler(PageViewLog& views, std::filesystem::path root, server::net::thread_pool& blocking,
                            lang::Texts texts, DotFiles dotFiles, bool compression, Symlinks symlinks) {
  auto files = std::make_shared<const FileServer>(std::move(root), blocking, texts, dotFiles, compression, symlinks);
  return [&views, files](Request& req, ResponseWriter& w) { return serveRoot(views, files, req, w); };
}

}  // namespace orvane::site
