// Content types by extension and by sniffing.
#include "site/content_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using orvane::site::ContentTypes;
using orvane::site::sniffContentType;

// Checks extension lookup and sniffing through the public interface alone, mostly with tables of
// named cases whose name is traced so that a failure tells which row broke. The lookup tests use
// the built-in table and a mime.types text given inline, so they do not depend on the machine's
// own file. The sniffing tests feed short heads for the signatures and parsers, then build longer
// inputs for mp3 frames and the length limit.
TEST(ContentTypes, BuiltInTableCoversTheWebsCommonTypes) {
  const ContentTypes types;
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"dir/page.HTM", "text/html; charset=utf-8"},
      {"site.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"font.woff2", "font/woff2"},
      {"paper.pdf", "application/pdf"},
      {"module.wasm", "application/wasm"},
      {"archive.tar.gz", "application/gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(types.byName(c.name), c.type);
  }
}

// Reaches nullopt in different ways: "README" and "dir.d/file" have no dot in the last path
// component, while ".hidden" and "trailingdot." give ".hidden" and ".", which the table lacks.
TEST(ContentTypes, NamesWithoutAKnownExtensionHaveNoType) {
  const ContentTypes types;
  for (const char* name : {"README", "pageviews.toon", "dir.d/file", ".hidden", "trailingdot."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(types.byName(name), std::nullopt);
  }
}

TEST(ContentTypes, MimeTypesTextAddsExtensionsButNeverOverridesBuiltIns) {
  ContentTypes types;
  // The tab, the trailing comment and the empty line exercise the splitting. "lonely/type" names
  // no extension and so adds nothing, and the html line tries to replace a built-in entry.
  types.addMimeTypes(
      "# comment line\n"
      "application/x-toon\ttoon tn  # trailing comment\n"
      "text/x-thing thing\n"
      "text/x-set; charset=latin1 setx\n"
      "application/octet-stream html\n"
      "lonely/type\n"
      "\n");
  EXPECT_EQ(types.byName("pageviews.toon"), "application/x-toon");
  // Covers a type's second extension and the lower-casing of the name together.
  EXPECT_EQ(types.byName("a.TN"), "application/x-toon");
  EXPECT_EQ(types.byName("a.thing"), "text/x-thing; charset=utf-8");
  EXPECT_EQ(types.byName("index.html"), "text/html; charset=utf-8");
}

TEST(ContentSniffing, FollowsTheWebsRulesForUnknownTypes) {
  const struct {
    const char* name;
    // A std::string, so that literals with the s suffix keep their zero bytes; without the suffix
    // the text would end at the first one.
    std::string head;
    const char* type;
  } cases[] = {
      {"doctype after white space", " \n\t<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"lower-case tag", "<html><body>", "text/html; charset=utf-8"},
      {"paragraph tag with blank", "<p class=x>", "text/html; charset=utf-8"},
      {"comment", "<!-- note -->", "text/html; charset=utf-8"},
      {"tag without terminator is not html", "<pre>text", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x24\0\0\0" "AVI LIST"s, "video/avi"},
      {"mp3 with id3", "ID3\x03\0\0\0\0\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"mp4", "\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"mp4 brand later", "\0\0\0\x18" "ftypisom\0\0\0\0iso2mp41"s, "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"woff", "wOFF\0\1\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\1\0\0"s, "font/woff2"},
      {"truetype", "\0\1\0\0\0\x10"s, "font/ttf"},
      {"opentype", "OTTO\0\x10"s, "font/otf"},
      {"gzip", "\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"plain text", "views[#1]{path,ip,user_agent,timestamp}:\n  /,\"127.0.0.1:1\",\"\",\"x\"",
       "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"escape byte is text", "\x1B[0m coloured", "text/plain; charset=utf-8"},
      {"binary", "ab\x01\x02" "cd"s, "application/octet-stream"},
      {"nul byte", "abc\0def"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some rows pin a boundary: "<pre>" must not pass as "<P", the escape byte stays text, and
    // "mp4 brand later" has "isom" as its major brand, so it matches only through the compatible
    // brand at offset 20.
    EXPECT_EQ(sniffContentType(c.head), c.type);
  }
}

TEST(ContentSniffing, FindsMp3FramesWithoutATag) {
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames.
  std::string frames(600, '\x55');
  // 0xFB selects MPEG-1 layer III, and 0x90 holds bit rate index 9 (128) and sample rate index 0
  // (44100).
  const std::string header = "\xFF\xFB\x90\x00"s;
  frames.replace(0, 4, header);
  // The second header sits exactly one frame length after the first. The filler 0x55 is neither a
  // sync byte nor binary, so it cannot affect the result.
  frames.replace(417, 4, header);
  EXPECT_EQ(sniffContentType(frames), "audio/mpeg");
  // With "abcd" in its place the first header stands alone, which is not enough for audio.
  frames.replace(417, 4, "abcd");
  EXPECT_EQ(sniffContentType(frames), "application/octet-stream");  // the header's zero byte is binary
}

TEST(ContentSniffing, LooksOnlyAtTheFirst512Bytes) {
  std::string text(512, 'a');
  // The zero byte lands at index 512, the first one beyond the limit. Were it looked at, the
  // result would be application/octet-stream.
  text.push_back('\0');
  EXPECT_EQ(sniffContentType(text), "text/plain; charset=utf-8");
}

}  // namespace
