// The route table.
#include "server/router.hpp"

#include "server/path.hpp"

namespace orvane::server {

// A pattern given twice keeps the later handler. serve reads the tables without a lock, so
// register every route before requests arrive.
void Router::handle(std::string pattern, Handler handler) {
  if (pattern == "/") {
    catchAll_ = std::move(handler);
  } else {
    exact_.insert_or_assign(std::move(pattern), std::move(handler));
  }
}

// Prefixes are tried in the order they were added and the first match wins, so "/a/b/" must come
// before "/a/".
void Router::handlePrefix(std::string prefix, Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

net::awaitable<void> Router::serve(Request& req, ResponseWriter& w) const {
  const std::string canonical = canonicalRequestPath(req.path);
  if (canonical != req.path) {
    // The path is decoded, so it is escaped again: "/a b//c" becomes "/a%20b/c". The query was
    // never decoded and is appended as it came.
    std::string location = escapePath(canonical);
    if (!req.rawQuery.empty()) location.append("?").append(req.rawQuery);
    redirect(req, w, texts_, location, 301);
    co_return;
  }
  if (auto it = exact_.find(req.path); it != exact_.end()) {
    co_await it->second(req, w);
    co_return;
  }
  for (const auto& [prefix, handler] : prefixes_) {
    if (req.path.starts_with(prefix)) {
      co_await handler(req, w);
      co_return;
    }
  }
  if (catchAll_) {
    co_await catchAll_(req, w);
    co_return;
  }
  plainError(w, texts_[lang::Text::PageNotFound], 404);
}

void redirect(Request& req, ResponseWriter& w, const lang::Texts& texts, std::string_view location, int status) {
  w.header().set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(status);
    // The location stands inside a quoted attribute, so quotes and angle brackets in it must be
    // escaped.
    w.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(texts[lang::Text::MovedPermanently]) + "</a>.\n\n");
    return;
  }
  w.writeHeader(status);
}

void plainError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not match the error text.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
  w.write("\n");
}

}  // namespace orvane::server
