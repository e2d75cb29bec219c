// Notification mail: header fields nothing can break out of, encoded words, quoted-printable.
#include "notify/mail_text.hpp"

#include <gtest/gtest.h>

namespace {

using orvane::notify::composeMail;
using orvane::notify::headerValue;
using orvane::notify::isPlainAddress;
using orvane::notify::quotedPrintable;
using orvane::messages::ContactMessage;

// The header block (up to the blank line) as its lines, with folded lines joined to their field.
std::vector<std::string> headerFields(std::string_view mail) {
  std::vector<std::string> fields;
  // A mail without a blank line is taken whole, as find then gives npos and substr stops at the
  // end.
  const std::string_view head = mail.substr(0, mail.find("\n\n"));
  std::size_t start = 0;
  // On the last line end is head.size(), so start becomes one more than that and the loop stops.
  while (start <= head.size()) {
    const std::size_t end = std::min(head.find('\n', start), head.size());
    const std::string_view line = head.substr(start, end - start);
    // Mail readers unfold a line that starts with a blank or a tab into the field above. Joining
    // them the same way leaves one entry for each field a reader would see.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().append(line);
    } else {
      fields.emplace_back(line);
    }
    start = end + 1;
  }
  return fields;
}

TEST(PlainAddress, AcceptsOnlyBareAddresses) {
  for (const char* good : {"a@example.org", "first.last+tag@sub.example.co.id", "x@localhost", "o'brien@example.org"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(isPlainAddress(good));
  }
  // The entries with a line break matter for composeMail, which writes an accepted address into
  // Reply-To without encoding it.
  for (const char* bad : {"", "a", "@example.org", "a@", "a@@example.org", "Name <a@example.org>", "a b@example.org",
                          "a@example.org\r\nBcc: x@evil.example", "a@example.org,b@example.org", ".a@example.org",
                          "a..b@example.org", "a@-example.org", "a@example..org", "\"a\"@example.org",
                          "a@exa_mple.org", "ü@example.org", "a@example.org\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isPlainAddress(bad));
  }
}

TEST(HeaderValue, LeavesShortAsciiAndEncodesTheRest) {
  const struct {
    const char* value;
    const char* out;
  } cases[] = {
      {"Hello there", "Hello there"},
      {"line\r\nBcc: x@evil.example", "line  Bcc: x@evil.example"},  // one line: no field of its own
      {"Halo dunia \xE2\x9C\x93", "=?UTF-8?B?SGFsbyBkdW5pYSDinJM=?="},
      {"=?UTF-8?B?x?=", "=?UTF-8?B?PT9VVEYtOD9CP3g/PQ==?="},
      {"tab\there", "tab here"},
      {"line\r\n\xC3\xA9", "=?UTF-8?B?bGluZSAgw6k=?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The last row fixes the order of steps: CR LF first becomes two blanks, and then the é causes
    // the whole value to be encoded. The row with "=?" is short printable ASCII and is encoded for
    // that mark alone.
    EXPECT_EQ(headerValue("Subject: ", c.value), c.out);
  }
}

TEST(HeaderValue, FoldsLongValuesWithoutSplittingCharacters) {
  std::string value;
  // The value has 80 bytes. A word could take 45, but that would split the 23rd character, so the
  // first word takes 44 bytes and the second the other 36.
  for (int i = 0; i < 40; ++i) value += "\xC3\xA9";  // é, two bytes each
  const std::string out = headerValue("Subject: ", value);
  std::size_t start = 0;
  int words = 0;
  while (start < out.size()) {
    std::size_t end = out.find("\n ", start);
    // No fold follows the last word, so it runs to the end of the value.
    if (end == std::string::npos) end = out.size();
    const std::string word = out.substr(start, end - start);
    // The first word has 44 bytes, which make 60 characters of base64, and 12 more for the marks
    // around them: 72.
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    ++words;
    // Steps over the newline and the blank of the fold. After the last word this lies past the end
    // and stops the loop.
    start = end + 2;
  }
  EXPECT_EQ(words, 2);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST(QuotedPrintable, EncodesWhatMustBeAndBreaksLongLines) {
  const struct {
    std::string text;
    std::string out;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"a=b", "a=3Db"},
      {"trailing \nx\t", "trailing=20\nx=09"},
      {"crlf\r\nand cr\rend", "crlf\nand cr\nend"},
      {"caf\xC3\xA9", "caf=C3=A9"},
      {".\n", ".\n"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\n" + std::string(5, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The row of 80 letters shows that the '=' of a soft break counts towards the line: 75 letters
    // and the '=' make 76.
    EXPECT_EQ(quotedPrintable(c.text), c.out);
  }
}

TEST(ComposeMail, NoFieldCanAddAHeader) {
  const ContactMessage attempts[] = {
      {7, "Eve\r\nBcc: victim@example.org", "eve@example.org", "Hi", "body", "2026-01-01T00:00:00Z"},
      {8, "Eve", "eve@example.org\r\nBcc: victim@example.org", "Hi", "body", "2026-01-01T00:00:00Z"},
      {9, "Eve", "eve@example.org", "Hi\nBcc: victim@example.org", "body", "2026-01-01T00:00:00Z"},
      {10, "Eve", "eve@example.org", "Hi\rBcc: victim@example.org", "\n\nBcc: x@example.org", "2026-01-01T00:00:00Z"},
      {11, "Eve", "eve@example.org", "Hi", "\r\n.\r\nBcc: x@example.org", "2026-01-01T00:00:00Z"},
  };
  for (const auto& message : attempts) {
    SCOPED_TRACE(message.ID);
    const std::string mail = composeMail("owner@example.org", message);
    // headerValue turns a CR into a blank and quotedPrintable turns it into LF, so none may be
    // left anywhere in the mail.
    EXPECT_EQ(mail.find('\r'), std::string::npos);
    const auto fields = headerFields(mail);
    std::vector<std::string> names;
    // A Bcc on a line of its own would show up as a name here. One that stayed inside the subject
    // lies behind the field's first colon and is cut off.
    for (const auto& field : fields) names.push_back(field.substr(0, field.find(':')));
    // The address of message 8 holds a line break, so isPlainAddress refuses it and the mail goes
    // without a Reply-To.
    const bool replyTo = message.ID != 8;
    std::vector<std::string> expected = {"To", "Subject"};
    if (replyTo) expected.push_back("Reply-To");
    for (const char* name : {"MIME-Version", "Content-Type", "Content-Transfer-Encoding", "Auto-Submitted"}) {
      expected.push_back(name);
    }
    // Comparing the whole list also catches a field that is missing, repeated or out of order. The
    // Bcc lines in the bodies of 10 and 11 come after the blank line where headerFields stops.
    EXPECT_EQ(names, expected) << mail;
  }
}

TEST(ComposeMail, ShowsTheMessage) {
  const ContactMessage message{12, "Ada", " ada@example.org ", "Halo", "Line one\nLine two",
                               "2026-01-02T03:04:05+07:00"};
  // The sender's address has a blank on both sides. Reply-To gets it trimmed, while the body shows
  // it as typed. The newline after "Line two" comes from plainText.
  EXPECT_EQ(composeMail("owner@example.org", message),
            "To: owner@example.org\n"
            "Subject: [Orvane] Message #12: Halo\n"
            "Reply-To: ada@example.org\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=UTF-8\n"
            "Content-Transfer-Encoding: quoted-printable\n"
            "Auto-Submitted: auto-generated\n"
            "\n"
            "New message #12 from Ada < ada@example.org >\n"
            "Sent: 2026-01-02T03:04:05+07:00\n"
            "Subject: Halo\n"
            "\n"
            "Line one\n"
            "Line two\n");
}

}  // namespace

// The webhook's one line for chat services: never more than one line, whatever the visitor wrote,
// and the text cut after 200 characters (whole UTF-8 characters) with an ellipsis.
TEST(ChatLine, OneLineWithWhoTheSubjectAndTheStartOfTheText) {
  using orvane::notify::chatLine;
  EXPECT_EQ(chatLine(ContactMessage{7, "Ana", "ana@example.org", "Hi", "Line one\r\nLine two", ""}),
            "Message #7 from Ana <ana@example.org>: Hi - Line one Line two");
  // With no subject there is no dash. The tab at the end becomes a blank, which oneLine then
  // removes.
  EXPECT_EQ(chatLine(ContactMessage{8, "Bo\nX", "b@x", "", "text\t", ""}), "Message #8 from Bo X <b@x>: text");
  // The é is the 200th character, and both of its bytes are kept. The "t" of "tail" would be the
  // 201st, so the ellipsis stands in its place.
  const std::string longText = std::string(199, 'a') + "\xC3\xA9" + "tail";
  const std::string line = chatLine(ContactMessage{9, "C", "c@x", "", longText, ""});
  EXPECT_EQ(line, "Message #9 from C <c@x>: " + std::string(199, 'a') + "\xC3\xA9" + "\xE2\x80\xA6");
}
