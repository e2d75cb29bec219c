// The server's texts in each language it speaks: every row of the language table is provoked by one
// request below, and its answer must carry that row's form in the language the server was given;
// without the setting every text is the one the server has always written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lang/texts.hpp"
#include "support/fake_commands.hpp"
#include "support/receiver.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::lang::Language;
using orvane::lang::Text;
using orvane::lang::Texts;
using orvane::testing::FakeCommands;
using orvane::testing::freePort;
using orvane::testing::httpRequest;
using orvane::testing::HttpResponse;
using orvane::testing::ScratchDir;
using orvane::testing::ServerOptions;
using orvane::testing::TestServer;

// Only the main server is given this token. It needs no JSON escaping, so signIn() can paste it
// into a body.
constexpr const char* kToken = "language-test-owner-token-0123456789";
// Posted twice to main, where the first is accepted and the second meets the limit, and once each
// to broken and full, where the refusal comes from the state of the server and not from the
// message.
const std::string kValidMessage = R"({"name":"Ana","email":"ana@example.org","message":"halo"})";

// The default form of every text: those the server wrote before it had a second language exactly as
// it wrote them, byte for byte.
const std::map<std::string, std::string> kDefaultForms = {
    {"method_not_allowed", "method not allowed"},
    {"invalid_json_body", "invalid JSON body"},
    {"required_fields_missing", "name, email dan message wajib diisi"},
    {"control_character_refused", "karakter kontrol tidak diizinkan"},
    {"save_failed", "gagal menyimpan pesan"},
    {"messages_full", "penyimpanan pesan penuh, coba lagi nanti"},
    {"too_many_messages", "terlalu banyak pesan, coba lagi nanti"},
    {"message_sent", "pesan berhasil dikirim"},
    {"health_running", "Orvane API running (TOON store)"},
    {"host_required", "host diperlukan"},
    {"host_invalid", "host tidak valid"},
    {"ping_timeout", "\n[timeout: 10s exceeded]"},
    {"traceroute_timeout", "\n[timeout: 20s exceeded]"},
    {"owner_token_required", "token pemilik diperlukan"},
    {"owner_token_invalid", "token pemilik tidak valid"},
    {"too_many_attempts", "terlalu banyak percobaan, coba lagi nanti"},
    {"stats_period_invalid", "period harus 7d, 30d, 12m atau all"},
    {"stats_path_invalid", "path harus diawali / dan paling panjang 256 byte"},
    {"use_post", "gunakan POST"},
    {"needs_owner_token", "perlu token pemilik (ORVANE_OWNER_TOKEN_FILE)"},
    {"ignore_switch_invalid", "on harus 1 atau 0"},
    {"wrong_origin", "asal permintaan tidak diizinkan"},
    {"message_not_found", "pesan tidak ditemukan"},
    {"invalid_request_body", "isi permintaan tidak valid"},
    {"invalid_parameter", "parameter tidak valid"},
    {"message_updated", "pesan diperbarui"},
    {"message_deleted", "pesan dihapus"},
    {"session_started", "sesi pemilik dimulai"},
    {"session_ended", "sesi pemilik diakhiri"},
    {"session_failed", "sesi tidak dapat dimulai"},
    {"page_not_found", "404 page not found"},
    {"forbidden", "403 Forbidden"},
    {"internal_server_error", "500 Internal Server Error"},
    {"range_not_satisfiable", "416 Requested Range Not Satisfiable"},
    {"no_host_for_https", "400 Bad Request: no valid Host for the https address"},
    {"moved_permanently", "Moved Permanently"},
};

// The servers of one language: the site with the owner's token, a contact limit of one message and
// stand-in probes that never end; one whose message file cannot be written; one with HTTPS, whose
// plain port redirects.
struct Servers {
  // Without a language ORVANE_LANGUAGE is left out of every server's settings, which is a case of
  // its own beside giving id.
  explicit Servers(const std::optional<std::string>& language) {
    site.write("index.html", "<!doctype html><title>home</title>\n");
    // Ten bytes with the newline, so a range starting at byte 100 lies past the end and gives the
    // 416.
    site.write("a.txt", "some text\n");
    site.write("secrets/owner-token", std::string(kToken) + "\n");
    ::mkfifo((site.path() / "fifo").c_str(), 0644);
    // A link to itself can never be resolved, so asking for /loop gives the 500. The fifo made
    // above is no regular file and gives the 403.
    fs::create_symlink("loop", site.path() / "loop");
    // Both probes sleep well past the 10 and 20 seconds named in the timeout texts, so the
    // server's deadline comes first.
    fake.add("ping", "/bin/sleep 60");
    fake.add("traceroute", "/bin/sleep 60");

    // Holds one entry or none, so each server below can take it over without asking again whether
    // a language was set.
    std::vector<std::pair<std::string, std::string>> chosen;
    if (language) chosen.emplace_back("ORVANE_LANGUAGE", *language);

    ServerOptions options = fake.serverOptions();
    options.workDir = site.path();
    options.env.emplace_back("ORVANE_OWNER_TOKEN_FILE", (site.path() / "secrets/owner-token").string());
    options.env.emplace_back("ORVANE_CONTACT_LIMIT", "1/10");
    options.env.insert(options.env.end(), chosen.begin(), chosen.end());
    main = std::make_unique<TestServer>(options);

    ServerOptions brokenOptions;
    // Gets no owner token either, which the NeedsOwnerToken scenario relies on.
    brokenOptions.env = chosen;
    broken = std::make_unique<TestServer>(brokenOptions);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(broken->waitForLog("TOON store initialized")) << broken->log();
    // Done only after the store has started, so that the obstacle meets the save and not the
    // start. With a directory in the place of messages.toon no file can be written there or
    // renamed over it.
    fs::create_directories(broken->workDir() / "data/messages.toon/in-the-way");

    fs::create_directories(tlsFiles.path() / "certs");
    orvane::testing::makeTestAuthority(tlsFiles.path() / "certs");
    const auto files = orvane::testing::makeCertificate(tlsFiles.path() / "certs", "server", "DNS:localhost");
    ServerOptions tlsOptions;
    tlsOptions.env = {{"ORVANE_TLS_CERT", files.certificate.string()},
                      {"ORVANE_TLS_KEY", files.key.string()},
                      {"ORVANE_HTTPS_PORT", std::to_string(freePort())},
                      {"ORVANE_HTTP2", "off"}};
    tlsOptions.env.insert(tlsOptions.env.end(), chosen.begin(), chosen.end());
    tls = std::make_unique<TestServer>(tlsOptions);
    EXPECT_TRUE(tls->waitForLog("TLS: ")) << tls->log();

    // A messages file a few bytes short of its 1 MiB bound: any new message would pass it.
    const std::string head = "messages[#1]{id,name,email,subject,message,created_at}:\n  1,a,b,c,";
    const std::string tail = ",\"2025-01-02T03:04:05+07:00\"";
    // The filler brings the file to 2^20 - 40 = 1048536 bytes. That is still within the bound, so
    // the server can start with it, but the ID, name, address, text and time of a new row need
    // more than the 40 bytes left.
    fullSite.write("data/messages.toon", head + std::string((1u << 20) - 40 - head.size() - tail.size(), 'x') + tail);
    ServerOptions fullOptions;
    fullOptions.workDir = fullSite.path();
    fullOptions.env = chosen;
    fullOptions.env.emplace_back("ORVANE_MESSAGES_MAX_MB", "1");
    full = std::make_unique<TestServer>(fullOptions);
  }

  ScratchDir site;
  ScratchDir tlsFiles;
  FakeCommands fake;
  std::unique_ptr<TestServer> main;
  std::unique_ptr<TestServer> broken;
  std::unique_ptr<TestServer> tls;
  ScratchDir fullSite;
  std::unique_ptr<TestServer> full;
};

// Sends the body as it is, even unfinished JSON. The content type is JSON each time, so a refusal
// has to come from the body or from the server's state.
HttpResponse postContact(const TestServer& server, const std::string& body) {
  return httpRequest(server.port(), "POST", "/api/contact", body, {{"Content-Type", "application/json"}});
}

// A null pointer sends no Authorization field at all, which provokes the "required" text; a value
// such as "Bearer wrong" provokes the "invalid" one.
HttpResponse askMessages(const TestServer& server, const char* authorization) {
  if (authorization == nullptr) return httpRequest(server.port(), "GET", "/api/messages");
  return httpRequest(server.port(), "GET", "/api/messages", {}, {{"Authorization", authorization}});
}

// A request of the owner's, with the token.
HttpResponse asOwner(const TestServer& server, std::string_view method, std::string_view target, std::string_view body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  // headers is the function's own copy, so adding the token does not touch the caller's list.
  headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
  return httpRequest(server.port(), method, target, body, headers);
}

// Gives the token in the body and starts a new session with each call, so scenarios that need a
// cookie do not depend on one another.
HttpResponse signIn(const TestServer& server) {
  return httpRequest(server.port(), "POST", "/api/owner/session", std::string(R"({"token":")") + kToken + "\"}");
}

// The cookie of a new session, as a Cookie field's value.
std::string sessionCookie(const TestServer& server) {
  // Takes the name=value pair before the first semicolon. This needs a sign-in that works, so the
  // scenarios using it have to stand before SessionFailed, which blocks the sessions' file for
  // good.
  const std::string set = signIn(server).header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

// One request that makes the server write a text, and the status it answers with. The scenarios
// run in this order, which those of the limits rely on.
struct Scenario {
  Text text;
  int status;
  // The servers come as const, but a scenario may still change their files on disk, as the one for
  // SessionFailed does.
  std::function<HttpResponse(const Servers&)> ask;
  bool slow = false;  // waits out a probe's deadline: run beside the others
};

// Built once and kept until the program ends, so the references to its elements that the
// asynchronous calls hold stay valid. Both tests read this one list, which is how the first can
// vouch for the completeness of the second.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {Text::MethodNotAllowed, 405, [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/api/contact"); }},
      {Text::InvalidJsonBody, 400, [](const Servers& s) { return postContact(*s.main, "{\"name\":"); }},
      {Text::RequiredFieldsMissing, 400,
       [](const Servers& s) { return postContact(*s.main, R"({"name":" ","email":"a@b","message":"hi"})"); }},
      {Text::ControlCharacterRefused, 400,
       [](const Servers& s) { return postContact(*s.main, R"({"name":"A\u0001","email":"a@b","message":"hi"})"); }},
      {Text::MessageSent, 200, [](const Servers& s) { return postContact(*s.main, kValidMessage); }},
      {Text::TooManyMessages, 429, [](const Servers& s) { return postContact(*s.main, kValidMessage); }},
      {Text::SaveFailed, 500, [](const Servers& s) { return postContact(*s.broken, kValidMessage); }},
      {Text::MessagesFull, 507, [](const Servers& s) { return postContact(*s.full, kValidMessage); }},
      {Text::HealthRunning, 200, [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/api/health"); }},
      {Text::SessionStarted, 200, [](const Servers& s) { return signIn(*s.main); }},
      {Text::WrongOrigin, 403,
       [](const Servers& s) {
         // The cookie comes from a fresh sign-in, so the foreign Origin is the only reason left
         // for the 403.
         return httpRequest(s.main->port(), "PATCH", "/api/messages/1", R"({"read":true})",
                            {{"Cookie", sessionCookie(*s.main)}, {"Origin", "http://elsewhere.example"}});
       }},
      {Text::SessionEnded, 200,
       [](const Servers& s) {
         // Sends no Origin and is still answered with 200: only a foreign one is in the way of
         // signing out.
         return httpRequest(s.main->port(), "DELETE", "/api/owner/session", {}, {{"Cookie", sessionCookie(*s.main)}});
       }},
      {Text::MessageNotFound, 404, [](const Servers& s) { return asOwner(*s.main, "GET", "/api/messages/999"); }},
      {Text::InvalidRequestBody, 400, [](const Servers& s) { return asOwner(*s.main, "PATCH", "/api/messages/1", "x"); }},
      {Text::InvalidParameter, 400, [](const Servers& s) { return asOwner(*s.main, "GET", "/api/messages?folder=trash"); }},
      {Text::MessageUpdated, 200,
       [](const Servers& s) { return asOwner(*s.main, "PATCH", "/api/messages/1", R"({"read":true})"); }},
      {Text::MessageDeleted, 200, [](const Servers& s) { return asOwner(*s.main, "DELETE", "/api/messages/1"); }},
      {Text::SessionFailed, 500,
       [](const Servers& s) {
         // The sessions' file cannot be replaced: a directory stands in its place.
         fs::remove(s.site.path() / "data/owner-sessions.toon");
         // The directory inside keeps the outer one from being empty, so a plain remove cannot
         // clear the way either. From here on no scenario may need a new session; the later ones
         // use the bearer token.
         fs::create_directories(s.site.path() / "data/owner-sessions.toon/in-the-way");
         return signIn(*s.main);
       }},
      {Text::HostRequired, 400,
       [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/api/tools/ping"); }},
      {Text::HostInvalid, 400,
       [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/api/tools/traceroute?host=-c"); }},
      {Text::PingTimeout, 200,
       [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/api/tools/ping?host=quiet.example"); },
       true},
      {Text::TracerouteTimeout, 200,
       [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/api/tools/traceroute?host=quiet.example"); },
       true},
      // Before the owner's refusals below, which end with this address kept out of the owner's routes.
      {Text::StatsPeriodInvalid, 400,
       [](const Servers& s) { return asOwner(*s.main, "GET", "/api/stats?period=5y"); }},
      {Text::StatsPathInvalid, 400, [](const Servers& s) { return asOwner(*s.main, "GET", "/api/stats?path=page"); }},
      {Text::UsePost, 405, [](const Servers& s) { return asOwner(*s.main, "GET", "/api/stats/ignore?on=1"); }},
      {Text::IgnoreSwitchInvalid, 400,
       [](const Servers& s) { return asOwner(*s.main, "POST", "/api/stats/ignore?on=2"); }},
      {Text::NeedsOwnerToken, 404,
       [](const Servers& s) { return httpRequest(s.broken->port(), "POST", "/api/stats/ignore?on=1"); }},
      {Text::OwnerTokenRequired, 401, [](const Servers& s) { return askMessages(*s.main, nullptr); }},
      {Text::OwnerTokenInvalid, 401, [](const Servers& s) { return askMessages(*s.main, "Bearer wrong"); }},
      {Text::TooManyAttempts, 429,
       [](const Servers& s) {
         // The scenario before this one has already spent a failed attempt, so the number needed
         // here is not fixed. The bound of 12 ends the loop if the limit never takes hold, and the
         // status check then fails on the last answer.
         HttpResponse res;
         for (int i = 0; i < 12 && res.status != 429; ++i) res = askMessages(*s.main, "Bearer wrong");
         return res;
       }},
      {Text::PageNotFound, 404, [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/missing.html"); }},
      {Text::Forbidden, 403, [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/fifo"); }},
      {Text::InternalServerError, 500, [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/loop"); }},
      {Text::RangeNotSatisfiable, 416,
       [](const Servers& s) { return httpRequest(s.main->port(), "GET", "/a.txt", {}, {{"Range", "bytes=100-"}}); }},
      {Text::NoHostForHttps, 400,
       [](const Servers& s) { return httpRequest(s.tls->port(), "GET", "/", {}, {{"Host", "bad host"}}); }},
      {Text::MovedPermanently, 301, [](const Servers& s) { return httpRequest(s.main->port(), "GET", "//a.txt"); }},
  };
  return all;
}

// How the text stands in the answer's body: as a JSON string in an envelope, as it is elsewhere.
std::string asWritten(const HttpResponse& res, std::string_view text) {
  // Anything else, such as a plain error page, carries the text without escapes.
  if (res.header("Content-Type") != "application/json") return std::string(text);
  std::string out;
  for (const char c : text) {
    // Only the newline, the quote and the backslash are covered. The timeout texts need the first,
    // as they begin with a newline; a text with another control character would need a case of its
    // own here.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(LanguageTable, EveryTextHasOneScenarioAndItsDefaultForm) {
  // The cast relies on the values of Text running from 0 to kTextCount - 1 without a gap.
  for (std::size_t i = 0; i < orvane::lang::kTextCount; ++i) {
    const auto text = static_cast<Text>(i);
    const std::string key(orvane::lang::textKey(text));
    SCOPED_TRACE(key);
    std::size_t found = 0;
    // Counts and does not stop at the first find, so a second scenario for the same text fails as
    // well.
    for (const auto& scenario : scenarios()) found += scenario.text == text ? 1 : 0;
    EXPECT_EQ(found, 1u) << "each text of the table is provoked by exactly one scenario";
    // Has to be an ASSERT, since at() below throws when the key is missing.
    ASSERT_TRUE(kDefaultForms.contains(key)) << "a new text needs its default form here";
    // Texts() is built without a language, so this checks which one is the default as well as the
    // wording.
    EXPECT_EQ(Texts()[text], kDefaultForms.at(key)) << "the default keeps the text the server has always written";
  }
  // The loop finds texts without a default form. This finds the reverse, a form left in the map
  // for a key that the table does not have.
  EXPECT_EQ(kDefaultForms.size(), orvane::lang::kTextCount);
}

// The parameter is the value for ORVANE_LANGUAGE, with nullopt for a server that is not given the
// setting.
class ServerLanguage : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(ServerLanguage, EveryTextOfTheTableIsWrittenInIt) {
  const std::optional<std::string>& setting = GetParam();
  // The result of languageNamed is used without a check, so the parameters have to be names it
  // knows. An unset language is expected to come out as Indonesian.
  const Language language = setting ? *orvane::lang::languageNamed(*setting) : Language::Indonesian;
  const Texts texts(language);
  // New servers for each parameter, because the scenarios use up the contact limit, block the
  // sessions' file and end with the address shut out of the owner's routes.
  const Servers servers(setting);

  std::vector<std::future<HttpResponse>> slowAnswers;
  for (const auto& scenario : scenarios()) {
    if (scenario.slow) {
      // The slow requests start first and run side by side while the quick ones go on, so
      // deadlines of 10 and 20 seconds cost about 20 and not 30. The captured references hold
      // because servers is declared before the futures, and the destructor of an async future
      // waits for its call.
      slowAnswers.push_back(std::async(std::launch::async, [&servers, &scenario] { return scenario.ask(servers); }));
    }
  }
  const auto check = [&](const Scenario& scenario, const HttpResponse& res) {
    const std::string_view form = texts[scenario.text];
    SCOPED_TRACE(std::string(orvane::lang::textKey(scenario.text)) + ": " + res.raw);
    EXPECT_EQ(res.status, scenario.status);
    // Searches and does not compare whole bodies, because the text may stand inside an envelope or
    // beside other output.
    EXPECT_NE(res.body.find(asWritten(res, form)), std::string::npos) << "missing: " << form;
    if (!setting) {
      // The server and this test draw on the same table, so a changed default would go unseen
      // above. This ties the answer to the fixed list as well.
      EXPECT_EQ(form, kDefaultForms.at(std::string(orvane::lang::textKey(scenario.text))));
    }
    // Never the other language's form beside it.
    const std::string_view indonesian = Texts(Language::Indonesian)[scenario.text];
    // A text that reads the same in both languages cannot be told apart, so its absence is not
    // asked for.
    if (language != Language::Indonesian && indonesian != form) {
      EXPECT_EQ(res.body.find(asWritten(res, indonesian)), std::string::npos);
    }
  };
  std::size_t slowIndex = 0;
  for (const auto& scenario : scenarios()) {
    // One at a time and in the order of the list, because a scenario may rely on what an earlier
    // one did: MessageUpdated needs the message that MessageSent stored.
    if (!scenario.slow) check(scenario, scenario.ask(servers));
  }
  for (const auto& scenario : scenarios()) {
    // Both loops walk the same list and take the slow scenarios in the same order, so the n-th
    // future belongs to the n-th of them. get() waits for the answer, and the checks run on the
    // test's own thread.
    if (scenario.slow) check(scenario, slowAnswers[slowIndex++].get());
  }

  // The site's pages learn the language from the server.
  const auto asked = httpRequest(servers.main->port(), "GET", "/api/language");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body,
            "{\"success\":true,\"data\":{\"language\":\"" + std::string(orvane::lang::languageCode(language)) + "\"}}\n");
}

// In the naming function param is GoogleTest's description of the case, whose own param member
// holds the value. The names end in unset, id or en.
INSTANTIATE_TEST_SUITE_P(Settings, ServerLanguage,
                         ::testing::Values(std::nullopt, std::optional<std::string>("id"),
                                           std::optional<std::string>("en")),
                         [](const auto& param) { return param.param ? *param.param : std::string("unset"); });

// Uses TEST and not TEST_P, so it has no parameter and runs once, without the servers of the test
// above.
TEST(ServerLanguage, AnUnknownLanguageStopsTheStart) {
  ServerOptions options;
  options.env = {{"ORVANE_LANGUAGE", "fr"}};
  // This server is meant never to become ready, so the constructor must not wait for it; waitExit
  // below does the waiting, for ten seconds at most.
  options.waitUntilReady = false;
  TestServer server(options);
  const int status = server.waitExit(std::chrono::seconds(10));
  // The exit status can be read only if the process ended by itself, so this has to hold before
  // WEXITSTATUS means anything.
  ASSERT_TRUE(WIFEXITED(status)) << server.log();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(server.log().find("Settings error: ORVANE_LANGUAGE=\"fr\": expected id or en\n"), std::string::npos)
      << server.log();
}

}  // namespace
