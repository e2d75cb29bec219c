// The route table: exact paths, one catch-all "/", and the redirect of unclean paths.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lang/texts.hpp"
#include "server/http.hpp"

namespace orvane::server {

class Router {
 public:
  // Its own answers (a redirect's body, 404 when no route matches) are in the language of texts.
  explicit Router(lang::Texts texts) : texts_(texts) {}

  // "/" catches every path no other pattern names; any other pattern matches only itself.
  void handle(std::string pattern, Handler handler);
  // Every path that begins with prefix (ending in "/") and that no exact pattern names.
  void handlePrefix(std::string prefix, Handler handler);

  // Dispatches on the decoded path alone. A path not in clean form is answered 301 with the
  // cleaned path (trailing slash kept, query carried over) and reaches no handler.
  net::awaitable<void> serve(Request& req, ResponseWriter& w) const;

 private:
  lang::Texts texts_;
  std::unordered_map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  Handler catchAll_;
};

// Writes a redirect answer with Location and a short HTML body for GET and HEAD, in the language
// of texts.
void redirect(Request& req, ResponseWriter& w, const lang::Texts& texts, std::string_view location, int status);

// Writes a plain-text error answer ("404 page not found" and the like), with a line feed.
void plainError(ResponseWriter& w, std::string_view text, int status);

}  // namespace orvane::server
