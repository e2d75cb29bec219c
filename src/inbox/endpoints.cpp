// The owner's inbox routes.
#include "inbox/endpoints.hpp"

#include <ctime>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "lang/texts.hpp"
#include "messages/text_checks.hpp"
#include "notify/contact_guard.hpp"
#include "server/blocking.hpp"
#include "server/json.hpp"
#include "base/log.hpp"
#include "text/decimal.hpp"
#include "tools/form_value.hpp"

// g++ 12 takes Asio's coroutine frames, allocated and freed by the frame's own operators, for a
// mismatched pair once a handler's coroutines are inlined into each other (a false warning).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::inbox {

namespace {

namespace json = boost::json;
using server::APIResponse;

// The inbox's answers in the server's language, made once with each handler.
struct Answers {
  // Failures are kept as whole responses, since they carry no data. Successes are kept as text
  // only, because handlers such as message() pair it with data of the request at hand.
  explicit Answers(const lang::Texts& t)
      : methodNotAllowed(fixed(t, lang::Text::MethodNotAllowed)),
        notFound(fixed(t, lang::Text::MessageNotFound)),
        badBody(fixed(t, lang::Text::InvalidRequestBody)),
        badQuery(fixed(t, lang::Text::InvalidParameter)),
        saveFailed(fixed(t, lang::Text::SaveFailed)),
        tokenMissing(fixed(t, lang::Text::OwnerTokenRequired)),
        tokenRefused(fixed(t, lang::Text::OwnerTokenInvalid)),
        tooManyAttempts(fixed(t, lang::Text::TooManyAttempts)),
        wrongOrigin(fixed(t, lang::Text::WrongOrigin)),
        sessionFailed(fixed(t, lang::Text::SessionFailed)),
        updated(t[lang::Text::MessageUpdated]),
        deleted(t[lang::Text::MessageDeleted]),
        signedIn(t[lang::Text::SessionStarted]),
        signedOut(t[lang::Text::SessionEnded]) {}

  // The response of a failure: success false, the text, and no data.
  static APIResponse fixed(const lang::Texts& t, lang::Text text) { return {false, std::string(t[text]), std::nullopt}; }

  APIResponse methodNotAllowed, notFound, badBody, badQuery, saveFailed, tokenMissing, tokenRefused, tooManyAttempts,
      wrongOrigin, sessionFailed;
  std::string updated, deleted, signedIn, signedOut;
};

constexpr std::string_view kMessagesPrefix = "/api/messages/";

// Extends the record's own JSON: the closing brace is taken off, the inbox's fields are added, and
// the brace is put back, so {"id":7} would become {"id":7,"read":true,"folder":...}. This relies
// on the record ending in its brace and having at least one field, since each addition starts with
// a comma.
void appendListed(std::string& out, const Listed& l) {
  server::appendJsonRecord(out, l.message);
  out.pop_back();
  out.append(l.read ? ",\"read\":true" : ",\"read\":false");
  out.append(",\"folder\":");
  server::appendJsonString(out, folderName(l.folder));
  // spam_reason appears only for spam, so a reader of this JSON must treat the field as optional.
  // The CSV export has the column in every row.
  if (l.folder == Folder::Spam) {
    out.append(",\"spam_reason\":");
    server::appendJsonString(out, l.spamReason);
  }
  out.push_back('}');
}

// The index into n is the value of the Folder, so the enumerators must run from 0 to kFolders - 1
// without a gap.
void appendFolderCounts(std::string& out, const std::array<std::size_t, kFolders>& n) {
  out.push_back('{');
  for (std::size_t i = 0; i < kFolders; ++i) {
    if (i > 0) out.push_back(',');
    server::appendJsonString(out, folderName(static_cast<Folder>(i)));
    out.push_back(':');
    out.append(std::to_string(n[i]));
  }
  out.push_back('}');
}

std::string pageJson(const Page& page) {
  std::string out = "{\"messages\":";
  out.append(listedJson(page.messages));
  out.append(",\"next\":");
  // The number goes back as "before" to ask for the following page; null says there is none.
  out.append(page.next ? std::to_string(*page.next) : "null");
  out.append(",\"counts\":");
  appendFolderCounts(out, page.counts.total);
  out.append(",\"unread\":");
  appendFolderCounts(out, page.counts.unread);
  out.push_back('}');
  return out;
}

// A visitor's text that a spreadsheet would take for a formula (=, +, -, @, a tab or a carriage
// return first: "=HYPERLINK(...)") is written with an apostrophe before it, which spreadsheets show
// as text and do not evaluate.
void appendCsvField(std::string& out, std::string_view field) {
  // Either condition leads to quotes, but only a formula gets the apostrophe: =1+1 is written
  // "'=1+1", and say "hi" is written "say ""hi""". An empty field stays empty, and a text like -5
  // counts as a formula too.
  const bool formula = !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
  if (!formula && field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  if (formula) out.push_back('\'');
  for (char c : field) {
    // Inside quotes a quote is written twice, which is how CSV tells it from the closing one.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// An empty value counts as absent, so "?folder=" alone still gets the whole list. listQuery()
// treats empty values the same way.
bool isListing(std::string_view rawQuery) {
  for (const char* name : {"folder", "q", "limit", "before"}) {
    if (!tools::formValue(rawQuery, name).empty()) return true;
  }
  return false;
}

// Answers 405 with the methods that the route does take. It only writes the answer; the calling
// coroutine must return afterwards.
void refuseMethod(server::ResponseWriter& w, const Answers& a, std::string_view allowed) {
  w.header().set("Allow", allowed);
  server::writeJSON(w, 405, a.methodNotAllowed);
}

bool readsOnly(const std::string& method) { return method == "GET" || method == "HEAD"; }

// The query of a folder listing; nothing when a value is not one the listing takes.
std::optional<ListQuery> listQuery(std::string_view rawQuery) {
  // Parameters that are absent or empty leave the defaults of ListQuery standing. One bad value
  // refuses the whole query; nothing is quietly replaced by a default.
  ListQuery query;
  if (const std::string folder = tools::formValue(rawQuery, "folder"); !folder.empty()) {
    const auto parsed = parseFolder(folder);
    if (!parsed) return std::nullopt;
    query.folder = *parsed;
  }
  query.q = tools::formValue(rawQuery, "q");
  if (const std::string limit = tools::formValue(rawQuery, "limit"); !limit.empty()) {
    const auto n = text::parseWhole<std::size_t>(limit);
    // Zero and sizes over kLargestPage are refused rather than cut down, so the caller never takes
    // a shorter page for the one it asked for.
    if (!n || *n == 0 || *n > kLargestPage) return std::nullopt;
    query.limit = *n;
  }
  if (const std::string before = tools::formValue(rawQuery, "before"); !before.empty()) {
    const auto id = text::parseWhole<std::int64_t>(before);
    if (!id) return std::nullopt;
    query.before = *id;
  }
  return query;
}

// The change a PATCH body asks for: an object with "read" (true or false) and/or "folder".
std::optional<Change> parseChange(std::string_view body) {
  json::error_code ec;
  // With an error code given, malformed JSON is reported through ec rather than thrown, and the
  // caller answers 400.
  const json::value value = json::parse(body, ec);
  // An empty object is refused as well: it asks for no change.
  if (ec || !value.is_object() || value.as_object().empty()) return std::nullopt;
  Change change;
  for (const auto& [key, v] : value.as_object()) {
    if (key == "read" && v.is_bool()) {
      change.read = v.as_bool();
    } else if (key == "folder" && v.is_string()) {
      const auto folder = parseFolder(std::string_view(v.as_string()));
      if (!folder) return std::nullopt;
      change.folder = *folder;
    } else {
      // An unknown key or a value of the wrong type refuses the whole body: {"read":true,"x":1}
      // and {"read":1} both change nothing. A misspelt key thus gets a 400, not a success that did
      // nothing.
      return std::nullopt;
    }
  }
  return change;
}

// Call it only when the outcome is not Done, since everything but NotFound is answered as a failed
// save. The store's error goes to the log alone; the client gets the fixed text.
void answerFailure(server::ResponseWriter& w, const Answers& a, const Changed& changed) {
  if (changed.outcome == Outcome::NotFound) {
    server::writeJSON(w, 404, a.notFound);
  } else {
    base::logf("TOON store error: {}", changed.error);
    server::writeJSON(w, 500, a.saveFailed);
  }
}

// A coroutine that takes its arguments by reference: the inbox, the pool, the answers, the request
// and the writer must all live until it finishes, across each co_await.
server::net::awaitable<void> messages(Inbox& inbox, server::net::thread_pool& blocking, const server::Handler& plain,
                                      const Answers& a, server::Request& req, server::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  // Comes before the method check because the plain handler decides for itself which methods it
  // takes. The 405 below concerns folder listings only.
  if (!isListing(req.rawQuery)) {
    co_await plain(req, w);
    co_return;
  }
  if (!readsOnly(req.method)) {
    refuseMethod(w, a, "GET, HEAD");
    co_return;
  }
  const auto query = listQuery(req.rawQuery);
  if (!query) {
    server::writeJSON(w, 400, a.badQuery);
    co_return;
  }
  // The work runs on a pool thread so that the store does not hold up the network threads. The
  // query is copied into the closure; the inbox is shared by reference with the other handlers.
  auto list = [&inbox, q = *query] {
    // Expiry comes before the listing, so the page and its counts are taken from what is left. Its
    // result is dropped: the listing is answered whatever it returns.
    if (q.folder == Folder::Spam) (void)inbox.expireSpam(std::time(nullptr));
    return pageJson(inbox.list(q));
  };
  std::string data = co_await server::runOn(blocking, std::move(list));
  server::writeJSON(w, 200, APIResponse{true, "", server::RawJson{std::move(data)}});
}

// Reached through message(), which has already set the JSON content type. All checks come before
// the pool is given work, so a bad request costs no read of the inbox.
server::net::awaitable<void> exportMessages(Inbox& inbox, server::net::thread_pool& blocking, const Answers& a,
                                            server::Request& req,
                                            server::ResponseWriter& w) {
  if (!readsOnly(req.method)) {
    refuseMethod(w, a, "GET, HEAD");
    co_return;
  }
  std::string format = tools::formValue(req.rawQuery, "format");
  if (format.empty()) format = "csv";
  // Left empty, the folder means every folder, and the file is then named "all".
  std::optional<Folder> folder;
  if (const std::string name = tools::formValue(req.rawQuery, "folder"); !name.empty()) {
    folder = parseFolder(name);
    if (!folder) {
      server::writeJSON(w, 400, a.badQuery);
      co_return;
    }
  }
  // Only these two words get through, so format can go into the file name below as it stands.
  if (format != "csv" && format != "json") {
    server::writeJSON(w, 400, a.badQuery);
    co_return;
  }
  const bool csv = format == "csv";
  // The whole export is built in memory on the pool thread before the first byte is sent, so its
  // size grows with the inbox.
  auto make = [&inbox, folder, csv] {
    const auto all = inbox.exported(folder);
    return csv ? exportCsv(all) : listedJson(all);
  };
  std::string body = co_await server::runOn(blocking, std::move(make));
  // For example messages-all.csv. A named folder goes in as folderName gives it, not as the query
  // spelt it.
  const std::string name = fmt::format("messages-{}.{}", folder ? folderName(*folder) : "all", format);
  w.header().set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  w.header().set("Cache-Control", "no-store");
  // CSV goes out as the bare file and replaces the JSON content type set by message(). The JSON
  // export keeps that type and comes inside the usual response, as its data.
  if (csv) {
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    w.writeHeader(200);
    w.write(body);
    co_return;
  }
  server::writeJSON(w, 200, APIResponse{true, "", server::RawJson{std::move(body)}});
}

server::net::awaitable<void> message(Inbox& inbox, server::net::thread_pool& blocking, const LeftSpam& leftSpam,
                                     const Answers& a, server::Request& req, server::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  // The path must begin with kMessagesPrefix, which the routing has to ensure: substr throws when
  // the path is shorter than that. "/api/messages/42" leaves "42".
  const std::string_view rest = std::string_view(req.path).substr(kMessagesPrefix.size());
  // Tested before the number is parsed, since "export" would otherwise be answered as an unknown
  // message.
  if (rest == "export") {
    co_await exportMessages(inbox, blocking, a, req, w);
    co_return;
  }
  const auto id = text::parseWhole<std::int64_t>(rest);
  // What is not wholly a number, such as "12x" or nothing at all, names no message, so it gets the
  // same 404 as an unknown ID, whatever the method.
  if (!id) {
    server::writeJSON(w, 404, a.notFound);
    co_return;
  }
  const std::int64_t which = *id;
  if (readsOnly(req.method)) {
    auto find = [&inbox, which] { return inbox.find(which); };
    auto found = co_await server::runOn(blocking, std::move(find));
    if (!found) {
      server::writeJSON(w, 404, a.notFound);
      co_return;
    }
    std::string data;
    appendListed(data, *found);
    server::writeJSON(w, 200, APIResponse{true, "", server::RawJson{std::move(data)}});
    co_return;
  }
  if (req.method == "DELETE") {
    auto remove = [&inbox, which] { return inbox.remove(which); };
    Changed deleted = co_await server::runOn(blocking, std::move(remove));
    if (deleted.outcome != Outcome::Done) {
      answerFailure(w, a, deleted);
      co_return;
    }
    base::logf("\U0001F5D1\uFE0F [TOON] Message #{} deleted by the owner", which);
    // Doubled braces are fmt's way to write one: message 42 gives {"id":42}.
    server::writeJSON(w, 200, APIResponse{true, a.deleted, server::RawJson{fmt::format("{{\"id\":{}}}", which)}});
    co_return;
  }
  // GET, HEAD and DELETE have returned by now, so only PATCH goes on. A new method needs its
  // branch above this line and its name in the Allow list.
  if (req.method != "PATCH") {
    refuseMethod(w, a, "GET, HEAD, PATCH, DELETE");
    co_return;
  }
  const auto change = parseChange(req.body);
  if (!change) {
    server::writeJSON(w, 400, a.badBody);
    co_return;
  }
  auto apply = [&inbox, which, c = *change] { return inbox.apply(which, c); };
  Changed changed = co_await server::runOn(blocking, std::move(apply));
  if (changed.outcome != Outcome::Done) {
    answerFailure(w, a, changed);
    co_return;
  }
  // Reached only after the store has reported Done, so the owner is not told of a move that
  // failed. leftSpam may be an empty function; calling one would throw, hence the test.
  if (changed.leftSpam) {
    base::logf("\U0001F4E9 [TOON] Message #{} moved out of spam by the owner", which);
    if (leftSpam) leftSpam(changed.message.message);
  }
  // The answer shows the message as the store returned it after the change, so a client can
  // replace its copy without asking again.
  std::string data;
  appendListed(data, changed.message);
  server::writeJSON(w, 200, APIResponse{true, a.updated, server::RawJson{std::move(data)}});
}

// POST goes through its checks in a fixed order: origin, blocked client, token present, token
// right. Each refusal returns at once, and a session is begun only past the last. DELETE has its
// own branch and asks for no token.
server::net::awaitable<void> session(const notify::OwnerToken& token, notify::FailedAttempts& failures,
                                     OwnerSessions& sessions, server::net::thread_pool& blocking, const Answers& a,
                                     server::Request& req,
                                     server::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  if (req.method == "DELETE") {
    // Only an Origin that is present is compared. Clients other than browsers often send none and
    // may still sign out.
    if (req.headers.has("Origin") && !sameOrigin(req)) {
      server::writeJSON(w, 403, a.wrongOrigin);
      co_return;
    }
    // Signing out without a cookie also succeeds and clears it, so repeating the request does no
    // harm. The value is copied into the closure, which runs on another thread.
    if (const auto cookie = cookieValue(req.headers, kSessionCookie)) {
      auto end = [&sessions, value = std::string(*cookie)] { sessions.end(value); };
      co_await server::runOn(blocking, std::move(end));
    }
    w.header().add("Set-Cookie", OwnerSessions::clearCookie(req.secure));
    server::writeJSON(w, 200, APIResponse{true, a.signedOut, std::nullopt});
    co_return;
  }
  if (req.method != "POST") {
    refuseMethod(w, a, "POST, DELETE");
    co_return;
  }
  // Stands before the count of failures, so a request sent from another site's page adds nothing
  // to the visitor's failed attempts.
  if (req.headers.has("Origin") && !sameOrigin(req)) {
    server::writeJSON(w, 403, a.wrongOrigin);
    co_return;
  }
  const std::string client = req.visitor();
  const auto now = notify::FailedAttempts::Clock::now();
  // Asked before the token is compared: while a client is blocked, even the right token gets 429.
  // The same now serves for recordFailure below, so both see one moment.
  if (const auto wait = failures.blockedFor(client, now)) {
    server::writeJSON(w, 429, a.tooManyAttempts);
    w.header().set("Retry-After", std::to_string(wait->count()));
    co_return;
  }
  std::optional<std::string> presented;
  // The Bearer field wins; the body is read only without it. A body that is not JSON, or has no
  // string under "token", leaves presented empty and ends as a missing token, not as a bad body.
  if (const auto bearer = notify::bearerCredential(req.headers)) {
    presented = std::string(*bearer);
  } else {
    json::error_code ec;
    const json::value value = json::parse(req.body, ec);
    if (!ec && value.is_object()) {
      if (const auto* t = value.as_object().if_contains("token"); t != nullptr && t->is_string()) {
        presented = std::string(t->as_string());
      }
    }
  }
  // Nothing was offered for comparison, so no failure is recorded. Only a wrong token counts
  // towards the block.
  if (!presented || presented->empty()) {
    server::writeJSON(w, 401, a.tokenMissing);
    co_return;
  }
  if (!token.matches(*presented)) {
    failures.recordFailure(client, now);
    server::writeJSON(w, 401, a.tokenRefused);
    co_return;
  }
  auto begin = [&sessions] { return sessions.begin(std::time(nullptr)); };
  auto begun = co_await server::runOn(blocking, std::move(begin));
  // Beginning a session can fail. The cookie is set only past this point, so the browser never
  // gets one for a session that was not begun.
  if (!begun) {
    base::logf("\u26A0\uFE0F  Owner sessions: {}", begun.error());
    server::writeJSON(w, 500, a.sessionFailed);
    co_return;
  }
  // The session's value travels in the cookie alone; the JSON answer carries just the text.
  w.header().add("Set-Cookie", OwnerSessions::setCookie(*begun, req.secure));
  server::writeJSON(w, 200, APIResponse{true, a.signedIn, std::nullopt});
}

}  // namespace

// No messages give "[]". Used for a page's messages and for the JSON export, so a change to
// appendListed shows in both.
std::string listedJson(const std::vector<Listed>& all) {
  std::string out = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendListed(out, all[i]);
  }
  out.push_back(']');
  return out;
}

std::string exportCsv(const std::vector<Listed>& all) {
  // The names must stay in the order in which the loop writes the values: the ID, five text
  // fields, read, folder, spam_reason.
  std::string out = "id,name,email,subject,message,created_at,read,folder,spam_reason\r\n";
  for (const Listed& l : all) {
    const auto& m = l.message;
    out.append(std::to_string(m.ID));
    // Views of the record's own strings, so nothing is copied. The visitor's texts go through
    // appendCsvField, which quotes them where needed.
    for (std::string_view field : {std::string_view(m.Name), std::string_view(m.Email), std::string_view(m.Subject),
                                   std::string_view(m.Message), std::string_view(m.CreatedAt)}) {
      out.push_back(',');
      appendCsvField(out, field);
    }
    // Brings the commas on both sides with it: the one after created_at and the one before the
    // folder. The folder's name is written unquoted, so it must not hold a comma, a quote or a
    // line break.
    out.append(l.read ? ",true," : ",false,");
    out.append(folderName(l.folder));
    out.push_back(',');
    appendCsvField(out, l.spamReason);
    out.append("\r\n");
  }
  return out;
}

// The handler owns the answers and plain but only refers to the inbox and the pool, which must
// outlive it. The coroutine in turn refers to what the handler owns, so the handler must not be
// destroyed while a request is being answered.
server::Handler handleMessages(Inbox& inbox, server::net::thread_pool& blocking, lang::Texts texts,
                               server::Handler plain) {
  return [&inbox, &blocking, plain = std::move(plain), a = Answers(texts)](server::Request& req, server::ResponseWriter& w) {
    return messages(inbox, blocking, plain, a, req, w);
  };
}

// leftSpam may be empty when nobody is to be told. The lifetimes are as for handleMessages: the
// inbox and the pool must outlive the handler, and the handler each answer under way.
server::Handler handleMessage(Inbox& inbox, server::net::thread_pool& blocking, lang::Texts texts, LeftSpam leftSpam) {
  return [&inbox, &blocking, leftSpam = std::move(leftSpam), a = Answers(texts)](server::Request& req,
                                                                                server::ResponseWriter& w) {
    return message(inbox, blocking, leftSpam, a, req, w);
  };
}

// All four are held by reference and shared by every request. failures must be the same object
// that the owner's other routes use if wrong tokens are to add up across them.
server::Handler handleSession(const notify::OwnerToken& token, notify::FailedAttempts& failures,
                              OwnerSessions& sessions, server::net::thread_pool& blocking, lang::Texts texts) {
  return [&token, &failures, &sessions, &blocking, a = Answers(texts)](server::Request& req, server::ResponseWriter& w) {
    return session(token, failures, sessions, blocking, a, req, w);
  };
}

server::Handler handleFormToken(const SpamChecks& checks) {
  // This lambda is itself a coroutine, so checks is reached through the lambda object, which must
  // stay alive until the answer is written.
  return [&checks](server::Request&, server::ResponseWriter& w) -> server::net::awaitable<void> {
    w.header().set("Content-Type", "application/json");
    // Each stamp carries its time of issue, so a stored answer would hand out an old one.
    w.header().set("Cache-Control", "no-store");
    std::string data = "{\"token\":";
    server::appendJsonString(data, checks.issueToken(std::time(nullptr)));
    data.push_back('}');
    server::writeJSON(w, 200, APIResponse{true, "", server::RawJson{std::move(data)}});
    co_return;
  };
}

server::Handler handleFormTokenOff() {
  return [](server::Request&, server::ResponseWriter& w) -> server::net::awaitable<void> {
    w.header().set("Content-Type", "application/json");
    // The same shape as handleFormToken gives, with null for the token, so a form can read both
    // answers with the same code.
    server::writeJSON(w, 200, APIResponse{true, "", server::RawJson{"{\"token\":null}"}});
    co_return;
  };
}

// The returned check refers to sessions, which must outlive it. Unlike session(), it leaves a
// request without an Origin field to sameOrigin to judge.
notify::SessionCheck sessionCheck(const OwnerSessions& sessions) {
  return [&sessions](const server::Request& req) {
    const auto cookie = cookieValue(req.headers, kSessionCookie);
    // A missing cookie and one that is no longer valid give the same verdict. This comes before
    // the origin test, so WrongOrigin is said only of a request that holds a valid session.
    if (!cookie || !sessions.valid(*cookie, std::time(nullptr))) return notify::SessionVerdict::None;
    // Reading needs no origin check, as it changes nothing. For other methods the cookie alone is
    // not enough, since a browser may attach it to a request that another site's page started.
    if (!readsOnly(req.method) && !sameOrigin(req)) return notify::SessionVerdict::WrongOrigin;
    return notify::SessionVerdict::Valid;
  };
}

}  // namespace orvane::inbox
