// The root handler: records the view, then serves the file from the static root.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "base/unique_fd.hpp"
#include "lang/texts.hpp"
#include "site/content_type.hpp"
#include "site/dot_files.hpp"
#include "site/page_views.hpp"

namespace orvane::site {

// Serves files and directory listings below a root directory. Paths are cleaned, so nothing above
// the root is reachable; symbolic links below it are followed (with Symlinks::Inside only those
// whose target lies inside the root); the data directory is answered 404, whether it is named
// ("/data" and everything under it) or reached through a link. File bodies go out with sendfile,
// never through memory.
class CompressedCopies;

// Which symbolic links in the site folder are followed: every one (the default), or only those that
// lead to a file or directory inside the folder; a link that leads out is then a missing file, and
// listings leave it out.
enum class Symlinks { Follow, Inside };

// The pool that compresses a file once and the copies made, kept for the next client.
struct Compressing {
  server::net::thread_pool* pool;
  CompressedCopies* copies;
};

class FileServer {
 public:
  // Keeps the root path; reads /etc/mime.types (blocking: call at start-up).
  // With DotFiles::Hide, a path through a dot entry (isDotPath) is answered 404 and listings leave
  // such entries out. Directories are read on blocking (a pool for disk work), which must outlive
  // the server. With compression, text files over 1 KiB go out compressed to clients that accept
  // brotli or gzip (compressed once, on blocking). Its plain pages are in the language of texts.
  FileServer(std::filesystem::path root, server::net::thread_pool& blocking, lang::Texts texts,
             DotFiles dotFiles = DotFiles::Serve, bool compression = false, Symlinks symlinks = Symlinks::Follow);

  // Answers the request from the root; every method is answered as GET is, HEAD without the body.
  // Expects req.path in the route table's clean form. Never throws for a client's request.
  server::net::awaitable<void> serve(server::Request& req, server::ResponseWriter& w) const;

  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

 private:
  struct Opened {
    base::UniqueFd fd;    // closed when the open failed
    int error = 0;          // the open's errno when it failed
    bool refused = false;  // reached through a link that may not be followed (see outOfBounds)
    bool withoutLinks = false;       // opened refusing links: it lies where the path's text says
  };
  // Opens path (relative to the directory dir, or AT_FDCWD) without blocking on special files.
  [[nodiscard]] Opened open(int dir, const char* path) const;

  // Whether the open file or directory, reached through a link, may not be served: it lies in the
  // data directory, or outside the root while only links inside it are followed.
  [[nodiscard]] bool outOfBounds(int fd) const;
  // What compresses files (the pool) and keeps the copies, when compression is on; null when off.
  [[nodiscard]] const Compressing* compressing() const { return compression_ ? &compressing_ : nullptr; }

  std::filesystem::path root_;
  lang::Texts texts_;
  DotFiles dotFiles_;
  std::string dataDirectory_;  // the data directory's absolute path with every link resolved
  Symlinks symlinks_;
  std::string rootDirectory_;  // the root's absolute path with every link resolved
  const ContentTypes types_;
  server::net::thread_pool* blocking_;
  bool compression_;
  std::unique_ptr<CompressedCopies> copies_;  // shared by every loop (it has its own lock)
  Compressing compressing_;
};

// Whether the request path names a file or directory that the file handler over root serves
// (a directory with or without its trailing slash): false for the data directory, for paths with
// a NUL byte, for dot entries when they are hidden, and for anything missing, unreadable or neither
// file nor directory. Blocking (stat).
[[nodiscard]] bool namesServedEntry(const std::filesystem::path& root, std::string_view path,
                                    DotFiles dotFiles = DotFiles::Serve, Symlinks symlinks = Symlinks::Follow);

// The handler of "/": records the view in views, then lets the file handler over root answer
// (compressing text files when compression is on). views and blocking must outlive the handler.
[[nodiscard]] server::Handler rootHandler(PageViewLog& views, std::filesystem::path root,
                                          server::net::thread_pool& blocking, lang::Texts texts,
                                          DotFiles dotFiles = DotFiles::Serve, bool compression = false,
                                          Symlinks symlinks = Symlinks::Follow);

}  // namespace orvane::site
