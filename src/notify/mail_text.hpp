// The text of a notification: the mail handed to sendmail and the plain-text webhook body.
#pragma once

#include <string>
#include <string_view>

#include "messages/message.hpp"

namespace orvane::notify {

// Whether the text is a bare address "local@domain": a dot-atom of the usual address characters,
// a domain of letter-digit-hyphen labels, nothing else (no name, no quotes, no comments, no blank).
[[nodiscard]] bool isPlainAddress(std::string_view text);

// The header field's value with every control character (CR and LF included) turned into a blank,
// and the whole value as RFC 2047 encoded words (UTF-8, base64), folded, when it holds anything but
// printable ASCII, holds "=?", or would make the line longer than 78 characters. The result can
// never start a second header field. `prefix` is the ASCII text that precedes the value on the line
// ("Subject: ...") and is never encoded.
[[nodiscard]] std::string headerValue(std::string_view prefix, std::string_view value);

// Text as quoted-printable (RFC 2045), lines ending in LF; CR LF and lone CR count as line ends.
[[nodiscard]] std::string quotedPrintable(std::string_view text);

// The subject line's text: "[Orvane] Message #ID: SUBJECT", or "[Orvane] Message #ID" without one.
[[nodiscard]] std::string mailSubject(const messages::ContactMessage& message);

// The readable text of a message: who sent it, when, the subject and the message itself.
[[nodiscard]] std::string plainText(const messages::ContactMessage& message);

// One line for chat services that show a webhook's "text" member: who, the subject and the start of
// the text ("Message #12 from Ana <ana@example.org>: Hello - I would like to ..."), every control
// character a blank, the text cut after kChatTextChars characters with an ellipsis.
inline constexpr std::size_t kChatTextChars = 200;
[[nodiscard]] std::string chatLine(const messages::ContactMessage& message);

// The whole mail for `sendmail -t -i`: To the owner, the subject above, Reply-To the sender only when
// the sender's address is plain, a UTF-8 text body in quoted-printable; lines end in LF.
[[nodiscard]] std::string composeMail(std::string_view owner, const messages::ContactMessage& message);

// A mail of the server's own (the weekly statistics) for `sendmail -t -i`: To the owner, the
// subject, a UTF-8 text body in quoted-printable; lines end in LF.
[[nodiscard]] std::string composeOwnMail(std::string_view owner, std::string_view subject, std::string_view body);

}  // namespace orvane::notify
