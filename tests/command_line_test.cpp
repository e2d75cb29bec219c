// The command line and the settings' checks, as an owner meets them: --version, --help and --check
// answer without listening or touching the data directory, a bad argument gets the usage, and a
// misspelled setting is named at start.
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs server commands in scratch directories and judges them by exit status, printed text and the
// files left behind. snapshot() taken before and after a --check shows that the run changed
// nothing, and namesInHelp() turns the help text into a list to hold against the manual page. Two
// tests start a real server instead: one to fill the data files that --check then counts, one to
// read the warnings in its start log. Every test has its own scratch directory, so their order
// does not matter.
constexpr std::string_view kMessage = R"({"name":"Ana","email":"ana@example.org","subject":"Hi","message":"Hello"})";

// Every entry below the directory with its content, to see that a command changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Whatever is not a regular file is marked "<dir>", so a new empty folder shows up too. Times
    // are not recorded: a file rewritten with the same bytes compares equal.
    entries[fs::relative(entry.path(), dir).string()] = entry.is_regular_file() ? readText(entry.path()) : "<dir>";
  }
  return entries;
}

// The setting names that --help lists: the first word of each line indented by two blanks after
// the heading of the settings.
std::vector<std::string> namesInHelp(const std::string& help) {
  std::vector<std::string> names;
  // Without the heading find() gives npos and substr() throws, so a changed help text fails the
  // test instead of giving an empty list.
  std::istringstream lines(help.substr(help.find("\nSettings")));
  for (std::string line; std::getline(lines, line);) {
    // With "  PORT  text" the next blank is at index 6, so substr(2, 4) gives "PORT". A third
    // blank marks a continuation line, which is skipped; a name that ends its line is taken whole,
    // since npos - 2 reaches past the end.
    if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST(CommandLine, VersionHelpAndUsageAnswerWithoutDataOrPort) {
  ScratchDir dir;
  const auto version = runServerCommand(dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(hasShape(version.out, "orvane #.#.#\n")) << version.out;
  EXPECT_EQ(version.err, "");

  const auto help = runServerCommand(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: orvane [--version | --help | --check]\n", 0), 0U) << help.out;
  for (const char* part : {"--version", "--check", "\n  PORT ", "\n  ORVANE_TLS_CERT "}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(help.err, "");

  // Exactly one known argument is accepted: an empty one is refused, and so are two that are valid
  // alone. Status 2 keeps a wrong call apart from the 1 of a failed check, and the usage goes to
  // the error stream here.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--verbose"}, {"-h"}, {"serve"}, {""},
                                              {"--check", "--help"}}) {
    const auto refused = runServerCommand(dir.path(), args);
    EXPECT_EQ(refused.status, 2) << args[0];
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("Usage: orvane [--version | --help | --check]\n"), std::string::npos) << refused.err;
  }
  // Missing data files are no error: a check in an empty directory succeeds.
  EXPECT_EQ(runServerCommand(dir.path(), {"--check"}).status, 0);
  // None of them made ./data, nor anything else.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CommandLine, CheckCountsTheStoredDataAndChangesNothing) {
  ScratchDir site;
  site.write("page.html", "<p>page</p>");
  {
    // The block ends the server before --check runs, so the counts come from files that nobody is
    // still writing.
    TestServer server(servingFrom(site));
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(httpRequest(server.port(), "POST", "/api/contact", kMessage, {{"Content-Type", "application/json"}}).status,
                200);
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(httpRequest(server.port(), "GET", "/page.html").status, 200);
    ASSERT_EQ(WEXITSTATUS(server.stop(SIGTERM)), 0);
  }
  // Two entries the server did not make, which the report must list as well. They are added before
  // the snapshot, so they belong to the expected state.
  site.write("data/notes.txt", "notes");
  fs::create_directory(site.path() / "data" / "acme");
  const auto before = snapshot(site.path());
  const auto check = runServerCommand(site.path(), {"--check"}, {{"PORT", "8181"}, {"ORVANE_COMPRESSION", "on"}});
  EXPECT_EQ(check.status, 0) << check.out;
  // The counts follow from the steps above: two posts, three page requests, five letters in
  // "notes". A closing \n in the fragment pins the end of the line as well.
  for (const char* line : {"Plain HTTP: port 8181 on every local address", "./data/messages.toon: 2 messages\n",
                           "./data/pageviews.toon: 3 page views\n", "./data/notes.txt: 5 bytes\n",
                           "./data/acme: a folder\n", "Compression: text answers in brotli or gzip",
                           "The server would start.\n"}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
  }
  EXPECT_EQ(snapshot(site.path()), before);
}

TEST(CommandLine, CheckFailsOnWhatAStartWouldRefuseOrSetAside) {
  // One directory layout and environment, with a fragment the report must contain. Cases without
  // files test the settings alone.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content ("<dir>": a directory)
    std::vector<std::pair<std::string, std::string>> env;
    std::string said;
  };
  // The torn file announces two rows but ends inside the quoted name of the first; the "views"
  // file is well formed and fails only by its kind.
  const std::vector<Case> cases = {
      {"a bad value", {}, {{"ORVANE_HSTS", "yes"}}, "Settings error: ORVANE_HSTS=\"yes\": expected on or off"},
      {"a port no listener takes", {}, {{"PORT", "no-such-service"}}, "PORT=\"no-such-service\": not a port number"},
      {"a torn messages file", {{"data/messages.toon", "messages[2]{id,name}:\n  1,\"Ana\n"}}, {},
       "./data/messages.toon: cannot be decoded"},
      {"a messages file of another kind", {{"data/messages.toon", "views[0]{path}:\n"}}, {},
       "./data/messages.toon: cannot be decoded"},
      {"a page-view log that is a directory", {{"data/pageviews.toon", "<dir>"}}, {}, "./data/pageviews.toon: unreadable"},
      {"a data directory that is a file", {{"data", "not a folder"}}, {}, "./data: not a directory"},
      {"HTTPS without its files", {}, {{"ORVANE_TLS_CERT", "missing.pem"}, {"ORVANE_TLS_KEY", "missing-key.pem"}},
       "Settings error: ORVANE_TLS_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [path, content] : c.files) {
      if (content == "<dir>") {
        fs::create_directories(dir.path() / path);
      } else {
        dir.write(path, content);
      }
    }
    const auto before = snapshot(dir.path());
    const auto check = runServerCommand(dir.path(), {"--check"}, c.env);
    // Status 1, not 2: the command was understood, and what it found is bad. Even settings errors
    // are looked for in the standard output.
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(c.said), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("The server would not start as it should"), std::string::npos) << check.out;
    // Unusable files must stay where they are: the check reports them but does not move them
    // aside.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(CommandLine, AStartNamesTheSettingAMisspeltNameMeant) {
  ScratchDir site;
  auto options = servingFrom(site);
  // The first name lacks an S; the second is correct and serves as the control, which must take
  // effect without a warning of its own.
  options.env = {{"ORVANE_COMPRESION", "on"}, {"ORVANE_DOT_FILES", "hide"}};
  TestServer server(options);
  const std::string log = server.log();
  EXPECT_NE(log.find("\u26A0\uFE0F  ORVANE_COMPRESION is not a setting of this server and is ignored; the closest is "
                     "ORVANE_COMPRESSION\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "is not a setting"), 1U) << log;
  EXPECT_NE(log.find("Dot files hidden"), std::string::npos) << log;
}

TEST(CommandLine, TheManualDocumentsEveryArgumentAndSetting) {
  const std::string manual = readText(fs::path(ORVANE_SOURCE_DIR) / "packaging" / "orvane.1");
  ASSERT_FALSE(manual.empty());
  ScratchDir dir;
  const auto help = runServerCommand(dir.path(), {"--help"});
  const auto names = namesInHelp(help.out);
  // Guards the loop below: if the help's layout changed and few names were found, it would pass
  // having compared next to nothing.
  ASSERT_GT(names.size(), 20U) << help.out;
  for (const auto& name : names) {
    // The name must fill its .B line, so a name that is only part of a longer one does not count.
    EXPECT_NE(manual.find("\n.B " + name + "\n"), std::string::npos) << name << " is not in orvane(1)";
  }
  // The manual page writes each hyphen as \-, hence the doubled backslashes.
  for (const char* argument : {"\n.B \\-\\-version\n", "\n.B \\-\\-help\n", "\n.B \\-\\-check\n"}) {
    EXPECT_NE(manual.find(argument), std::string::npos) << argument;
  }
}

}  // namespace
}  // namespace orvane::testing
