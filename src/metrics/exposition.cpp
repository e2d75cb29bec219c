// The text format's writing, and the shards of the hot counters.
#include "metrics/exposition.hpp"

#include <cmath>

#include <fmt/format.h>

namespace orvane::metrics {

namespace {

// Help text is written with quotes false, because the format escapes double quotes only inside
// label values. Working byte by byte leaves UTF-8 sequences whole, as none of their bytes equals
// an escaped character.
void appendEscaped(std::string& out, std::string_view value, bool quotes) {
  for (const char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && quotes) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

// The special values are handled first because fmt would write them as "nan" and "inf", not in the
// format's spelling. Finite values get the shortest text that reads back as the same double.
void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace

void Exposition::family(std::string_view metric, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(metric).push_back(' ');
  appendEscaped(text_, help, false);
  text_.append("\n# TYPE ").append(metric).push_back(' ');
  text_.append(type).push_back('\n');
}

// Writes a sample line up to and including the space before the value, which the caller appends.
// The first separator is the opening brace and later ones are commas; with no labels there are no
// braces at all.
void Exposition::name(std::string_view metric, std::initializer_list<Label> labels) {
  text_.append(metric);
  if (labels.size() == 0) {
    text_.push_back(' ');
    return;
  }
  char separator = '{';
  for (const auto& [label, value] : labels) {
    text_.push_back(separator);
    text_.append(label).append("=\"");
    appendEscaped(text_, value, true);
    text_.push_back('"');
    separator = ',';
  }
  text_.append("} ");
}

void Exposition::sample(std::string_view metric, std::initializer_list<Label> labels, double value) {
  name(metric, labels);
  appendValue(text_, value);
  text_.push_back('\n');
}

// A separate overload keeps large counters exact: above 2^53 a double would round them.
void Exposition::sample(std::string_view metric, std::initializer_list<Label> labels, std::uint64_t value) {
  name(metric, labels);
  fmt::format_to(std::back_inserter(text_), "{}", value);
  text_.push_back('\n');
}

void Exposition::single(std::string_view metric, std::string_view type, std::string_view help, double value) {
  family(metric, type, help);
  sample(metric, value);
}

void Exposition::single(std::string_view metric, std::string_view type, std::string_view help,
                        std::uint64_t value) {
  family(metric, type, help);
  sample(metric, value);
}

std::size_t shardOfThisThread() {
  static std::atomic<std::size_t> dealt{0};
  // Runs once per thread, on its first call. Relaxed order is enough because the number guards no
  // other data. The 17th thread gets 16 % 16 = 0 and shares a shard with the first, so shards must
  // still be counted atomically.
  thread_local const std::size_t shard = dealt.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Starts from an empty text on each call. Collectors are joined without a separator, so each must
// end its own last line.
std::string Registry::render() const {
  Exposition out;
  for (const auto& collect : collectors_) collect(out);
  return out.text();
}

}  // namespace orvane::metrics
