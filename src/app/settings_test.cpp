// Reading every setting: defaults, values refused with their reason, the owner's token.
#include "app/settings.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using orvane::app::readSettings;

// The lookup of readSettings over the variables of env.
auto lookupIn(const std::map<std::string, std::string>& env) {
  // Captures the map by reference and hands out pointers into its strings, so the map must outlive
  // every call of the returned function. A map written inline, as in
  // readSettings(lookupIn({...})), lives until the end of that full statement, which covers the
  // whole read.
  return [&env](const char* name) -> const char* {
    auto found = env.find(name);
    // A name that is absent gives nullptr, the lookup's sign for an unset variable; a name mapped
    // to "" would give a pointer to an empty string instead.
    return found == env.end() ? nullptr : found->second.c_str();
  };
}

// Answers nullptr for every name, so what is checked here is the defaults alone, with no value
// from the test's own environment mixed in.
TEST(Settings, NothingSetTurnsNothingOn) {
  auto settings = readSettings([](const char*) -> const char* { return nullptr; });
  // ASSERT rather than EXPECT: the lines below reach into the result, so the test must end here if
  // the read failed, and the streamed error says why.
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->delivery.notifies());
  EXPECT_FALSE(settings->contactGuard.limit);
  EXPECT_TRUE(settings->contactGuard.honeypot.empty());
  EXPECT_FALSE(settings->hideDotFiles);
  EXPECT_FALSE(settings->compression);
  EXPECT_FALSE(settings->ownerToken);
  EXPECT_EQ(settings->port, "8080");
  // Paths compare by their elements without touching the disk, so "./data" and "data" would count
  // as different here.
  EXPECT_EQ(settings->dataDirectory, "./data");
  EXPECT_EQ(settings->siteRoot, ".");
}

// An empty PORT gives the default just as an unset one does, while " 80" keeps its blank and
// "http" passes although it is no number.
TEST(Settings, PortIsTakenUnchanged) {
  const struct {
    const char* value;  // nullptr: unset
    const char* port;
  } cases[] = {{nullptr, "8080"}, {"", "8080"}, {"9090", "9090"}, {" 80", " 80"}, {"http", "http"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // Answers for PORT alone and reports every other variable as unset. The string_view makes the
    // comparison go by characters; comparing two const char* would compare addresses.
    auto settings = readSettings([&](const char* name) -> const char* {
      return std::string_view(name) == "PORT" ? c.value : nullptr;
    });
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->port, c.port);
  }
}

// Sets one variable per row and compares the whole message, so its shape, NAME="value": reason, is
// pinned as well. Two rows hold well-formed values refused for what is absent beside them:
// "weekly" without a notification route and an ACME e-mail address without domains.
TEST(Settings, RefusalNamesTheVariableAndValue) {
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"ORVANE_NOTIFY_FORMAT", "xml", "ORVANE_NOTIFY_FORMAT=\"xml\": expected json or text"},
      {"ORVANE_NOTIFY_MAIL", "Owner <o@example.org>",
       "ORVANE_NOTIFY_MAIL=\"Owner <o@example.org>\": not a plain e-mail address (name@example.org)"},
      {"ORVANE_CONTACT_HONEYPOT", "Email", "ORVANE_CONTACT_HONEYPOT=\"Email\": a member the message itself uses"},
      {"ORVANE_NOTIFY_URL", "mailto:x@y", "ORVANE_NOTIFY_URL=\"mailto:x@y\": the URL must begin with http:// or https://"},
      {"ORVANE_OWNER_TOKEN_FILE", "/nonexistent/owner-token",
       "ORVANE_OWNER_TOKEN_FILE=\"/nonexistent/owner-token\": cannot read the token file: No such file or directory"},
      {"ORVANE_PUBLIC_STATS", "yes", "ORVANE_PUBLIC_STATS=\"yes\": expected 1 or 0"},
      {"ORVANE_STATS_DIGEST", "daily", "ORVANE_STATS_DIGEST=\"daily\": expected weekly"},
      {"ORVANE_STATS_DIGEST", "weekly",
       "ORVANE_STATS_DIGEST=\"weekly\": needs ORVANE_NOTIFY_URL or ORVANE_NOTIFY_MAIL to send it by"},
      {"ORVANE_DOT_FILES", "Hide", "ORVANE_DOT_FILES=\"Hide\": expected hide, or no value to serve dot files"},
      {"ORVANE_DOT_FILES", "serve", "ORVANE_DOT_FILES=\"serve\": expected hide, or no value to serve dot files"},
      {"ORVANE_COMPRESSION", "yes", "ORVANE_COMPRESSION=\"yes\": expected on"},
      {"ORVANE_LANGUAGE", "EN", "ORVANE_LANGUAGE=\"EN\": expected id or en"},
      {"ORVANE_LANGUAGE", "fr", "ORVANE_LANGUAGE=\"fr\": expected id or en"},
      {"ORVANE_SYMLINKS", "Inside", "ORVANE_SYMLINKS=\"Inside\": expected inside or follow"},
      {"ORVANE_ACME_DOMAINS", "localhost",
       "ORVANE_ACME_DOMAINS=\"localhost\": \"localhost\": not a full domain name (example.org)"},
      {"ORVANE_ACME_EMAIL", "o@example.org",
       "ORVANE_ACME_EMAIL=\"o@example.org\": has no effect without ORVANE_ACME_DOMAINS"},
  };
  for (const auto& c : cases) {
    // Several rows share a name (two for ORVANE_LANGUAGE, for example), so a failure's trace
    // narrows it to the variable, and the compared messages show the value.
    SCOPED_TRACE(c.name);
    auto settings = readSettings([&](const char* name) -> const char* {
      return std::string_view(name) == c.name ? c.value : nullptr;
    });
    // Ends the test at the first value that is accepted by mistake, before its error is asked for.
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), c.error);
  }
}

// Either route is enough by itself for the weekly digest; the refusal of "weekly" with neither is
// a row of the test above.
TEST(Settings, WeeklyDigestGoesByTheRoutesSet) {
  for (const char* route : {"ORVANE_NOTIFY_URL", "ORVANE_NOTIFY_MAIL"}) {
    SCOPED_TRACE(route);
    // A named map, because the lookup built from it refers to it and both are used in a later
    // statement than the one that fills it.
    const std::map<std::string, std::string> env = {
        {route, std::string_view(route) == "ORVANE_NOTIFY_URL" ? "http://127.0.0.1:9/hook" : "owner@example.org"},
        {"ORVANE_STATS_DIGEST", "weekly"}};
    auto settings = readSettings(lookupIn(env));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_TRUE(settings->weeklyDigest);
  }
  // The dependence runs one way only: a route without ORVANE_STATS_DIGEST is accepted and leaves
  // the digest off.
  auto unset = readSettings(lookupIn({{"ORVANE_NOTIFY_MAIL", "owner@example.org"}}));
  ASSERT_TRUE(unset) << unset.error();
  EXPECT_FALSE(unset->weeklyDigest);
}

// Every switch takes on and off, and the words it took before.
TEST(Settings, EverySwitchTakesOnAndOff) {
  // The third column tells whether the feature is on, not what the field holds. For
  // ORVANE_DOT_FILES "on" means that dot files are served, so "hide" and "off" both expect false,
  // and "show" and "on" both expect true.
  const struct {
    const char* name;
    const char* value;
    bool on;
  } cases[] = {
      {"ORVANE_COMPRESSION", "on", true},   {"ORVANE_COMPRESSION", "off", false},
      {"ORVANE_PUBLIC_STATS", "1", true},   {"ORVANE_PUBLIC_STATS", "on", true},
      {"ORVANE_PUBLIC_STATS", "0", false},  {"ORVANE_PUBLIC_STATS", "off", false},
      {"ORVANE_DOT_FILES", "hide", false},  {"ORVANE_DOT_FILES", "off", false},
      {"ORVANE_DOT_FILES", "show", true},   {"ORVANE_DOT_FILES", "on", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto settings = readSettings(lookupIn({{c.name, c.value}}));
    ASSERT_TRUE(settings) << settings.error();
    const std::string_view name = c.name;
    // Picks the field that belongs to the row's variable. The last branch takes every name not
    // matched before it, so a row for another variable needs a branch of its own. It is negated
    // because the field says hide while the table says shown: "hide" sets hideDotFiles to true,
    // which gives false here.
    const bool on = name == "ORVANE_COMPRESSION"    ? settings->compression
                    : name == "ORVANE_PUBLIC_STATS" ? settings->publicStats
                                                    : !settings->hideDotFiles;
    EXPECT_EQ(on, c.on);
  }
  // The words must match exactly: no other case, no blank before them, no synonyms and no number
  // besides those listed for the variable.
  for (const char* value : {"On", "OFF", "yes", "true", "2", " on"}) {
    SCOPED_TRACE(value);
    for (const char* name : {"ORVANE_COMPRESSION", "ORVANE_PUBLIC_STATS", "ORVANE_DOT_FILES", "ORVANE_HTTP2"}) {
      // Checks only that the value is refused, not why. ORVANE_HTTP2 is read here without
      // certificates, where "off" would be accepted, so the refusal of "OFF" does come from its
      // spelling.
      EXPECT_FALSE(readSettings(lookupIn({{name, value}}))) << name;
    }
  }
}

TEST(Settings, ReadsTheTrustedProxies) {
  // One address inside the default and one outside it: the two swap places once a list is given.
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const auto lan = boost::asio::ip::make_address("10.1.2.3");
  auto unset = readSettings(lookupIn({}));
  ASSERT_TRUE(unset) << unset.error();
  EXPECT_TRUE(unset->trustedProxies.contains(loopback));
  EXPECT_FALSE(unset->trustedProxies.contains(lan));
  auto set = readSettings(lookupIn({{"ORVANE_TRUSTED_PROXIES", "10.0.0.0/8, 2001:db8::/32"}}));
  ASSERT_TRUE(set) << set.error();
  EXPECT_FALSE(set->trustedProxies.contains(loopback)) << "the list replaces the default";
  EXPECT_TRUE(set->trustedProxies.contains(lan));
  // One bad entry refuses the whole list, though the first is valid; the message quotes the full
  // value and then the entry at fault.
  auto wrong = readSettings(lookupIn({{"ORVANE_TRUSTED_PROXIES", "10.0.0.0/8, proxy.lan"}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "ORVANE_TRUSTED_PROXIES=\"10.0.0.0/8, proxy.lan\": \"proxy.lan\" is not an IP address or CIDR prefix");
}

// The owner's token from ORVANE_OWNER_TOKEN_FILE, or else from the credential systemd passed.
TEST(Settings, ReadsTheOwnerTokenFromItsFileOrTheCredentials) {
  // mkdtemp replaces the six X's in place and creates the directory, so it needs a writable
  // string, and dir can be set from it only after the call.
  std::string pattern = (std::filesystem::path(testing::TempDir()) / "settings-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string own = (dir / "own-token").string();
  // The newline ends the line and is not part of the token: the rows below expect a match without
  // it. The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it. The token has 29 characters, within the 24 to 1024 allowed.
  std::ofstream(own) << "own-token-own-token-own-token\n";
  const std::filesystem::path credentials = dir / "credentials";
  std::filesystem::create_directory(credentials);
  // A credentials directory without an owner-token file means no token and no error, unlike an
  // ORVANE_OWNER_TOKEN_FILE that names a missing file, which is refused.
  const std::filesystem::path emptyCredentials = dir / "empty";
  std::filesystem::create_directory(emptyCredentials);
  std::ofstream(credentials / "owner-token") << "credential-credential-credential";

  // The row with both sources set fixes the order of precedence: the named file wins over the
  // credential. The two tokens differ so that the test can tell which one was read.
  const struct {
    std::map<std::string, std::string> env;
    const char* accepted;  // nullptr: no token
    bool publicStats;
  } cases[] = {
      {{}, nullptr, false},
      {{{"ORVANE_OWNER_TOKEN_FILE", own}}, "own-token-own-token-own-token", false},
      {{{"CREDENTIALS_DIRECTORY", credentials.string()}}, "credential-credential-credential", false},
      {{{"CREDENTIALS_DIRECTORY", credentials.string()}, {"ORVANE_OWNER_TOKEN_FILE", own}},
       "own-token-own-token-own-token", false},
      {{{"CREDENTIALS_DIRECTORY", emptyCredentials.string()}}, nullptr, false},
      {{{"ORVANE_OWNER_TOKEN_FILE", own}, {"ORVANE_PUBLIC_STATS", "1"}}, "own-token-own-token-own-token", true},
      {{{"ORVANE_OWNER_TOKEN_FILE", own}, {"ORVANE_PUBLIC_STATS", "0"}}, "own-token-own-token-own-token", false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    auto settings = readSettings(lookupIn(c.env));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->publicStats, c.publicStats);
    // Stops the test on a mismatch, so that the optional is dereferenced below only when it holds
    // a token.
    ASSERT_EQ(settings->ownerToken.has_value(), c.accepted != nullptr);
    if (c.accepted) {
      EXPECT_TRUE(settings->ownerToken->matches(c.accepted));
      // Has the credential's length and differs from it in the last letter alone, so in the
      // credential row a match on a prefix or on the length would show up.
      EXPECT_FALSE(settings->ownerToken->matches("credential-credential-credentiaX"));
    }
  }

  // Opening the file again truncates it, leaving just the 5 characters that the message counts.
  // This has to come after the loop, whose credential rows need the long token.
  std::ofstream(credentials / "owner-token") << "short";
  auto shortCredential = readSettings([&](const char* name) -> const char* {
    return std::string_view(name) == "CREDENTIALS_DIRECTORY" ? credentials.c_str() : nullptr;
  });
  ASSERT_FALSE(shortCredential);
  // The message names the variable that was set, CREDENTIALS_DIRECTORY, with the directory as its
  // value, and only then the file inside it.
  EXPECT_EQ(shortCredential.error(), "CREDENTIALS_DIRECTORY=\"" + credentials.string() +
                                          "\": owner-token: the token must be 24 to 1024 characters long; it has 5");
  std::filesystem::remove_all(dir);
}

// HTTPS: both files or neither, a key its owner alone may read, and the settings that only make
// sense with it.
TEST(Settings, ReadsTheTlsSettingsAndRefusesTheirBadValues) {
  std::string pattern = (std::filesystem::path(testing::TempDir()) / "settings-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string cert = (dir / "fullchain.pem").string();
  const std::string key = (dir / "privkey.pem").string();
  const std::string openKey = (dir / "open.pem").string();
  const std::string groupKey = (dir / "group.pem").string();
  // The content is no real certificate or key, and the rows below are accepted all the same:
  // reading the settings looks at the files, not at what the PEM holds.
  for (const auto& file : {cert, key, openKey, groupKey}) std::ofstream(file) << "PEM\n";
  using std::filesystem::perms;
  // permissions replaces the whole mode by default, so the result does not depend on the umask.
  // The key gets 0600, openKey 0444 and groupKey 0440, the modes that the refusals print.
  std::filesystem::permissions(key, perms::owner_read | perms::owner_write);
  std::filesystem::permissions(openKey, perms::owner_read | perms::group_read | perms::others_read);
  std::filesystem::permissions(groupKey, perms::owner_read | perms::group_read);

  // The defaults let a refused row stop after its message. The messages hold marks such as {cert}
  // in place of the paths, which are known only once the temporary directory exists.
  const struct {
    std::map<std::string, std::string> env;
    const char* error;  // nullptr: accepted
    const char* httpsPort = "443";
    bool redirect = true;
    bool hsts = false;
    bool http2 = true;
  } cases[] = {
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}}, nullptr, "443", true, false},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HTTPS_PORT", "8443"},
        {"ORVANE_HTTP_REDIRECT", "off"}, {"ORVANE_HSTS", "on"}},
       nullptr, "8443", false, true},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HTTP_REDIRECT", "on"}, {"ORVANE_HSTS", "off"}},
       nullptr, "443", true, false},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HTTP2", "on"}}, nullptr, "443", true, false, true},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HTTP2", "off"}}, nullptr, "443", true, false, false},
      {{{"ORVANE_TLS_CERT", cert}}, "ORVANE_TLS_CERT=\"{cert}\": needs ORVANE_TLS_KEY as well"},
      {{{"ORVANE_TLS_KEY", key}}, "ORVANE_TLS_KEY=\"{key}\": needs ORVANE_TLS_CERT as well"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", openKey}},
       "ORVANE_TLS_KEY=\"{open}\": readable by group or others (mode 0444): make it readable by its owner alone "
       "(chmod 600)"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", groupKey}},
       "ORVANE_TLS_KEY=\"{group}\": readable by group or others (mode 0440): make it readable by its owner alone "
       "(chmod 600)"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", (dir / "none.pem").string()}},
       "ORVANE_TLS_KEY=\"{dir}/none.pem\": No such file or directory"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", dir.string()}}, "ORVANE_TLS_KEY=\"{dir}\": not a regular file"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HTTPS_PORT", "0"}},
       "ORVANE_HTTPS_PORT=\"0\": expected a port number from 1 to 65535"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HTTPS_PORT", "https"}},
       "ORVANE_HTTPS_PORT=\"https\": expected a port number from 1 to 65535"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HTTPS_PORT", "65536"}},
       "ORVANE_HTTPS_PORT=\"65536\": expected a port number from 1 to 65535"},
      {{{"ORVANE_HTTPS_PORT", "8443"}}, "ORVANE_HTTPS_PORT=\"8443\": needs ORVANE_TLS_CERT and ORVANE_TLS_KEY"},
      {{{"ORVANE_HSTS", "on"}}, "ORVANE_HSTS=\"on\": needs ORVANE_TLS_CERT and ORVANE_TLS_KEY"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HSTS", "yes"}},
       "ORVANE_HSTS=\"yes\": expected on or off"},
      {{{"ORVANE_HTTP_REDIRECT", "no"}}, "ORVANE_HTTP_REDIRECT=\"no\": expected on or off"},
      {{{"ORVANE_HTTP2", "on"}}, "ORVANE_HTTP2=\"on\": needs ORVANE_TLS_CERT and ORVANE_TLS_KEY"},
      {{{"ORVANE_TLS_CERT", cert}, {"ORVANE_TLS_KEY", key}, {"ORVANE_HTTP2", "h2"}},
       "ORVANE_HTTP2=\"h2\": expected on or off"},
  };
  // Works on its own copy of the message and puts the real paths in place of the marks, so
  // "{dir}/none.pem" becomes the full path of a file that was never created.
  auto expand = [&](std::string text) {
    for (const auto& [name, value] : {std::pair{"{open}", openKey}, std::pair{"{group}", groupKey},
                                      std::pair{"{cert}", cert}, std::pair{"{key}", key},
                                      std::pair{"{dir}", dir.string()}}) {
      // The search goes on behind the inserted path, so text that came from a path is never
      // expanded again and the loop ends even if a path contained a mark.
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, std::string_view(name).size(), value);
      }
    }
    return text;
  };
  int row = 0;
  for (const auto& c : cases) {
    // The rows have no names, so the trace shows the row's index, counted from 0.
    SCOPED_TRACE(row++);
    auto settings = readSettings(lookupIn(c.env));
    // A refused row has no settings to look at, so it ends with its message; the checks after this
    // block are for accepted rows.
    if (c.error != nullptr) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error(), expand(c.error));
      continue;
    }
    ASSERT_TRUE(settings) << settings.error();
    // Separate from the check before it: the read may succeed with tls empty, and the lines below
    // dereference it.
    ASSERT_TRUE(settings->tls);
    EXPECT_EQ(settings->tls->certificate, cert);
    EXPECT_EQ(settings->tls->key, key);
    EXPECT_EQ(settings->tls->httpsPort, c.httpsPort);
    EXPECT_EQ(settings->tls->redirectPlain, c.redirect);
    EXPECT_EQ(settings->tls->hsts, c.hsts);
    EXPECT_EQ(settings->tls->http2, c.http2);
  }
  auto plain = readSettings([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
  // Turning HTTP/2 off needs no TLS: there is nothing to turn off.
  auto plainOff = readSettings(lookupIn({{"ORVANE_HTTP2", "off"}}));
  ASSERT_TRUE(plainOff) << plainOff.error();
  EXPECT_FALSE(plainOff->tls);
  std::filesystem::remove_all(dir);
}

// Sets many variables together to show that each reaches its own field and that none of them
// refuses another.
TEST(Settings, ReadsEveryRoute) {
  const std::map<std::string, std::string> env = {
      {"ORVANE_NOTIFY_URL", "https://ntfy.sh/x"}, {"ORVANE_NOTIFY_FORMAT", "text"},
      {"ORVANE_NOTIFY_MAIL", "owner@example.org"}, {"ORVANE_CONTACT_LIMIT", "3/60"},
      {"ORVANE_CONTACT_HONEYPOT", "website"},      {"ORVANE_NOTIFY_FIRST_RETRY_MS", "200"},
      {"ORVANE_DOT_FILES", "hide"},                {"ORVANE_COMPRESSION", "on"},
      {"ORVANE_LANGUAGE", "en"},
      {"ORVANE_SYMLINKS", "inside"},
  };
  auto settings = readSettings(lookupIn(env));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->delivery.webhook);
  EXPECT_EQ(settings->delivery.format, orvane::notify::WebhookFormat::Text);
  EXPECT_EQ(settings->delivery.mailTo, "owner@example.org");
  // "3/60" is split at the slash; the number before it is the count.
  EXPECT_EQ(settings->contactGuard.limit->count, 3u);
  EXPECT_EQ(settings->contactGuard.honeypot, "website");
  EXPECT_EQ(settings->delivery.firstRetry, std::chrono::milliseconds(200));
  EXPECT_TRUE(settings->hideDotFiles);
  EXPECT_TRUE(settings->compression);
  EXPECT_EQ(settings->language, orvane::lang::Language::English);
  EXPECT_TRUE(settings->linksInsideOnly);
}

// Automatic certificates: their settings, and HTTPS serving them when no certificate files are given.
TEST(Settings, ReadsTheAutomaticCertificateSettings) {
  const auto read = [](std::map<std::string, std::string> env) {
    // Unlike lookupIn, this function owns its map, so the callers can pass a temporary. The map is
    // gone once read returns, so the settings checked afterwards must hold copies of its strings.
    return readSettings([env = std::move(env)](const char* name) -> const char* {
      auto found = env.find(name);
      return found == env.end() ? nullptr : found->second.c_str();
    });
  };
  // No certificate files are named, yet ORVANE_HTTPS_PORT is accepted, because naming domains
  // turns HTTPS on; the port alone is refused in the TLS test.
  auto settings = read({{"ORVANE_ACME_DOMAINS", "example.org, www.example.org"},
                        {"ORVANE_ACME_EMAIL", "owner@example.org"},
                        {"ORVANE_ACME_DIRECTORY", "https://ca.example:14000/dir"},
                        {"ORVANE_ACME_RENEW_DAYS", "20"},
                        {"ORVANE_HTTPS_PORT", "8443"}});
  ASSERT_TRUE(settings) << settings.error();
  // The list is split at the comma, the blank after it dropped and the order kept.
  EXPECT_EQ(settings->acme.domains, (std::vector<std::string>{"example.org", "www.example.org"}));
  EXPECT_EQ(settings->acme.email, "owner@example.org");
  EXPECT_EQ(settings->acme.directory, "https://ca.example:14000/dir");
  EXPECT_EQ(settings->acme.renewBefore, std::chrono::days(20));
  ASSERT_TRUE(settings->tls);
  EXPECT_TRUE(settings->tls->automatic);
  // Both paths are built from the default data directory, "./data". The test creates neither file,
  // and the read must still succeed, since the certificate may yet have to be ordered.
  EXPECT_EQ(settings->tls->certificate, std::filesystem::path("./data/acme/current/certificate.pem"));
  EXPECT_EQ(settings->tls->key, std::filesystem::path("./data/acme/current/key.pem"));
  EXPECT_EQ(settings->tls->httpsPort, "8443");

  // A domain alone is enough; the directory, the renewal time and the first retry then take their
  // defaults.
  auto defaults = read({{"ORVANE_ACME_DOMAINS", "example.org"}});
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->acme.directory, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(defaults->acme.renewBefore, std::chrono::days(30));
  EXPECT_EQ(defaults->acme.firstRetry, std::chrono::minutes(1));

  // A plain http directory is refused even though it is a well-formed URL.
  auto plain = read({{"ORVANE_ACME_DOMAINS", "example.org"}, {"ORVANE_ACME_DIRECTORY", "http://ca.example/dir"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "ORVANE_ACME_DIRECTORY=\"http://ca.example/dir\": the directory must be an https:// URL");
  // 0 lies just below the accepted range of 1 to 3650 days.
  auto days = read({{"ORVANE_ACME_DOMAINS", "example.org"}, {"ORVANE_ACME_RENEW_DAYS", "0"}});
  ASSERT_FALSE(days);
  EXPECT_EQ(days.error(), "ORVANE_ACME_RENEW_DAYS=\"0\": expected whole days from 1 to 3650");
  auto nothing = read({});
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(nothing->tls) << "nothing set turns nothing on";
}

}  // namespace
