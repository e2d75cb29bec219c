// Notification of new messages by webhook and by mail, and the contact form's spam guard, against
// the real server with local receivers and a stand-in sendmail.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_commands.hpp"
#include "support/receiver.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::FakeCommands;
using orvane::testing::HttpResponse;
using orvane::testing::httpRequest;
using orvane::testing::readText;
using orvane::testing::Receiver;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;
using Env = std::vector<std::pair<std::string, std::string>>;

// Relative to the server's working directory; the tests join it to that path.
constexpr const char* kQueue = "data/notify-queue.txt";
constexpr const char* kQueueComment = "# contact messages still to be sent to the owner (written by orvane)\n";
// A std::string, not a character pointer, so that the expected log lines can be put together with
// +.
const std::string kTag = "\xF0\x9F\x93\xAE [NOTIFY] ";

// The extra headers are mostly X-Forwarded-For, by which a test chooses the visitor the contact
// limit counts.
HttpResponse postMessage(unsigned short port, const std::string& body, const Env& headers = {}) {
  Env all = headers;
  all.emplace_back("Content-Type", "application/json");
  return httpRequest(port, "POST", "/api/contact", body, all);
}

// The number goes into each field, so a message can be recognised wherever it turns up. For 1 the
// text is "Text 1", which a test later looks for in the saved file.
std::string messageBody(int n) {
  return R"({"name":"Sender )" + std::to_string(n) + R"(","email":"s)" + std::to_string(n) +
         R"(@example.org","subject":"Hi )" + std::to_string(n) + R"(","message":"Text )" + std::to_string(n) + R"("})";
}

// The condition is called again and again and must bear that. The last call after the loop counts
// a condition that came true during the final pause, and gives a deadline of zero one check.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The "id" member of each JSON message object in the webhook bodies, in arrival order.
std::vector<int> deliveredIDs(const Receiver& receiver) {
  std::vector<int> ids;
  for (const auto& request : receiver.requests()) {
    // Refused tries are recorded too; dividing by 100 keeps 200 and 204 and drops 503, so a
    // message that was retried appears once here.
    if (request.answeredStatus / 100 != 2) continue;
    const std::size_t at = request.body.find("\"id\":");
    // The searched text is five characters long, so the number starts at + 5 and atoi stops at the
    // comma after it. A body without an ID, such as one that carries no message, keeps its place
    // in the list as -1.
    ids.push_back(at == std::string::npos ? -1 : std::atoi(request.body.c_str() + at + 5));
  }
  return ids;
}

// A `sendmail` on PATH that records its arguments (first line) and its input in mail-N.txt beside
// it, and fails (exit 75) while a file "fail" exists there, or waits forever while "hang" exists.
class SendmailStub {
 public:
  SendmailStub() {
    // The script finds its directory through $0. "exec" lets sleep keep the process ID just
    // written to hung.pid, so a test can watch that very process. The failing branch first reads
    // its input to the end, so the sender is not cut off while writing. A mail takes the count of
    // files beginning with "mail-" as its number, from 0 up, and is renamed from "partial" when
    // complete, so a reader does not meet half a mail.
    commands_.add("sendmail",
                  "dir=$(dirname \"$0\")\n"
                  "if [ -e \"$dir/hang\" ]; then echo $$ > \"$dir/hung.pid\"; exec sleep 600; fi\n"
                  "if [ -e \"$dir/fail\" ]; then cat >/dev/null; echo 'sendmail: mail queue is full'; exit 75; fi\n"
                  "n=$(ls \"$dir\" | grep -c '^mail-')\n"
                  "{ echo \"$*\"; cat; } > \"$dir/partial\" && mv \"$dir/partial\" \"$dir/mail-$n.txt\"");
  }
  // Must be among the settings of a server that is to find this script; the directory is put ahead
  // of the others on PATH.
  [[nodiscard]] std::pair<std::string, std::string> pathEnv() const { return commands_.pathAhead(); }
  void fail(bool on) const { flag("fail", on); }
  void hang(bool on) const { flag("hang", on); }
  [[nodiscard]] std::vector<std::string> mails() const {
    std::vector<std::string> out;
    // Numbers are given without gaps, so the first one missing ends the list. The order is that in
    // which the mails were handed over.
    for (int n = 0;; ++n) {
      const fs::path file = dir() / ("mail-" + std::to_string(n) + ".txt");
      if (!fs::exists(file)) return out;
      out.push_back(readText(file));
    }
  }
  [[nodiscard]] const fs::path& dir() const { return commands_.path(); }

 private:
  // The script runs as a process of the server's, so it is steered by files and not by members. A
  // flag may change while the server runs; the next start of the script sees it.
  void flag(const char* name, bool on) const {
    if (on) {
      std::ofstream(dir() / name).flush();
    } else {
      fs::remove(dir() / name);
    }
  }
  FakeCommands commands_;
};

// The header field names of a recorded mail (after the argument line), folded lines joined.
std::vector<std::string> mailHeaderNames(const std::string& recorded) {
  std::vector<std::string> names;
  // Skips the line with the arguments, which the script writes ahead of the mail.
  std::size_t start = recorded.find('\n') + 1;
  for (;;) {
    const std::size_t end = recorded.find('\n', start);
    // An empty line ends the header. Returning here also ensures that the line looked at below has
    // a first character.
    if (end == std::string::npos || end == start) return names;
    const std::string line = recorded.substr(start, end - start);
    // A line starting with a space or tab continues the field before it. "To: a", "Subject: b", "
    // c" thus gives To and Subject. A line without a colon is kept whole, so stray text in the
    // header shows up in a comparison.
    if (line.front() != ' ' && line.front() != '\t') names.push_back(line.substr(0, line.find(':')));
    start = end + 1;
  }
}

// The query in the address lets a test check that the target arrives whole. The host can be chosen
// because a certificate is bound to a name.
std::string webhookUrl(const Receiver& receiver, bool tls, const std::string& host = "127.0.0.1") {
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(receiver.port()) + "/hook?topic=t";
}

// The test framework builds a new fixture for each test, and with it an empty working directory.
// Tests that run several cases replace workDir, so no queue or message list passes from one case
// to the next.
class Notify : public testing::Test {
 protected:
  ServerOptions options(Env env) const {
    ServerOptions o;
    o.workDir = work_.path();
    o.env = std::move(env);
    // A first pause of 100 ms keeps retries quick; the log lines expected below, 100ms and then
    // 200ms, depend on this value.
    o.env.emplace_back("ORVANE_NOTIFY_FIRST_RETRY_MS", "100");
    return o;
  }
  [[nodiscard]] std::string queueFile() const { return work_.read(kQueue); }

  ScratchDir work_;
};

TEST_F(Notify, EachRouteDeliversOneMessage) {
  ScratchDir certs;
  orvane::testing::makeTestAuthority(certs.path());
  const auto localhost = orvane::testing::makeCertificate(certs.path(), "localhost", "DNS:localhost");
  // The empty format stands for the default, which is JSON. Those rows leave the body empty
  // because it is compared with the server's own message list instead.
  const struct {
    const char* name;
    bool tls;
    const char* format;
    const char* contentType;
    std::string body;
  } cases[] = {
      {"json over http", false, "", "application/json", ""},
      {"json over https", true, "", "application/json", ""},
      {"text over http", false, "text", "text/plain; charset=utf-8",
       "New message #1 from Ada <ada@example.org>\nSent: T\nSubject: Halo\n\nApa kabar?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir work;
    Receiver receiver(c.tls ? std::optional(localhost) : std::nullopt);
    // The certificate names localhost, so the HTTPS case must use that host and not the numeric
    // address. SSL_CERT_FILE makes the test authority a trusted one for the server.
    ServerOptions o = options({{"ORVANE_NOTIFY_URL", webhookUrl(receiver, c.tls, c.tls ? "localhost" : "127.0.0.1")},
                               {"ORVANE_NOTIFY_FORMAT", c.format},
                               {"SSL_CERT_FILE", (certs.path() / "ca.pem").string()}});
    o.workDir = work.path();
    TestServer server(o);
    ASSERT_EQ(postMessage(server.port(), R"({"name":"Ada","email":"ada@example.org","subject":"Halo","message":"Apa kabar?"})").status, 200);
    ASSERT_TRUE(receiver.waitForDelivered(1)) << server.log();
    const auto request = receiver.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/hook?topic=t");
    EXPECT_EQ(request.header("Content-Type"), c.contentType);
    const std::string listed = httpRequest(server.port(), "GET", "/api/messages").body;
    std::string body = request.body;
    if (std::string_view(c.format) == "text") {
      // "Sent: " has six characters, so this points at the time itself. It differs on each run and
      // is replaced by T up to the end of the line before comparing.
      const std::size_t sent = body.find("Sent: ") + 6;
      body.replace(sent, body.find('\n', sent) - sent, "T");
      EXPECT_EQ(body, c.body);
    } else {
      // The same object the message list shows, and the one line that chat services show.
      const std::string text = R"(,"text":"Message #1 from Ada \u003cada@example.org\u003e: Halo - Apa kabar?"})";
      ASSERT_TRUE(body.ends_with(text)) << body;
      // Cuts the added "text" member off the end and closes the object again:
      // {"id":1,...,"text":"..."} becomes {"id":1,...}, which must equal the listed object to the
      // byte.
      body.replace(body.size() - text.size(), text.size(), "}");
      EXPECT_EQ("{\"success\":true,\"data\":[" + body + "]}\n", listed);
    }
    EXPECT_TRUE(server.waitForLog(kTag + "Message #1 sent by webhook\n")) << server.log();
    // The file is polled because it may be rewritten a moment after the delivery is seen. "next 2"
    // with no line after it says that message 1 is done and nothing is owed.
    EXPECT_TRUE(waitUntil([&] { return work.read(kQueue) == std::string(kQueueComment) + "next 2\n"; }))
        << work.read(kQueue);
  }
}

TEST_F(Notify, MailGoesToSendmailWithReplyToAndSubject) {
  SendmailStub sendmail;
  TestServer server(options({sendmail.pathEnv(), {"ORVANE_NOTIFY_MAIL", "owner@example.org"}}));
  ASSERT_EQ(postMessage(server.port(),
                        R"({"name":"Budi","email":"budi@example.org","subject":"Tanya harga \u2713","message":"Halo=dunia"})")
                .status,
            200);
  ASSERT_TRUE(waitUntil([&] { return sendmail.mails().size() == 1; })) << server.log();
  const std::string mail = sendmail.mails().at(0);
  // With -t sendmail takes the recipients from the header, and with -i a line holding a lone dot
  // does not end the mail.
  EXPECT_EQ(mail.substr(0, mail.find('\n')), "-t -i");
  EXPECT_NE(mail.find("\nTo: owner@example.org\n"), std::string::npos) << mail;
  // The check mark is not ASCII, so the whole subject travels as a Base64 encoded word.
  EXPECT_NE(mail.find("\nSubject: =?UTF-8?B?W09ydmFuZV0gTWVzc2FnZSAjMTogVGFueWEgaGFyZ2Eg4pyT?=\n"), std::string::npos)
      << mail;
  EXPECT_NE(mail.find("\nReply-To: budi@example.org\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\nContent-Type: text/plain; charset=UTF-8\n"), std::string::npos) << mail;
  // In quoted-printable text the equals sign begins an escape and must itself be written =3D. The
  // two newlines before it show that the body starts right after the header.
  EXPECT_NE(mail.find("\n\nHalo=3Ddunia\n"), std::string::npos) << mail;
  EXPECT_TRUE(server.waitForLog(kTag + "Message #1 sent by mail\n")) << server.log();
}

TEST_F(Notify, NoFieldInjectsAMailHeader) {
  SendmailStub sendmail;
  TestServer server(options({sendmail.pathEnv(), {"ORVANE_NOTIFY_MAIL", "owner@example.org"}}));
  const char* bodies[] = {
      R"({"name":"Eve\r\nBcc: victim@example.org","email":"eve@example.org","subject":"a","message":"m"})",
      R"({"name":"Eve","email":"eve@example.org\r\nBcc: victim@example.org","subject":"a","message":"m"})",
      R"({"name":"Eve","email":"eve@example.org","subject":"a\nBcc: victim@example.org","message":"m"})",
      R"({"name":"Eve","email":"eve@example.org","subject":"a\r\n\r\nfake body","message":"m"})",
      R"({"name":"Eve","email":"eve@example.org","subject":"a\u2028Bcc: victim@example.org\u0085x","message":"m"})",
  };
  for (const char* body : bodies) ASSERT_EQ(postMessage(server.port(), body).status, 200) << body;
  ASSERT_TRUE(waitUntil([&] { return sendmail.mails().size() == std::size(bodies); })) << server.log();
  const auto mails = sendmail.mails();
  for (std::size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(bodies[i]);
    // The list is compared whole and in order. An injected Bcc would add a name, and a blank line
    // smuggled into the subject would end the header early and lose the names after it.
    std::vector<std::string> expected = {"To", "Subject", "Reply-To", "MIME-Version", "Content-Type",
                                         "Content-Transfer-Encoding", "Auto-Submitted"};
    // Index 2 is Reply-To in the list above. The erase applies to the second body, whose line
    // break sits in the address.
    if (i == 1) expected.erase(expected.begin() + 2);  // an address with more in it gets no Reply-To
    EXPECT_EQ(mailHeaderNames(mails[i]), expected) << mails[i];
    EXPECT_EQ(mails[i].find('\r'), std::string::npos);
  }
}

TEST_F(Notify, ReceiverDownThenUpGetsEachMessageOnceInOrder) {
  // Nothing listens on this port yet, so each connection is refused until the receiver below takes
  // the same number.
  const unsigned short port = orvane::testing::freePort();
  TestServer server(options({{"ORVANE_NOTIFY_URL", "http://127.0.0.1:" + std::to_string(port) + "/"}}));
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(postMessage(server.port(), messageBody(n)).status, 200);
  // Each failure is logged once, with its reason and the growing pause.
  ASSERT_TRUE(server.waitForLog(kTag + "Message #1 not sent by webhook (try 2): connect 127.0.0.1:" +
                                std::to_string(port) + ": Connection refused; next try in 200ms\n"))
      << server.log();
  // The second try is already in the log, so the first must be there too and needs no waiting.
  EXPECT_NE(server.log().find(kTag + "Message #1 not sent by webhook (try 1): connect 127.0.0.1:" +
                              std::to_string(port) + ": Connection refused; next try in 100ms\n"),
            std::string::npos);
  EXPECT_EQ(server.log().find("Message #2 not sent"), std::string::npos) << "the others wait their turn";

  Receiver receiver(std::nullopt, port);
  receiver.answerWith(503);
  // Answering 503 first shows that an HTTP refusal keeps the message queued just as a refused
  // connection does.
  ASSERT_TRUE(server.waitForLog(": answer 503 Test; next try in ")) << server.log();
  receiver.answerWith(200);
  // The pause has grown with each failure by now, so this wait gets 20 s.
  ASSERT_TRUE(receiver.waitForDelivered(3, 20s)) << server.log();
  EXPECT_TRUE(waitUntil([&] { return queueFile() == std::string(kQueueComment) + "next 4\n"; })) << queueFile();
  // The tries answered 503 are left out by deliveredIDs, so this checks that each message was
  // accepted once, and in the order of posting.
  EXPECT_EQ(deliveredIDs(receiver), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(server.waitForLog("Message #1 sent by webhook after ")) << server.log();
}

TEST_F(Notify, AnswersInEveryShapeAreReadWholeOrRefusedWithTheirReason) {
  // The answers are sent byte for byte. A good status is not enough: the "cut short" row says 200
  // but sends 2 of the 10 promised bytes and counts as a failure. A body without a length is
  // complete when the connection closes, whereas a close before any byte is an error.
  const struct {
    const char* name;
    std::string answer;
    std::string logged;  // after "Message #1 "
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "sent by webhook\n"},
      {"chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "sent by webhook\n"},
      {"body until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nreceived", "sent by webhook\n"},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "not sent by webhook (try 1): answer 404 Not Found; next try in 100ms\n"},
      {"closed without an answer", "",
       "not sent by webhook (try 1): answer: end of stream; next try in 100ms\n"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok",
       "not sent by webhook (try 1): answer: partial message; next try in 100ms\n"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n",
       "not sent by webhook (try 1): answer: bad version; next try in 100ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    receiver.answerRaw(c.answer);
    // A new working directory gives the message the ID 1 in each case, as the expected log lines
    // require.
    ScratchDir work;
    ServerOptions o = options({{"ORVANE_NOTIFY_URL", webhookUrl(receiver, false)}});
    o.workDir = work.path();
    TestServer server(o);
    ASSERT_EQ(postMessage(server.port(), messageBody(1)).status, 200);
    EXPECT_TRUE(server.waitForLog(kTag + "Message #1 " + c.logged)) << server.log();
  }
}

TEST_F(Notify, MailFailureIsRetriedAndLoggedWithSendmailsWords) {
  SendmailStub sendmail;
  sendmail.fail(true);
  TestServer server(options({sendmail.pathEnv(), {"ORVANE_NOTIFY_MAIL", "owner@example.org"}}));
  ASSERT_EQ(postMessage(server.port(), messageBody(1)).status, 200);
  ASSERT_EQ(postMessage(server.port(), messageBody(2)).status, 200);
  // Both the status 75 and the words after it come from the script; the server takes them from its
  // exit and its output.
  ASSERT_TRUE(server.waitForLog(kTag + "Message #1 not sent by mail (try 2): sendmail exited with status 75: "
                                       "sendmail: mail queue is full; next try in 200ms\n"))
      << server.log();
  sendmail.fail(false);
  // Message 2 was posted during the failure as well, so this checks that lifting it frees both,
  // and in their order.
  ASSERT_TRUE(waitUntil([&] { return sendmail.mails().size() == 2; })) << server.log();
  const auto mails = sendmail.mails();
  EXPECT_NE(mails[0].find("Message #1"), std::string::npos);
  EXPECT_NE(mails[1].find("Message #2"), std::string::npos);
}

// A message whose save failed is still in the list (and reaches the file with the next save that
// succeeds); it used to be answered 500 and never sent. Here the disk is "full" for everything at
// once: the messages file, the queue file and sendmail's own queue.
TEST_F(Notify, MessageAnswered500IsSentOnceRoomReturns) {
  SendmailStub sendmail;
  sendmail.fail(true);
  TestServer server(options({sendmail.pathEnv(), {"ORVANE_NOTIFY_MAIL", "owner@example.org"}}));
  // A directory with something in it stands where each file belongs. A file can be neither opened
  // for writing nor renamed over it, so saving fails without a disk that is really full.
  const fs::path obstacles[] = {work_.path() / "data/messages.toon/in-the-way", work_.path() / kQueue / "in-the-way"};
  for (const fs::path& obstacle : obstacles) {
    // A directory cannot be created where a file stands, so that is removed first. For a file that
    // does not exist the call does nothing.
    fs::remove(obstacle.parent_path());  // the queue file is written at start
    fs::create_directories(obstacle);
  }

  const HttpResponse failed = postMessage(server.port(), messageBody(1));
  ASSERT_EQ(failed.status, 500) << failed.body;
  ASSERT_TRUE(server.waitForLog(kTag + "Message #1 not sent by mail (try 1): sendmail exited with status 75"))
      << server.log();
  EXPECT_TRUE(server.waitForLog(kTag + "Queue not saved to ./data/notify-queue.txt: ")) << server.log();

  // Removes the directory together with its content, after which the two paths are free for files
  // again.
  for (const fs::path& obstacle : obstacles) fs::remove_all(obstacle.parent_path());
  sendmail.fail(false);
  ASSERT_TRUE(waitUntil([&] { return sendmail.mails().size() == 1; })) << server.log();
  EXPECT_NE(sendmail.mails()[0].find("Message #1"), std::string::npos) << sendmail.mails()[0];

  ASSERT_EQ(postMessage(server.port(), messageBody(2)).status, 200);
  ASSERT_TRUE(waitUntil([&] { return sendmail.mails().size() == 2; })) << server.log();
  EXPECT_NE(sendmail.mails()[1].find("Message #2"), std::string::npos) << sendmail.mails()[1];
  // "next 3" needs both messages finished and the queue file writable again.
  EXPECT_TRUE(waitUntil([&] { return queueFile() == std::string(kQueueComment) + "next 3\n"; })) << queueFile();
  EXPECT_EQ(sendmail.mails().size(), 2u) << "each message is sent once";
  EXPECT_NE(work_.read("data/messages.toon").find("Text 1"), std::string::npos) << "the next save wrote it";
}

TEST_F(Notify, DeliveriesWaitingAtAStopAreSentAfterTheRestart) {
  // SIGTERM lets the server close in order; SIGKILL gives it no chance to write anything. For the
  // second case the deliveries must therefore have been on disk before the stop.
  const int signals[] = {SIGTERM, SIGKILL};
  for (int signal : signals) {
    SCOPED_TRACE(signal);
    ScratchDir work;
    Receiver receiver;
    receiver.answerWith(503);
    ServerOptions o = options({{"ORVANE_NOTIFY_URL", webhookUrl(receiver, false)}});
    o.workDir = work.path();
    {
      // The block ends the first server before another one starts in the same directory.
      TestServer server(o);
      ASSERT_EQ(postMessage(server.port(), messageBody(1)).status, 200);
      ASSERT_EQ(postMessage(server.port(), messageBody(2)).status, 200);
      ASSERT_TRUE(server.waitForLog("Message #1 not sent by webhook (try 1)")) << server.log();
      const int status = server.stop(signal);
      if (signal == SIGTERM) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
        // An orderly stop leaves the queue in the file.
        EXPECT_EQ(work.read(kQueue), std::string(kQueueComment) + "next 3\nwebhook 1\nwebhook 2\n");
      }
    }
    receiver.answerWith(200);
    TestServer again(o);
    ASSERT_TRUE(receiver.waitForDelivered(2)) << again.log();
    // The tries before the restart were answered 503, so exactly one accepted request for each
    // message remains.
    EXPECT_EQ(deliveredIDs(receiver), (std::vector<int>{1, 2}));
    EXPECT_TRUE(waitUntil([&] { return work.read(kQueue) == std::string(kQueueComment) + "next 3\n"; }))
        << work.read(kQueue);
  }
}

// "YYYY-MM-DD" of the Monday of the last whole week, in local time.
std::string lastWholeWeek() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_wday counts from Sunday as 0, so (tm_wday + 6) % 7 is the number of days since Monday, and
  // 7 more lead to the week before. On Wednesday the 15th that is 2 + 7 = 9, which gives Monday
  // the 6th; on Sunday the 19th it is 6 + 7 = 13, the same Monday. A day below 1 is put right by
  // mktime.
  local.tm_mday -= (local.tm_wday + 6) % 7 + 7;
  // At noon, a shift of an hour between summer and winter time cannot move the result to another
  // date; -1 below lets mktime find out which of the two applies.
  local.tm_hour = 12;
  local.tm_isdst = -1;
  const std::time_t monday = std::mktime(&local);
  ::localtime_r(&monday, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The digest owed at the first start with it goes out once on each route, waits in the queue file
// across a restart while a route fails, and is not sent again by later starts.
TEST_F(Notify, WeeklyDigestIsSentOnceOnEachRouteAcrossRestarts) {
  SendmailStub sendmail;
  Receiver receiver;
  receiver.answerWith(503);
  sendmail.fail(true);
  // The three starts share these settings and the fixture's directory, so what the later ones know
  // of the digest comes from the files.
  const Env env = {sendmail.pathEnv(),
                   {"ORVANE_NOTIFY_URL", webhookUrl(receiver, false)},
                   {"ORVANE_NOTIFY_MAIL", "owner@example.org"},
                   {"ORVANE_STATS_DIGEST", "weekly"}};
  const std::string week = lastWholeWeek();
  const std::string what = "Weekly statistics of " + week;
  std::string owed;
  {
    TestServer server(options(env));
    ASSERT_TRUE(server.waitForLog(kTag + what + " not sent by webhook (try 1)")) << server.log();
    // Both routes must have failed before the stop, or one of the two digest lines checked below
    // might stand for a route not yet tried.
    ASSERT_TRUE(server.waitForLog(kTag + what + " not sent by mail (try 1)")) << server.log();
    const int status = server.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
    owed = queueFile();
    // Owed on both routes, and the week taken, in lines of their own after the message lines.
    EXPECT_TRUE(owed.starts_with(std::string(kQueueComment) + "next 1\ndigest-week ")) << owed;
    EXPECT_NE(owed.find("\nwebhook-digest "), std::string::npos) << owed;
    EXPECT_NE(owed.find("\nmail-digest "), std::string::npos) << owed;
  }
  receiver.answerWith(200);
  sendmail.fail(false);
  {
    TestServer server(options(env));
    ASSERT_TRUE(receiver.waitForDelivered(1)) << server.log();
    ASSERT_TRUE(waitUntil([&] { return sendmail.mails().size() == 1; })) << server.log();
    EXPECT_TRUE(server.waitForLog(kTag + what + " sent by webhook\n")) << server.log();
    EXPECT_TRUE(server.waitForLog(kTag + what + " sent by mail\n")) << server.log();
    // The last request is taken because the refused ones of the first start are recorded as well.
    const auto request = receiver.requests().back();
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(request.body.starts_with(R"({"week":")" + week + "\",")) << request.body;
    EXPECT_NE(request.body.find(R"(,"text":"Weekly statistics: )" + week + " to "), std::string::npos) << request.body;
    // Nobody visited this site, so the figures are zero; an empty week is still reported.
    EXPECT_NE(request.body.find(R"("views":0,"visitors":0,)"), std::string::npos) << request.body;
    const std::string mail = sendmail.mails().at(0);
    EXPECT_NE(mail.find("\nTo: owner@example.org\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\nSubject: [Orvane] Weekly statistics: week of " + week + ", 0 views (0%)\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Statistics of the week from " + week), std::string::npos) << mail;
    // The space at the end matters: it matches "webhook-digest " and "mail-digest ", but not the
    // "digest-week " line, which stays in the file.
    EXPECT_TRUE(waitUntil([&] { return queueFile().find("-digest ") == std::string::npos; })) << queueFile();
  }
  // The week stays taken: a new message is the next and only thing sent.
  {
    TestServer server(options(env));
    ASSERT_EQ(postMessage(server.port(), messageBody(1)).status, 200);
    ASSERT_TRUE(receiver.waitForDelivered(2)) << server.log();
    ASSERT_TRUE(waitUntil([&] { return sendmail.mails().size() == 2; })) << server.log();
    // The digest holds the place before this one in the list, so the last entry is the one to look
    // at.
    EXPECT_EQ(deliveredIDs(receiver).back(), 1);
    EXPECT_EQ(sendmail.mails().at(1).find("Weekly statistics"), std::string::npos);
    // The log belongs to this start alone, so it must not mention the digest at all, not even as a
    // failed try.
    EXPECT_EQ(server.log().find("Weekly statistics"), std::string::npos) << server.log();
  }
}

TEST_F(Notify, UnreadableQueueFileIsSetAsideAndNewMessagesAreSent) {
  Receiver receiver;
  // The first line is valid and the second is not. The file is set aside as a whole, and message 1
  // is delivered below although the old file said "next 4".
  work_.write(kQueue, "next 4\nfax 3\n");
  TestServer server(options({{"ORVANE_NOTIFY_URL", webhookUrl(receiver, false)}}));
  EXPECT_TRUE(server.waitForLog(kTag + "Unreadable queue ./data/notify-queue.txt (line 2: unknown word \"fax\") set "
                                       "aside as ./data/notify-queue.txt.corrupt-"))
      << server.log();
  ASSERT_EQ(postMessage(server.port(), messageBody(1)).status, 200);
  ASSERT_TRUE(receiver.waitForDelivered(1)) << server.log();
  EXPECT_EQ(deliveredIDs(receiver), (std::vector<int>{1}));
}

TEST_F(Notify, BadCertificateIsRefusedLoggedAndRetried) {
  ScratchDir certs;
  orvane::testing::makeTestAuthority(certs.path());
  const struct {
    const char* name;
    orvane::testing::TlsFiles files;
  } cases[] = {
      {"another host's certificate", orvane::testing::makeCertificate(certs.path(), "other", "DNS:other.example")},
      {"an unknown authority", orvane::testing::makeCertificate(certs.path(), "self", "DNS:localhost", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir work;
    Receiver receiver(c.files);
    ServerOptions o = options({{"ORVANE_NOTIFY_URL", webhookUrl(receiver, true, "localhost")},
                               {"SSL_CERT_FILE", (certs.path() / "ca.pem").string()}});
    o.workDir = work.path();
    TestServer server(o);
    ASSERT_EQ(postMessage(server.port(), messageBody(1)).status, 200);
    // Waiting for the second try shows that a failed handshake is retried like any other failure.
    ASSERT_TRUE(server.waitForLog(kTag + "Message #1 not sent by webhook (try 2): TLS handshake: certificate verify failed"))
        << server.log();
    // The handshake fails before any HTTP is sent, so the message does not reach a receiver that
    // could not prove its name.
    EXPECT_TRUE(receiver.requests().empty());
    // The receiver keeps this count itself and may lag behind the server's log, hence the polling.
    EXPECT_TRUE(waitUntil([&] { return receiver.failedHandshakes() >= 2; })) << receiver.failedHandshakes();
  }
}

TEST_F(Notify, StopKillsAHangingSendmailAndKeepsTheDelivery) {
  SendmailStub sendmail;
  sendmail.hang(true);
  TestServer server(options({sendmail.pathEnv(), {"ORVANE_NOTIFY_MAIL", "owner@example.org"}}));
  ASSERT_EQ(postMessage(server.port(), messageBody(1)).status, 200);
  // The shell creates the file before it writes the number, so the test waits for content and not
  // for the file.
  ASSERT_TRUE(waitUntil([&] { return !readText(sendmail.dir() / "hung.pid").empty(); }));
  const pid_t hung = std::stoi(readText(sendmail.dir() / "hung.pid"));
  const int status = server.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
  EXPECT_TRUE(orvane::testing::becomesGone(hung));
  // The delivery was under way but not confirmed, so it stays owed and the next start can make it.
  EXPECT_EQ(queueFile(), std::string(kQueueComment) + "next 2\nmail 1\n");
  EXPECT_EQ(server.log().find("not sent"), std::string::npos) << "a stop is no failure: " << server.log();
}

TEST_F(Notify, ContactLimitAnswers429WithRetryAfter) {
  // Two messages in ten minutes; the 600 s allowed for Retry-After below are those ten minutes.
  TestServer server(options({{"ORVANE_CONTACT_LIMIT", "2/10"}}));
  const Env alice = {{"X-Forwarded-For", "203.0.113.7"}};
  // The loopback at the end of the list is a trusted proxy, so the visitor is the address before
  // it, 198.51.100.9.
  const Env bob = {{"X-Forwarded-For", "198.51.100.9, 127.0.0.1"}};
  // The order of the steps matters. The invalid message comes between Alice's two good ones and
  // must not use up her allowance, or the second would get 429. Bob posts after she is refused,
  // which shows that visitors are counted apart.
  const struct {
    const Env* from;
    const char* body;
    int status;
  } steps[] = {
      {&alice, R"({"name":"A","email":"a@example.org","message":"1"})", 200},
      {&alice, R"({"name":"","email":"a@example.org","message":"invalid, not counted"})", 400},
      {&alice, R"({"name":"A","email":"a@example.org","message":"2"})", 200},
      {&alice, R"({"name":"A","email":"a@example.org","message":"3"})", 429},
      {&bob, R"({"name":"B","email":"b@example.org","message":"1"})", 200},
      {&alice, R"({"name":"A","email":"a@example.org","message":"4"})", 429},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(step++);
    const HttpResponse res = postMessage(server.port(), s.body, *s.from);
    EXPECT_EQ(res.status, s.status) << res.raw;
    if (s.status != 429) continue;
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"terlalu banyak pesan, coba lagi nanti\"}\n");
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
    // A missing header gives an empty text, which atoi reads as 0, so the first check fails then.
    const int retryAfter = std::atoi(res.header("Retry-After").c_str());
    EXPECT_GE(retryAfter, 1) << res.raw;
    EXPECT_LE(retryAfter, 600) << res.raw;
  }
  // Two from Alice and one from Bob make three.
  const std::string health = httpRequest(server.port(), "GET", "/api/health").body;
  EXPECT_NE(health.find("\"messages\":\"3\""), std::string::npos) << "refused messages are not stored: " << health;
}

// Every home IPv6 line has a /64 of its own: counting each address apart let one client send as many
// messages as it liked.
TEST_F(Notify, ContactLimitCountsAnIPv6ClientByItsSlash64) {
  TestServer server(options({{"ORVANE_CONTACT_LIMIT", "2/10"}}));
  const struct {
    const char* from;
    int status;
  } steps[] = {
      {"2001:db8:1:2::1", 200},
      {"2001:db8:1:2:abcd:ef01:2345:6789", 200},
      {"2001:db8:1:2::99", 429},
      {"2001:db8:1:3::1", 200},
      {"::ffff:203.0.113.7", 200},
      {"203.0.113.7", 200},
      {"203.0.113.7", 429},
      {"203.0.113.8", 200},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.from);
    const std::string body = messageBody(++step);
    const HttpResponse res = postMessage(server.port(), body, {{"X-Forwarded-For", s.from}});
    EXPECT_EQ(res.status, s.status) << res.raw;
  }
}

TEST_F(Notify, HoneypotIsAnsweredLikeAStoredMessageButGoesNowhere) {
  Receiver receiver;
  SendmailStub sendmail;
  // Both routes are switched on, so "nowhere" is checked for the webhook, the mail and the message
  // list.
  TestServer server(options({{"ORVANE_CONTACT_HONEYPOT", "website"},
                             {"ORVANE_NOTIFY_URL", webhookUrl(receiver, false)},
                             sendmail.pathEnv(),
                             {"ORVANE_NOTIFY_MAIL", "owner@example.org"}}));
  // The field is written "Website" while the setting says "website": the case of the letters must
  // not matter.
  const HttpResponse bot =
      postMessage(server.port(), R"({"name":"Bot","email":"bot@example.org","message":"buy","Website":"http://spam.example"})");
  EXPECT_EQ(bot.status, 200);
  // The answer carries the ID a stored message would have had, so its sender cannot tell the
  // difference.
  EXPECT_EQ(bot.body, "{\"success\":true,\"message\":\"pesan berhasil dikirim\",\"data\":{\"id\":1}}\n");
  EXPECT_TRUE(server.waitForLog("\xF0\x9F\x8D\xAF [TOON] Honeypot \"website\" filled: message from Bot <bot@example.org> "
                                "neither stored nor sent\n"))
      << server.log();
  // A person leaves the hidden field empty, and the real message gets the first ID.
  const HttpResponse person = postMessage(server.port(), R"({"name":"Ann","email":"ann@example.org","message":"hi","website":""})");
  EXPECT_EQ(person.body, "{\"success\":true,\"message\":\"pesan berhasil dikirim\",\"data\":{\"id\":1}}\n");
  ASSERT_TRUE(receiver.waitForDelivered(1)) << server.log();
  ASSERT_TRUE(waitUntil([&] { return sendmail.mails().size() == 1; }));
  EXPECT_EQ(deliveredIDs(receiver), (std::vector<int>{1}));
  // The real message came later and was delivered first, so nothing was queued for the bot ahead
  // of it.
  EXPECT_EQ(receiver.requests().at(0).body.find("Bot"), std::string::npos);
  const std::string listed = httpRequest(server.port(), "GET", "/api/messages").body;
  EXPECT_EQ(listed.find("Bot"), std::string::npos) << listed;
}

TEST_F(Notify, NoSettingsNothingSentAndNoQueueFile) {
  SendmailStub sendmail;
  // A working sendmail is on PATH but no address is set, so finding the program must not be enough
  // to send mail.
  TestServer server(options({sendmail.pathEnv()}));
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(postMessage(server.port(), messageBody(n)).status, 200);
  // The server is stopped before the checks, so nothing can still be sent or written after them.
  const int status = server.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(sendmail.mails().empty());
  EXPECT_FALSE(fs::exists(work_.path() / kQueue));
  EXPECT_EQ(server.log().find("[NOTIFY]"), std::string::npos) << server.log();
}

TEST_F(Notify, BadSettingEndsTheStartWithItsReason) {
  // Each row is a server of its own with one bad value. The expected line includes its newline, so
  // the reason is compared to its end.
  const struct {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
      {"ORVANE_CONTACT_LIMIT", "lots", "Settings error: ORVANE_CONTACT_LIMIT=\"lots\": expected N/MINUTES with N from 1 to 100 and MINUTES from 1 to 10080\n"},
      {"ORVANE_NOTIFY_URL", "ntfy.sh/x", "Settings error: ORVANE_NOTIFY_URL=\"ntfy.sh/x\": the URL must begin with http:// or https://\n"},
      {"ORVANE_DOT_FILES", "yes", "Settings error: ORVANE_DOT_FILES=\"yes\": expected hide, or no value to serve dot files\n"},
      {"ORVANE_COMPRESSION", "yes", "Settings error: ORVANE_COMPRESSION=\"yes\": expected on\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = options({{c.name, c.value}});
    // The start is meant to fail, so the test waits for the exit and not for the server to be
    // ready.
    o.waitUntilReady = false;
    TestServer server(o);
    const int status = server.waitExit(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(server.log().find(c.line), std::string::npos) << server.log();
  }
}

}  // namespace
