// The contact, message-list and health endpoints.
#include "messages/endpoints.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messages/contact_body.hpp"
#include "messages/text_checks.hpp"
#include "server/blocking.hpp"
#include "server/json.hpp"
#include "base/log.hpp"
#include "storage/time_text.hpp"
#include "text/white_space.hpp"

namespace orvane::messages {

namespace {

using server::APIResponse;

// The contact endpoint's answers in the server's language, made once with the handler.
struct ContactAnswers {
  explicit ContactAnswers(const lang::Texts& texts)
      : methodNotAllowed{false, std::string(texts[lang::Text::MethodNotAllowed]), std::nullopt},
        invalidBody{false, std::string(texts[lang::Text::InvalidJsonBody]), std::nullopt},
        requiredMissing{false, std::string(texts[lang::Text::RequiredFieldsMissing]), std::nullopt},
        controlCharacter{false, std::string(texts[lang::Text::ControlCharacterRefused]), std::nullopt},
        saveFailed{false, std::string(texts[lang::Text::SaveFailed]), std::nullopt},
        tooMany{false, std::string(texts[lang::Text::TooManyMessages]), std::nullopt},
        stored(texts[lang::Text::MessageSent]) {}

  APIResponse methodNotAllowed;
  APIResponse invalidBody;
  APIResponse requiredMissing;
  APIResponse controlCharacter;
  APIResponse saveFailed;
  APIResponse tooMany;
  std::string stored;
};

void answerStored(server::ResponseWriter& w, const ContactAnswers& answers, std::int64_t id) {
  const std::map<std::string, std::int64_t> data = {{"id", id}};
  server::writeJSON(w, 200, APIResponse{true, answers.stored, server::RawJson{server::jsonObject(data)}});
}

server::net::awaitable<void> contact(ToonStore& store, server::net::thread_pool& blocking, const ContactHooks& hooks,
                                     const ContactAnswers& answers, server::Request& req, server::ResponseWriter& w) {
  if (req.method != "POST") {
    server::writeJSON(w, 405, answers.methodNotAllowed);
    co_return;
  }
  auto decoded = decodeContactBody(req.body);
  if (!decoded) {
    server::writeJSON(w, 400, answers.invalidBody);
    co_return;
  }
  if (text::isBlank(decoded->Name) || text::isBlank(decoded->Email) || text::isBlank(decoded->Message)) {
    server::writeJSON(w, 400, answers.requiredMissing);
    co_return;
  }
  if (refusedControlCharacter(*decoded)) {
    server::writeJSON(w, 400, answers.controlCharacter);
    co_return;
  }

  if (hooks.admit) {
    if (const auto wait = hooks.admit(req)) {
      server::writeJSON(w, 429, answers.tooMany);
      w.header().set("Retry-After", std::to_string(wait->count()));
      co_return;
    }
  }
  if (!hooks.honeypot.empty() && bodyFillsMember(req.body, hooks.honeypot)) {
    // The ID the next real message would get: to the sender this looks like any stored message.
    const std::int64_t id = co_await server::runOn(blocking, [&store] { return store.nextID(); });
    base::logf("\U0001F36F [TOON] Honeypot {:?} filled: message from {} <{}> neither stored nor sent",
                 hooks.honeypot, escapeControlsForLog(decoded->Name), escapeControlsForLog(decoded->Email));
    answerStored(w, answers, id);
    co_return;
  }

  // Named before the co_await: g++ 12 corrupts a capturing lambda passed there as a temporary.
  auto insert = [&store, message = std::move(*decoded)]() mutable { return store.Insert(std::move(message)); };
  InsertResult inserted = co_await server::runOn(blocking, std::move(insert));
  switch (inserted.status) {
    case InsertStatus::Stored:
      break;
    case InsertStatus::RefusedControlCharacter:
      server::writeJSON(w, 400, answers.controlCharacter);
      co_return;
    case InsertStatus::SaveFailed:
      base::logf("TOON store error: {}", inserted.error);
      // Kept in the list all the same (it reaches the file with the next save that succeeds), so
      // the owner hears of it like of any other.
      if (hooks.stored) hooks.stored(inserted.message);
      server::writeJSON(w, 500, answers.saveFailed);
      co_return;
    case InsertStatus::IDsExhausted:
      base::logf("TOON store error: {}", inserted.error);
      server::writeJSON(w, 500, answers.saveFailed);
      co_return;
  }

  // Escaped so that one message can never write more than one log line.
  base::logf("\U0001F4E9 [TOON] Pesan baru dari {} <{}> [ID:{}]", escapeControlsForLog(inserted.message.Name),
               escapeControlsForLog(inserted.message.Email), inserted.message.ID);
  if (hooks.stored) hooks.stored(inserted.message);
  answerStored(w, answers, inserted.message.ID);
}

server::net::awaitable<void> getMessages(ToonStore& store, server::net::thread_pool& blocking, server::ResponseWriter& w) {
  // Read on the I/O thread unless an insert holds the lock (it may be writing the file): then wait
  // for the lock on the blocking pool.
  std::optional<std::vector<ContactMessage>> messages = store.tryAll();
  if (!messages) messages = co_await server::runOn(blocking, [&store] { return store.All(); });
  server::writeJSON(w, 200, APIResponse{true, "", server::RawJson{server::jsonArray(*messages)}});
}

server::net::awaitable<void> health(ToonStore& store, server::net::thread_pool& blocking, const std::string& running,
                                    server::ResponseWriter& w) {
  std::optional<std::size_t> count = store.tryCount();
  if (!count) count = co_await server::runOn(blocking, [&store] { return store.Count(); });
  const std::map<std::string, std::string> data = {
      {"version", ORVANE_VERSION},
      {"storage", "TOON"},
      {"messages", std::to_string(*count)},
      {"time", storage::rfc3339Now()},
  };
  server::writeJSON(w, 200, APIResponse{true, running, server::RawJson{server::jsonObject(data)}});
}

}  // namespace

server::Handler handleContact(ToonStore& store, server::net::thread_pool& blocking, lang::Texts texts,
                              ContactHooks hooks) {
  return [&store, &blocking, hooks = std::move(hooks), answers = ContactAnswers(texts)](server::Request& req,
                                                                                       server::ResponseWriter& w) {
    return contact(store, blocking, hooks, answers, req, w);
  };
}

server::Handler handleGetMessages(ToonStore& store, server::net::thread_pool& blocking) {
  return [&store, &blocking](server::Request&, server::ResponseWriter& w) { return getMessages(store, blocking, w); };
}

server::Handler handleHealth(ToonStore& store, server::net::thread_pool& blocking, lang::Texts texts) {
  return [&store, &blocking, running = std::string(texts[lang::Text::HealthRunning])](server::Request&,
                                                                                    server::ResponseWriter& w) {
    return health(store, blocking, running, w);
  };
}

}  // namespace orvane::messages
