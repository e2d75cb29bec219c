// Fuzz target: records written then read back come back equal, but for the stated exceptions (invalid
// UTF-8 becomes U+FFFD; an ID beyond 2^53-1 is refused on reading; a control character refuses the write).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "text/utf8.hpp"
#include "toon/document.hpp"
#include "toon/mapping.hpp"
#include "toon/writer.hpp"

namespace {

using namespace orvane::toon;

bool refused(const std::string& s) {
  for (const char c : s) {
    if (isRefusedControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::string repaired(const std::string& s) {
  std::string out;
  orvane::text::appendReplacingInvalid(out, s);
  return out;
}

std::string text(FuzzedDataProvider& in) {
  // Mostly the awkward bytes, so quoting, escapes and delimiters come up often; a refused control
  // character only now and then, since it fails the whole write.
  static constexpr char kAwkward[] = ",|\t:\"\\-0 1e.[]{}#nulltrue\n\r\xC2\xA0\xE3\x80\x80\xFF\xED\xA0\x80\xC3\xA9";
  std::string s;
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 24);
  for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      case 0: s.push_back(static_cast<char>(in.ConsumeIntegralInRange<int>(0, 31))); break;
      case 1:
      case 2:
      case 3: s.push_back(static_cast<char>(in.ConsumeIntegral<std::uint8_t>())); break;
      case 4:
      case 5:
      case 6:
      case 7: s.push_back(static_cast<char>(in.ConsumeIntegralInRange<int>(0x20, 0x7E))); break;
      default: s.push_back(kAwkward[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kAwkward - 2)]); break;
    }
  }
  return s;
}

char delimiter(FuzzedDataProvider& in) {
  static constexpr char kDelimiters[] = {',', '\t', '|'};
  return kDelimiters[in.ConsumeIntegralInRange<int>(0, 2)];
}

template <class Root>
void roundTrip(const Root& root, FuzzedDataProvider& in, bool anyRefused, bool anyWideId, const Root& expected) {
  const bool marker = in.ConsumeBool();
  const char documentDelimiter = delimiter(in);
  const char arrayDelimiter = delimiter(in);
  const EncodeOptions options{
      .documentDelimiter = documentDelimiter, .arrayDelimiter = arrayDelimiter, .lengthMarker = marker};
  auto written = encodeDocument(root, options);
  auto general = encodeValue(toValue(root), options);
  if (written.has_value() != general.has_value()) __builtin_trap();
  if (written && *written != *general) __builtin_trap();
  if (!written) {
    if (!anyRefused || written.error().message().rfind("toon: unsupported control character U+", 0) != 0) {
      __builtin_trap();
    }
    return;
  }
  if (anyRefused) __builtin_trap();
  Root back;
  auto read = decodeDocument(*written, back);
  if (anyWideId) {
    if (read || read.error().message().find("toon: cannot assign text to int") == std::string::npos) __builtin_trap();
    return;
  }
  if (!read) __builtin_trap();
  if (!(back == expected)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    ViewsPayload views;
    ViewsPayload expected;
    bool anyRefused = false;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < count; ++i) {
      ViewEntry v{text(in), text(in), text(in), text(in)};
      anyRefused = anyRefused || refused(v.Path) || refused(v.IP) || refused(v.UserAgent) || refused(v.Timestamp);
      expected.Views.push_back({repaired(v.Path), repaired(v.IP), repaired(v.UserAgent), repaired(v.Timestamp)});
      views.Views.push_back(std::move(v));
    }
    roundTrip(views, in, anyRefused, false, expected);
  } else {
    MessagesPayload messages;
    MessagesPayload expected;
    bool anyRefused = false;
    bool anyWideId = false;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t id = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-5, 5)
                                               : in.ConsumeIntegral<std::int64_t>();
      ContactMessage m{id, text(in), text(in), text(in), text(in), text(in)};
      anyRefused = anyRefused || refused(m.Name) || refused(m.Email) || refused(m.Subject) || refused(m.Message) ||
                   refused(m.CreatedAt);
      anyWideId = anyWideId || id > 9007199254740991 || id < -9007199254740991;
      expected.Messages.push_back({id, repaired(m.Name), repaired(m.Email), repaired(m.Subject), repaired(m.Message),
                                   repaired(m.CreatedAt)});
      messages.Messages.push_back(std::move(m));
    }
    roundTrip(messages, in, anyRefused, anyWideId, expected);
  }
  return 0;
}
