/*
 * Checks that the settings table agrees with the code around it: with the variables readSettings
 * asks for, with the warnings made from an environment and with the help text. The tests run on
 * made-up lookups, environments and argument lists, so the real environment has no part in them.
 * Where they go through settingRows(), a new row is tested without a change here. The command line
 * is tested in the same place because its help is printed from the same table.
 */
#include "app/setting_table.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "app/settings.hpp"

namespace orvane::app {
namespace {

// Every variable that reading the settings looks at has its row: a setting added without one fails
// here rather than being missing from --help and warned about as unknown.
TEST(SettingTable, HoldsEveryVariableTheSettingsRead) {
  std::set<std::string> asked;
  // Records each name asked for and answers that it is unset, so readSettings runs to its end on
  // the defaults. A variable that is looked up only when another one is set would not be recorded.
  auto lookup = [&asked](const char* name) -> const char* {
    asked.insert(name);
    return nullptr;
  };
  ASSERT_TRUE(readSettings(lookup));
  // Without this an empty set would let the loop below pass having tested nothing.
  ASSERT_FALSE(asked.empty());
  for (const auto& name : asked) EXPECT_TRUE(isKnownSetting(name)) << name << " has no row in the settings table";
}

TEST(SettingTable, NamesAreUniqueAndEachHasOneLineOfHelp) {
  std::set<std::string_view> seen;
  for (const SettingRow& row : settingRows()) {
    EXPECT_TRUE(seen.insert(row.name).second) << row.name << " twice";
    EXPECT_FALSE(row.help.empty()) << row.name;
    EXPECT_EQ(row.help.find('\n'), std::string_view::npos) << row.name;
    EXPECT_NE(row.help.back(), '.') << row.name;
  }
}

TEST(SettingTable, TheClosestNameIsTheOneMeant) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ORVANE_HTTPS_PROT", "ORVANE_HTTPS_PORT"},          // two letters swapped
      {"ORVANE_COMPRESION", "ORVANE_COMPRESSION"},         // a letter left out
      {"ORVANE_TLS_CERTIFICATE", "ORVANE_TLS_CERT"},       // a longer name
      {"ORVANE_dot_files", "ORVANE_DOT_FILES"},            // lower case
      {"ORVANE_NOTIFY_EMAIL", "ORVANE_NOTIFY_MAIL"},       // a letter added
      {"ORVANE_ACME_DOMAIN", "ORVANE_ACME_DOMAINS"},
      {"ORVANE_PORT", "PORT"},
  };
  // The distances differ in kind: ORVANE_TLS_CERTIFICATE is 7 removals from its setting and still
  // has to win, while ORVANE_PORT wins only because the prefix is also left off.
  for (const auto& [typed, meant] : cases) EXPECT_EQ(closestSetting(typed), meant) << typed;
}

TEST(SettingTable, WarnsOfOwnPrefixedNamesOnlyThatNoSettingHas) {
  const char* env[] = {"PATH=/usr/bin",
                       "ORVANE_COMPRESSION=on",
                       "ORVANE_HTTPS_PROT=8443",
                       "ORVANE_ODD",
                       "PORTS=1",
                       "orvane_compression=on",
                       "ORVANE_FAILPOINT=x",
                       nullptr};
  const auto lines = unknownSettingWarnings(env);
  // Two of the seven entries qualify. PATH and PORTS lack the prefix, orvane_compression has it in
  // lower case, and ORVANE_COMPRESSION and ORVANE_FAILPOINT have rows. ORVANE_ODD also covers an
  // entry without a value.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "\u26A0\uFE0F  ORVANE_HTTPS_PROT is not a setting of this server and is ignored; the closest is "
            "ORVANE_HTTPS_PORT");
  EXPECT_NE(lines[1].find("ORVANE_ODD is not a setting"), std::string::npos);
  EXPECT_TRUE(unknownSettingWarnings(nullptr).empty());
}

TEST(CommandLine, EachArgumentHasItsCommandAndAnythingElseIsAUsageError) {
  struct Case {
    std::vector<const char*> args;
    Command command;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {{"orvane"}, Command::Serve, ""},
      {{"orvane", "--version"}, Command::Version, ""},
      {{"orvane", "--help"}, Command::Help, ""},
      {{"orvane", "--check"}, Command::Check, ""},
      {{"orvane", "-h"}, Command::Usage, "-h"},
      {{"orvane", "--Help"}, Command::Usage, "--Help"},
      {{"orvane", ""}, Command::Usage, ""},
      {{"orvane", "--check", "--help"}, Command::Usage, "--help"},
      {{"orvane", "8080"}, Command::Usage, "8080"},
  };
  for (const auto& c : cases) {
    const auto got = parseCommandLine(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(got.command, c.command) << c.args.size();
    // For the empty argument refused is empty as well, just as for a command that was accepted, so
    // there the command alone shows the refusal.
    EXPECT_EQ(got.refused, c.refused);
  }
}

TEST(CommandLine, HelpListsEverySettingOnItsOwnLine) {
  const std::string help = helpText();
  for (const SettingRow& row : settingRows()) {
    // The line break, the indent and the space after the name tie the match to a whole name: a
    // bare search for PORT would also hit ORVANE_HTTPS_PORT.
    const std::string start = "\n  " + std::string(row.name) + " ";
    const auto at = help.find(start);
    ASSERT_NE(at, std::string::npos) << row.name;
    // Starts one past the match, since the match itself begins with a line break. The help must
    // then stand between the two, on the same line as its name.
    const auto end = help.find('\n', at + 1);
    EXPECT_NE(help.substr(at, end - at).find(row.help), std::string::npos) << row.name;
  }
}

}  // namespace
}  // namespace orvane::app
