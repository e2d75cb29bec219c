// The language route.
#include "site/language.hpp"

#include <map>
#include <string>
#include <utility>

#include "server/json.hpp"

namespace orvane::site {

namespace {

server::net::awaitable<void> answerLanguage(const std::string& data, server::ResponseWriter& w) {
  server::writeJSON(w, 200, server::APIResponse{true, {}, server::RawJson{data}});
  co_return;
}

}  // namespace

server::Handler handleLanguage(lang::Language language) {
  // The JSON is built once, when the route is made, and the returned handler owns it.
  // answerLanguage takes that string by reference, so the handler must stay alive until the
  // coroutine has run.
  std::string data = server::jsonObject(std::map<std::string, std::string>{{"language", std::string(lang::languageCode(language))}});
  return [data = std::move(data)](server::Request&, server::ResponseWriter& w) { return answerLanguage(data, w); };
}

}  // namespace orvane::site
