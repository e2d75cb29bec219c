/*
 * Gives tests their own directories, a temporary TZ setting, and helpers to read files, match text
 * and watch processes. ScratchDir reads through readText, and becomesGone polls processGone, which
 * also uses readText to look into /proc. Failing to create a directory throws, while an unreadable
 * file gives an empty result.
 */
#include "support/scratch.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::testing {

namespace fs = std::filesystem;

namespace {

fs::path makeScratch() {
  std::string base = (fs::path(::testing::TempDir()) / "orvane-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(base);
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie still answers signal 0, so the state letter decides. The process name may itself hold
  // spaces or parentheses, hence the search for the last ')': in "42 (a) b) Z 1" the state is two
  // characters after it.
  const std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

ScratchDir::ScratchDir() : path_(makeScratch()) {}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have taken permissions from the directory; without owner access its entries could
  // not be removed. Errors are dropped because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* current = std::getenv("TZ")) {
    hadZone_ = true;
    before_ = current;
  }
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (hadZone_) {
    ::setenv("TZ", before_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

void ScratchDir::write(const fs::path& relative, std::string_view content) const {
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ScratchDir::read(const fs::path& relative) const { return readText(path_ / relative); }

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<pid_t> readPids(const fs::path& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  // Reading stops at the first word that is not a number, and the ids before it are kept.
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Moving on by one character finds overlaps: "aa" occurs twice in "aaa". An empty part matches
  // at each position and at the end, so "abc" gives 4.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string tableHeader(std::string_view name, std::size_t count, std::string_view fields) {
  return std::string(name) + "[#" + std::to_string(count) + "]{" + std::string(fields) + "}:";
}

bool becomesGone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string shellOutput(const std::string& line) {
  const std::string command = line + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace orvane::testing
