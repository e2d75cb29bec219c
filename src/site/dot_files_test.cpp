// The dot-file rule on clean request paths.
#include "site/dot_files.hpp"

#include <gtest/gtest.h>

namespace {

// Runs isDotPath over a table of clean paths, mostly around the root exception. "/.well-knownx" is
// hidden because the exempt name must end at a slash or the path's end, and "/docs/.well-known/x"
// because the exemption holds only at the root.
TEST(DotFiles, ASegmentBeginningWithADotIsHiddenSaveWellKnown) {
  const struct {
    const char* path;
    bool hidden;
  } cases[] = {
      {"/", false},
      {"/index.html", false},
      {"/a/b.c/d", false},
      {"/file.", false},
      {"/.env", true},
      {"/.git", true},
      {"/.git/config", true},
      {"/docs/.htpasswd", true},
      {"/docs/.hidden/page.html", true},
      {"/...", true},
      {"/.well-known", false},
      {"/.well-known/", false},
      {"/.well-known/acme-challenge/token", false},
      {"/.well-known/.secret", true},
      {"/.well-knownx", true},
      {"/docs/.well-known/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(orvane::site::isDotPath(c.path), c.hidden);
  }
}

}  // namespace
