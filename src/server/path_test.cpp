// Path cleaning, decoding and escaping.
#include "server/path.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvane::server;

// Relative paths are covered too: they keep a leading ".." and come out as "." when nothing is
// left, where a rooted path gives "/".
TEST(CleanPath, ResolvesDotsAndRepeatedSlashes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//", "/"},        {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"},    {"/a/b/..", "/a"},
      {"/a/b/../..", "/"}, {"a/../..", ".."}, {"a/b/", "a/b"},    {"./", "."},
      {"/..", "/"},      {"/a/...", "/a/..."}, {"abc/./../def", "def"},
      {"/a/b.c", "/a/b.c"}, {"a", "a"},        {".", "."},         {"..", ".."},
      {"/.a/b", "/.a/b"}, {"a/..", "."},       {"/a/", "/a"},      {"/a/b/.", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

// "/a/../" and "/a/..//" must end as a single "/", since the slash put back would otherwise double
// the root.
TEST(CanonicalRequestPath, KeepsTheTrailingSlashAndRoots) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/api/health", "/api/health"}, {"/api//health", "/api/health"}, {"/api/health/", "/api/health/"},
      {"/a/./", "/a/"},               {"/a/../", "/"},                 {"", "/"},
      {"x", "/x"},                    {"/.", "/"},                     {"/a/..//", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalRequestPath(c.in), c.out);
  }
}

TEST(PercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
  EXPECT_EQ(percentDecode("/a%20b"), "/a b");
  EXPECT_EQ(percentDecode("/%41%2f"), "/A/");
  EXPECT_EQ(percentDecode("/a+b"), "/a+b");
  // The length is given because a string built from the literal alone would stop before the NUL
  // byte that %00 decodes to.
  EXPECT_EQ(percentDecode("/%00"), std::string("/\0", 2));
  // The inputs cover an escape cut off before its first or second digit and one whose digits are
  // not hexadecimal; "%%" is too short as well.
  for (const char* bad : {"/%", "/%4", "/%zz", "/%g1", "%%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(percentDecode(bad).has_value());
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/a b/c?d#e"), "/a%20b/c%3Fd%23e");
  EXPECT_EQ(escapePath("/x:y@z;w=1,2+3$&~"), "/x:y@z;w=1,2+3$&~");
  // Each byte of a multi-byte UTF-8 character gets its own escape.
  EXPECT_EQ(escapePath("/\xC3\xA9"), "/%C3%A9");
}

TEST(HtmlEscape, EscapesMarkupCharacters) {
  // The input's ampersand is escaped once, and those the function adds are left alone.
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
