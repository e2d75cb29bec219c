// Notification texts: header fields that cannot be broken out of, and a body any MTA accepts.
#include "notify/mail_text.hpp"

#include <array>

#include <fmt/format.h>

#include "text/base64.hpp"
#include "text/host_name.hpp"
#include "text/white_space.hpp"

namespace orvane::notify {

namespace {

// Turns a contact message, or a subject and body of the server's own, into the text of a mail, and
// a message also into one line for chat. Both kinds of mail end in composeText, which passes To
// and Subject through headerValue and the body through quotedPrintable. Reply-To is written as it
// stands, so composeMail hands it over only once isPlainAddress has accepted it. chatLine goes its
// own way and shortens each part with oneLine. No state is kept between calls.
constexpr std::size_t kLineLimit = 78;
// Base64 of 45 bytes is 60 characters: with "=?UTF-8?B?" and "?=" a word stays within 75.
constexpr std::size_t kWordBytes = 45;
// The longest line of an encoded body, counting the '=' of a soft break.
constexpr std::size_t kQuotedLine = 76;

bool isAtomCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The dot is not in this set, because isDotAtom has its own rules for where one may stand.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      // Reading i + 1 stays in range, as a text that ends in a dot was refused above.
      if (text[i + 1] == '.') return false;
    } else if (!isAtomCharacter(text[i])) {
      return false;
    }
  }
  return true;
}

bool isDomain(std::string_view text) { return !text::hostNameProblem(text); }

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Where a chunk of at most `limit` bytes from the start of text may end without splitting a UTF-8
// sequence (a continuation byte never starts the next chunk).
std::size_t chunkEnd(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[end] exists because the text is longer than limit. With a limit of 45 and a two-byte
  // character in bytes 44 and 45, text[45] is a continuation byte and the end moves back to 44.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The end reaches 0 only when bytes 1 to limit are all continuation bytes, which valid UTF-8
  // does not contain. Cutting at the limit then keeps the loop in headerValue moving forward.
  return end == 0 ? limit : end;
}

bool needsEncoding(std::string_view prefix, std::string_view value) {
  // The prefix counts towards the width: after the 9 characters of "Subject: " a value of 69
  // characters may stay plain, one of 70 is encoded.
  if (prefix.size() + value.size() > kLineLimit) return true;
  // Left plain, such a value could be taken for an encoded word by the mail reader and shown as
  // something else.
  if (value.find("=?") != std::string_view::npos) return true;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return true;
  }
  return false;
}

}  // namespace

bool isPlainAddress(std::string_view text) {
  if (text.size() > 254) return false;
  // Splitting at the last '@' leaves "a@" as the local part of a@@example.org, which isDotAtom
  // then refuses.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  return local.size() <= 64 && isDotAtom(local) && isDomain(text.substr(at + 1));
}

std::string headerValue(std::string_view prefix, std::string_view value) {
  std::string clean(value);
  // This comes before the choice to encode, so the encoded words hold no line break either. CR LF
  // becomes two blanks.
  for (char& c : clean) {
    if (isControl(static_cast<unsigned char>(c))) c = ' ';
  }
  if (!needsEncoding(prefix, clean)) return clean;

  std::string out;
  std::string_view rest = clean;
  while (!rest.empty()) {
    const std::size_t end = chunkEnd(rest, kWordBytes);
    // A line that starts with a blank continues the field before it. Readers drop the gap between
    // two encoded words, so the fold adds no blank to the decoded value.
    if (!out.empty()) out.append("\n ");
    out.append("=?UTF-8?B?").append(text::base64(rest.substr(0, end))).append("?=");
    rest.remove_prefix(end);
  }
  return out;
}

std::string quotedPrintable(std::string_view text) {
  std::string out;
  std::size_t lineLength = 0;
  auto put = [&](std::string_view piece) {
    // A piece is placed whole, so an escape such as =C3 is not torn apart by a break. Of 80
    // letters x, 75 go on the first line with the '=' and 5 on the next.
    if (lineLength + piece.size() > kQuotedLine - 1) {  // room for the soft break's '='
      out.append("=\n");
      lineLength = 0;
    }
    out.append(piece);
    lineLength += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair, which would otherwise give a second line end.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back('\n');
      lineLength = 0;
      continue;
    }
    // White space at the end of a line may be stripped on the way, so a blank there is written as
    // =20 and a tab as =09. The end of the text counts as a line end too.
    const bool lineEndsHere = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEndsHere);
    if (literal) {
      const char one[1] = {static_cast<char>(c)};
      put(std::string_view(one, 1));
    } else {
      put(fmt::format("={:02X}", c));
    }
  }
  return out;
}

std::string mailSubject(const messages::ContactMessage& message) {
  if (message.Subject.empty()) return fmt::format("[Orvane] Message #{}", message.ID);
  return fmt::format("[Orvane] Message #{}: {}", message.ID, message.Subject);
}

std::string plainText(const messages::ContactMessage& message) {
  return fmt::format("New message #{} from {} <{}>\nSent: {}\nSubject: {}\n\n{}\n", message.ID, message.Name,
                     message.Email, message.CreatedAt, message.Subject, message.Message);
}

namespace {

// The mail's header fields and its body; replyTo empty: none.
std::string composeText(std::string_view owner, std::string_view subject, std::string_view replyTo, std::string_view body) {
  std::string out;
  out.append("To: ").append(headerValue("To: ", owner)).append("\n");
  out.append("Subject: ").append(headerValue("Subject: ", subject)).append("\n");
  if (!replyTo.empty()) out.append("Reply-To: ").append(replyTo).append("\n");
  out.append(
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=UTF-8\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "Auto-Submitted: auto-generated\n"
      "\n");
  out.append(quotedPrintable(body));
  return out;
}

}  // namespace

std::string composeMail(std::string_view owner, const messages::ContactMessage& message) {
  const std::string_view sender = text::trim(message.Email);
  return composeText(owner, mailSubject(message), isPlainAddress(sender) ? sender : std::string_view(),
                     plainText(message));
}

std::string composeOwnMail(std::string_view owner, std::string_view subject, std::string_view body) {
  return composeText(owner, subject, {}, body);
}

namespace {

// The text with each run of control characters as one blank, at most maxChars characters (whole
// UTF-8 sequences), and an ellipsis when cut.
std::string oneLine(std::string_view text, std::size_t maxChars) {
  std::string out;
  std::size_t chars = 0;
  bool blank = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      // A run gives one blank, so CR LF becomes a single one, and a run before any other text
      // gives none.
      if (!blank && !out.empty()) out.push_back(' ');
      blank = true;
      continue;
    }
    blank = false;
    // Continuation bytes are not counted, so the cut falls between two characters and not inside
    // one.
    if ((c & 0xC0) != 0x80) {
      // The cut waits for the character after the last allowed one: with a limit of 200, a text of
      // exactly 200 characters gets no ellipsis.
      if (chars == maxChars) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out.append("\u2026");
        return out;
      }
      ++chars;
    }
    out.push_back(static_cast<char>(c));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string chatLine(const messages::ContactMessage& message) {
  std::string line = fmt::format("Message #{} from {} <{}>", message.ID, oneLine(message.Name, kChatTextChars),
                                 oneLine(message.Email, kChatTextChars));
  const std::string subject = oneLine(message.Subject, kChatTextChars);
  line.append(": ");
  // Without a subject the dash is left out as well, and the text follows the colon directly.
  if (!subject.empty()) line.append(subject).append(" - ");
  line.append(oneLine(message.Message, kChatTextChars));
  return line;
}

}  // namespace orvane::notify
