// The contact, message-list and health endpoints.
#include "messages/endpoints.hpp"

#include <cstdint>
#include <map>
#include <memory>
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
        storeFull{false, std::string(texts[lang::Text::MessagesFull]), std::nullopt},
        stored(texts[lang::Text::MessageSent]) {}

  APIResponse methodNotAllowed;
  APIResponse invalidBody;
  APIResponse requiredMissing;
  APIResponse controlCharacter;
  APIResponse saveFailed;
  APIResponse tooMany;
  APIResponse storeFull;
  std::string stored;
};

// A list answer whose text reaches this size is sent in pieces of about this size, each made under
// the store's shared lock and written before the next is made: the answer is never held whole.
constexpr std::size_t kListPiece = std::size_t{256} << 10;

// Hands message to the store's writer and resumes, on the caller's executor, once its row is on
// disk (or its write failed). Like runOn, it takes no part in cancellation.
template <class Token>
auto asyncInsert(ToonStore& store, ContactMessage message, Token&& token) {
  auto initiate = [&store](auto handler, ContactMessage submitted) {
    using Handler = decltype(handler);
    struct Waiting {
      Handler handler;
      decltype(server::net::make_work_guard(server::net::get_associated_executor(handler))) resumeOn;
    };
    auto resumeOn = server::net::make_work_guard(server::net::get_associated_executor(handler));
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler), std::move(resumeOn)});
    store.submit(std::move(submitted), [waiting](InsertResult result) {
      auto executor = waiting->resumeOn.get_executor();
      server::net::post(executor, [waiting, result = std::move(result)]() mutable {
        std::move(waiting->handler)(std::move(result));
        waiting->resumeOn.reset();
      });
    });
  };
  return server::net::async_initiate<Token, void(InsertResult)>(std::move(initiate), token, std::move(message));
}

void answerStored(server::ResponseWriter& w, const ContactAnswers& answers, std::int64_t id) {
  const std::map<std::string, std::int64_t> data = {{"id", id}};
  server::writeJSON(w, 200, APIResponse{true, answers.stored, server::RawJson{server::jsonObject(data)}});
}

// A caught message: kept apart when the owner keeps spam, otherwise stored nowhere; either way
// answered like a stored one.
server::net::awaitable<void> answerSpam(ToonStore& store, server::net::thread_pool& blocking, const ContactHooks& hooks,
                                        const ContactAnswers& answers, ContactMessage message, std::string reason,
                                        server::ResponseWriter& w) {
  const std::string name = escapeControlsForLog(message.Name);
  const std::string email = escapeControlsForLog(message.Email);
  if (hooks.keepSpam) {
    auto keep = [&hooks, &message, &reason] { return hooks.keepSpam(std::move(message), reason); };
    base::Outcome<std::int64_t> kept = co_await server::runOn(blocking, std::move(keep));
    if (!kept) {
      base::logf("TOON store error: {}", kept.error());
      server::writeJSON(w, 500, answers.saveFailed);
      co_return;
    }
    base::logf("\U0001F36F [TOON] Spam ({}) kept apart: message from {} <{}> [ID:{}]", reason, name, email, *kept);
    answerStored(w, answers, *kept);
    co_return;
  }
  // The ID the next real message would get: to the sender this looks like any stored message.
  const std::int64_t id = co_await server::runOn(blocking, [&store] { return store.nextID(); });
  if (reason == "honeypot") {
    base::logf("\U0001F36F [TOON] Honeypot {:?} filled: message from {} <{}> neither stored nor sent", hooks.honeypot,
                 name, email);
  } else {
    base::logf("\U0001F36F [TOON] Spam ({}): message from {} <{}> neither stored nor sent", reason, name, email);
  }
  answerStored(w, answers, id);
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
  std::optional<std::string> spam;
  if (!hooks.honeypot.empty() && bodyFillsMember(req.body, hooks.honeypot)) {
    spam = "honeypot";
  } else if (hooks.spamReason) {
    spam = hooks.spamReason(req, *decoded);
  }
  if (spam) {
    if (hooks.caught) hooks.caught(*spam);
    co_await answerSpam(store, blocking, hooks, answers, std::move(*decoded), std::move(*spam), w);
    co_return;
  }
  if (hooks.duplicateOf) {
    if (const auto first = hooks.duplicateOf(req, *decoded)) {
      if (hooks.caught) hooks.caught("duplicate");
      base::logf("\U0001F36F [TOON] Same text as message #{} from {} <{}>: neither stored nor sent again", *first,
                   escapeControlsForLog(decoded->Name), escapeControlsForLog(decoded->Email));
      answerStored(w, answers, *first);
      co_return;
    }
  }

  ContactMessage message = std::move(*decoded);
  InsertResult inserted = co_await asyncInsert(store, std::move(message), server::net::use_awaitable);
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
      if (hooks.storedFrom) hooks.storedFrom(req, inserted.message);
      server::writeJSON(w, 500, answers.saveFailed);
      co_return;
    case InsertStatus::IDsExhausted:
      base::logf("TOON store error: {}", inserted.error);
      server::writeJSON(w, 500, answers.saveFailed);
      co_return;
    case InsertStatus::FileFull:
      // The store logged it once, when the refusals began.
      server::writeJSON(w, 507, answers.storeFull);
      co_return;
  }

  // Escaped so that one message can never write more than one log line.
  base::logf("\U0001F4E9 [TOON] Pesan baru dari {} <{}> [ID:{}]", escapeControlsForLog(inserted.message.Name),
               escapeControlsForLog(inserted.message.Email), inserted.message.ID);
  if (hooks.stored) hooks.stored(inserted.message);
  if (hooks.storedFrom) hooks.storedFrom(req, inserted.message);
  answerStored(w, answers, inserted.message.ID);
}

// The list's next piece from the place end down (ToonStore::visitNewestFirst); gives the place below it.
server::net::awaitable<std::size_t> readPiece(ToonStore& store, server::net::thread_pool& blocking, std::size_t end,
                                              const ToonStore::Visit& fill) {
  std::optional<std::size_t> below = store.visitNewestFirst(end, fill, false);
  if (!below) {
    auto waiting = [&store, &fill, end] { return *store.visitNewestFirst(end, fill, true); };
    below = co_await server::runOn(blocking, std::move(waiting));
  }
  co_return *below;
}

server::net::awaitable<void> getMessages(ToonStore& store, server::net::thread_pool& blocking, server::ResponseWriter& w) {
  // Each piece is read on the I/O thread unless an insert holds the lock (it may be writing the
  // file): then it waits for the lock on the blocking pool.
  std::string piece = "[";
  bool firstOfAll = true;
  const ToonStore::Visit fill = [&piece, &firstOfAll](const ContactMessage& message) {
    if (!firstOfAll) piece.push_back(',');
    firstOfAll = false;
    server::appendJsonRecord(piece, message);
    return piece.size() < kListPiece;
  };
  std::size_t next = co_await readPiece(store, blocking, SIZE_MAX, fill);
  if (next == 0) {
    // The whole list in one piece: answered as every envelope is.
    piece.push_back(']');
    server::writeJSON(w, 200, APIResponse{true, "", server::RawJson{std::move(piece)}});
    co_return;
  }
  // The same bytes as the envelope, in pieces (chunked, or to the close for HTTP/1.0).
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  piece.insert(0, "{\"success\":true,\"data\":");
  for (;;) {
    if (next == 0) piece.append("]}\n");
    if (server::error_code ec = co_await w.stream(piece); ec) co_return;
    if (next == 0) co_return;
    piece.clear();
    next = co_await readPiece(store, blocking, next, fill);
  }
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
