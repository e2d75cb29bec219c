// The owner's inbox routes: folders, a message's state, delete, export, the session cookie, and the
// contact form's time stamp. Their answers' messages are in the language of texts. They exist only with the owner's token set (the form's stamp only with
// ORVANE_CONTACT_FORM_TOKEN=on).
#pragma once

#include <functional>

#include "inbox/inbox.hpp"
#include "lang/texts.hpp"
#include "inbox/sessions.hpp"
#include "inbox/spam_checks.hpp"
#include "notify/owner_gate.hpp"
#include "server/http.hpp"

namespace orvane::inbox {

// Told of a message the owner moved out of spam: the owner hears of it now, once.
using LeftSpam = std::function<void(const messages::ContactMessage&)>;

// /api/messages with the inbox on: with folder, q, limit or before in the query, a page of a folder
// (GET or HEAD; 405 for another method); without them the whole list as before, for any method.
// plain is the handler of the list as before.
[[nodiscard]] server::Handler handleMessages(Inbox& inbox, server::net::thread_pool& blocking, lang::Texts texts,
                                             server::Handler plain);
// /api/messages/ID (GET, PATCH, DELETE) and /api/messages/export.
[[nodiscard]] server::Handler handleMessage(Inbox& inbox, server::net::thread_pool& blocking, lang::Texts texts,
                                            LeftSpam leftSpam);
// /api/owner/session: POST trades the token (JSON {"token":...} or the Bearer field) for the cookie,
// DELETE ends the session. Failed tokens count with the owner's other routes.
[[nodiscard]] server::Handler handleSession(const notify::OwnerToken& token, notify::FailedAttempts& failures,
                                            OwnerSessions& sessions, server::net::thread_pool& blocking,
                                            lang::Texts texts);
// GET /api/contact/token: a new signed time stamp for the form.
[[nodiscard]] server::Handler handleFormToken(const SpamChecks& checks);
// The same path with the form's stamps off: {"token":null}, no stamp asked for, so that the demo
// form may ask every server (its question neither a page view of a missing file nor an error).
[[nodiscard]] server::Handler handleFormTokenOff();
// The owner gate's look at the session cookie.
[[nodiscard]] notify::SessionCheck sessionCheck(const OwnerSessions& sessions);

// Texts of an export: RFC 4180 CSV (header row, CR LF line ends) or the JSON array.
[[nodiscard]] std::string exportCsv(const std::vector<Listed>& messages);
[[nodiscard]] std::string listedJson(const std::vector<Listed>& messages);

}  // namespace orvane::inbox
