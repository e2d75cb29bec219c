// Fuzz target: records written then read back come back equal, but for the stated exceptions (invalid
// UTF-8 becomes U+FFFD; an integer beyond 2^53-1 is refused on reading; a control character refuses the
// write), and the record writer gives what the general writer gives for the same values.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include <tuple>
#include <vector>

#include "text/utf8.hpp"
#include "toon/record_codec.hpp"

namespace {

using namespace orvane::toon;

// A record of every member kind the codec takes.
struct Entry {
  std::int64_t Number = 0;
  std::string A;
  std::string B;
  std::string C;
  std::string D;

  static constexpr auto fields = std::tuple{field("number", &Entry::Number), field("a", &Entry::A),
                                            field("b", &Entry::B), field("c", &Entry::C), field("d", &Entry::D)};
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Entries {
  std::vector<Entry> Items;

  static constexpr auto fields = std::tuple{field("entries", &Entries::Items)};
  friend bool operator==(const Entries&, const Entries&) = default;
};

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
  auto written = encodeRecords(root, options);
  auto general = encodeValue(recordValue(root), options);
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
  auto read = decodeRecords(*written, back);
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
  Entries entries;
  Entries expected;
  bool anyRefused = false;
  bool anyWideNumber = false;
  const bool texts = in.ConsumeBool();  // rows of texts alone, as most records are, or with any number
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t number = texts || in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-5, 5)
                                                          : in.ConsumeIntegral<std::int64_t>();
    Entry e{number, text(in), text(in), text(in), text(in)};
    anyRefused = anyRefused || refused(e.A) || refused(e.B) || refused(e.C) || refused(e.D);
    anyWideNumber = anyWideNumber || number > 9007199254740991 || number < -9007199254740991;
    expected.Items.push_back({number, repaired(e.A), repaired(e.B), repaired(e.C), repaired(e.D)});
    entries.Items.push_back(std::move(e));
  }
  roundTrip(entries, in, anyRefused, anyWideNumber, expected);
  return 0;
}
