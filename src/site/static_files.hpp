// The root handler: records the view, then serves the file from the static root.
#pragma once

#include <filesystem>
#include <memory>

#include "server/http.hpp"
#include "site/content_type.hpp"
#include "site/page_views.hpp"

namespace orvane::site {

// Serves files and directory listings below a root directory. Paths are cleaned, so nothing above
// the root is reachable; symbolic links below it are followed; the data directory ("/data" and
// everything under it) is answered 404. File bodies go out with sendfile, never through memory.
class FileServer {
 public:
  // Keeps the root path; reads /etc/mime.types on first construction (blocking: call at start-up).
  explicit FileServer(std::filesystem::path root);

  // Answers the request from the root; every method is answered as GET is, HEAD without the body.
  // Expects req.path in the route table's clean form. Never throws for a client's request.
  server::net::awaitable<void> serve(server::Request& req, server::ResponseWriter& w) const;

 private:
  std::filesystem::path root_;
  const ContentTypes* types_;
};

// The handler of "/": records the view in views (which must outlive the handler), then lets the
// file handler over root answer.
[[nodiscard]] server::Handler rootHandler(PageViewLog& views, std::filesystem::path root);

}  // namespace orvane::site
