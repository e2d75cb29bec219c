// The document writer: quoting, escapes, keys, headers and the forms of objects and arrays.
#include "toon/writer.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "toon/syntax.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace orvane::toon {
namespace {

// Turns a value tree into indented text appended to one string. encodeValue() checks the options
// and starts TreeWriter, whose pairs(), pair(), array() and listItem() call one another down the
// tree and leave scalars, keys and headers to the append functions. Those classify a text's bytes
// once and use the result to refuse it, quote it or copy it. The first error stops the walk and is
// passed up; what was appended before it stays in the string, which encodeValue() then drops.
constexpr int kMaxNesting = 1000;  // the writer recurses over the tree; deeper trees are refused

// What a byte alone tells the quoting rule.
enum ByteClass : std::uint8_t {
  kForcesQuotes = 1,  // : \ " [ ] { } and TAB, LF, CR
  kRefused = 2,       // control characters other than TAB, LF and CR
  kEscaped = 4,       // written as a two-character escape inside quotes
  kNonAscii = 8,      // part of a multi-byte sequence, or invalid
  kComma = 16,
  kPipe = 32,
};

// Entries are assigned, not combined, so a later loop replaces what an earlier one set. Bytes left
// at 0, such as letters and the blank, give no reason for quotes by themselves.
constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) {
    if (isRefusedControl(static_cast<char32_t>(b))) t[static_cast<std::size_t>(b)] = kRefused;
  }
  for (const char b : {'\t', '\n', '\r', '"', '\\'}) t[static_cast<unsigned char>(b)] = kForcesQuotes | kEscaped;
  for (const char b : {':', '[', ']', '{', '}'}) t[static_cast<unsigned char>(b)] = kForcesQuotes;
  t[','] = kComma;
  t['|'] = kPipe;
  for (int b = 0x80; b < 0x100; ++b) t[static_cast<std::size_t>(b)] = kNonAscii;
  return t;
}
constexpr auto kByteClasses = makeByteClasses();

// Comma and pipe have bits of their own because they force quotes just where they are the active
// delimiter: a,b is quoted under ',' but stays bare under '|'.
std::uint8_t delimiterClass(char delimiter) {
  switch (delimiter) {
    case ',': return kComma;
    case '|': return kPipe;
    default: return 0;  // TAB already forces quotes
  }
}

// "U+" and at least four upper-case hexadecimal digits, as messages name a character.
std::string codePointName(char32_t cp) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
  return name;
}

// The OR of the classes of all bytes.
std::uint8_t classify(std::string_view text) {
  std::uint8_t classes = 0;
  // One combined byte lets callers test for a whole class with a mask instead of scanning the text
  // again. An empty text gives 0.
  for (const char c : text) classes |= kByteClasses[static_cast<unsigned char>(c)];
  return classes;
}

// To be called when classify() has reported kRefused for the same text; the error names the first
// such character.
Error firstRefused(std::string_view text) {
  for (const char c : text) {
    if (kByteClasses[static_cast<unsigned char>(c)] & kRefused) return refusedControlError(static_cast<unsigned char>(c));
  }
  assert(false && "classify reported a refused byte");
  return Error();
}

// Decides whether a bare text could be misread. classes must come from classify() on the same
// text, and the test for empty text has to stay first because front() and back() need a character.
bool needsQuotes(std::string_view text, std::uint8_t classes, char delimiter) {
  if (text.empty()) return true;
  if (classes & (kForcesQuotes | delimiterClass(delimiter))) return true;
  const char first = text.front();
  // A leading hyphen could start a negative number or a list item.
  if (first == '-') return true;
  if (text == "true" || text == "false" || text == "null") return true;
  // Catches digits behind a leading zero, such as 007; a lone 0 is left to the number test below.
  if (text.size() >= 2 && first == '0' && isAsciiDigit(text[1])) return true;
  if (isAsciiDigit(first) && isNumberForm(text)) return true;
  const auto firstByte = static_cast<unsigned char>(first);
  const auto lastByte = static_cast<unsigned char>(text.back());
  // The reader trims its tokens, so a blank at either end would be lost without quotes.
  if (firstByte == ' ' || lastByte == ' ') return true;
  // The white space functions run just when an end byte is non-ASCII, which spares plain ASCII
  // texts the decoding.
  if ((firstByte >= 0x80 || lastByte >= 0x80) &&
      (text::startsWithWhiteSpace(text) || text::endsWithWhiteSpace(text))) {
    return true;
  }
  return false;  // ASCII white space other than the blank forces quotes or is refused already
}

// The quoted form: the five escapes, U+FFFD for each invalid byte, every other byte as itself.
void appendQuoted(std::string& out, std::string_view text, std::uint8_t classes) {
  out.push_back('"');
  // With nothing to escape or decode, the text is copied whole.
  if (!(classes & (kEscaped | kNonAscii))) {
    out.append(text);
    out.push_back('"');
    return;
  }
  // copied marks the start of the run not yet written. Ordinary bytes just advance i; the run is
  // flushed when an escape or an invalid byte interrupts it, and once more at the end. For a"b the
  // quote at i = 1 flushes a, writes the escape and sets copied to 2, and the last append writes
  // b.
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::uint8_t cls = kByteClasses[byte];
    if (cls & kEscaped) {
      out.append(text.substr(copied, i - copied));
      out.push_back('\\');
      switch (byte) {
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default: out.push_back(static_cast<char>(byte)); break;  // quote or backslash
      }
      copied = ++i;
    } else if (cls & kNonAscii) {
      const text::Decoded d = text::decodeAt(text, i);
      if (d.codePoint == text::Decoded::kInvalid) {
        out.append(text.substr(copied, i - copied));
        out.append(text::kReplacement);
        // The next run starts one byte on, past the invalid byte. i moves by d.length instead, so
        // the two stay in step when that length is 1.
        copied = i + 1;
      }
      i += d.length;
    } else {
      ++i;
    }
  }
  out.append(text.substr(copied));
  out.push_back('"');
}

// Writes a value tree line by line; lines are joined by single LFs, none after the last.
class TreeWriter {
 public:
  // Both arguments are kept as references and must outlive the writer.
  TreeWriter(std::string& out, const EncodeOptions& options) : out_(out), options_(options) {}

  Result<void> root(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Object: return pairs(v.asObject(), 0, 0);
      case Value::Kind::Array: {
        // array() writes its header on the current line, so the caller has to start that line
        // first.
        startLine(0);
        return array(std::nullopt, v.asArray(), 0, 0);
      }
      case Value::Kind::Null:
      case Value::Kind::Boolean:
      case Value::Kind::Number:
      case Value::Kind::Text:
        startLine(0);
        return primitive(v, options_.documentDelimiter);
    }
    return {};
  }

 private:
  // The LF goes in front of a line, not behind it, so no end step is needed. A root object without
  // members never gets here and encodes to an empty string. Depth 2 with indent 2 gives four
  // blanks.
  void startLine(int depth) {
    if (started_) out_.push_back('\n');
    started_ = true;
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(options_.indent), ' ');
  }

  Result<void> primitive(const Value& v, char delimiter) {
    switch (v.kind()) {
      case Value::Kind::Null: return appendPrimitive(out_, {Primitive::Kind::Null, {}}, delimiter);
      case Value::Kind::Boolean:
        return appendPrimitive(out_, {v.asBoolean() ? Primitive::Kind::True : Primitive::Kind::False, {}}, delimiter);
      case Value::Kind::Number: return appendPrimitive(out_, {Primitive::Kind::Number, v.asString()}, delimiter);
      case Value::Kind::Text: return appendPrimitive(out_, {Primitive::Kind::Text, v.asString()}, delimiter);
      case Value::Kind::Array:
      case Value::Kind::Object: break;
    }
    assert(false && "primitive() called on a container");
    return {};
  }

  // pair() and listItem() both call this before going deeper, and each loop of the recursion
  // passes through one of them, so the stack use is bounded. Level 1000 passes and level 1001 is
  // refused.
  Result<void> enter(int nesting) {
    if (nesting > kMaxNesting) {
      return Error("toon: unsupported nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    return {};
  }

  Result<void> pairs(const Value::Object& object, int depth, int nesting) {
    for (const auto& [key, value] : object) {
      if (auto r = pair(key, value, depth, nesting); !r) return r;
    }
    return {};
  }

  // nesting counts levels of the tree and depth counts indentation. They are passed separately
  // because an array in a list item goes a level deeper without being indented further.
  Result<void> pair(const std::string& key, const Value& value, int depth, int nesting) {
    if (auto r = enter(nesting + 1); !r) return r;
    switch (value.kind()) {
      case Value::Kind::Array:
        startLine(depth);
        return array(std::string_view(key), value.asArray(), depth, nesting + 1);
      case Value::Kind::Object: {
        startLine(depth);
        if (auto r = appendKey(out_, key); !r) return r;
        // The members follow on lines of their own one step deeper; an empty object leaves just
        // the key and its colon.
        out_.push_back(':');
        return pairs(value.asObject(), depth + 1, nesting + 1);
      }
      case Value::Kind::Null:
      case Value::Kind::Boolean:
      case Value::Kind::Number:
      case Value::Kind::Text: {
        startLine(depth);
        if (auto r = appendKey(out_, key); !r) return r;
        out_.append(": ");
        // A value after a key is quoted for the document delimiter, whereas inline array values
        // and table cells use the array delimiter.
        return primitive(value, options_.documentDelimiter);
      }
    }
    return {};
  }

  // The field list when the array qualifies as a table, else nothing.
  static std::optional<std::vector<std::string_view>> tableFields(const Value::Array& items) {
    if (items.empty()) return std::nullopt;
    // These views point into the keys of the first item, so the array must outlive the list.
    std::vector<std::string_view> fields;
    for (const Value& item : items) {
      if (item.kind() != Value::Kind::Object) return std::nullopt;
      const auto& members = item.asObject();
      // True for the first item alone, since an empty first object returns at once. Its key order
      // becomes the column order.
      if (fields.empty()) {
        if (members.empty()) return std::nullopt;
        for (const auto& [key, value] : members) fields.push_back(key);
      }
      // Equal size, known keys and no key twice together mean the same set of keys in whatever
      // order: {a, b} and {b, a} share a table, while {a, a} fails the repeat test below.
      if (members.size() != fields.size()) return std::nullopt;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (!members[i].second.isPrimitive()) return std::nullopt;
        bool known = false;
        for (std::string_view f : fields) known = known || f == members[i].first;
        if (!known) return std::nullopt;
        for (std::size_t j = 0; j < i; ++j) {
          if (members[j].first == members[i].first) return std::nullopt;  // every key once
        }
      }
    }
    return fields;
  }

  // Looks up by name, not position, because a later row may hold its keys in another order than
  // the first.
  static const Value& memberValue(const Value::Object& members, std::string_view key) {
    for (const auto& [k, v] : members) {
      if (k == key) return v;
    }
    assert(false && "the table test saw every field in every row");
    return members.front().second;
  }

  // Writes the array's header on the current line (the key when given), then its body.
  Result<void> array(std::optional<std::string_view> key, const Value::Array& items, int depth, int nesting) {
    // The forms are tried from the most compact on: inline values, table, list. An empty array
    // counts as all primitive, so it ends as a header with length 0 and nothing after the colon.
    bool allPrimitive = true;
    for (const Value& item : items) allPrimitive = allPrimitive && item.isPrimitive();
    if (allPrimitive) {
      if (auto r = appendHeader(out_, key, items.size(), {}, options_); !r) return r;
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The blank belongs to the first value, so an empty array gets no trailing blank. With key
        // a and the comma, 1 and 2 give "a[2]: 1,2".
        out_.push_back(i == 0 ? ' ' : options_.arrayDelimiter);
        if (auto r = primitive(items[i], options_.arrayDelimiter); !r) return r;
      }
      return {};
    }
    if (auto fields = tableFields(items)) {
      if (auto r = appendHeader(out_, key, items.size(), *fields, options_); !r) return r;
      for (const Value& item : items) {
        // Rows stand one step below the header. Under key t, {id: 1, n: x} and {n: y, id: 2} give
        // "t[2]{id,n}:" and then the rows "1,x" and "2,y".
        startLine(depth + 1);
        for (std::size_t i = 0; i < fields->size(); ++i) {
          if (i != 0) out_.push_back(options_.arrayDelimiter);
          if (auto r = primitive(memberValue(item.asObject(), (*fields)[i]), options_.arrayDelimiter); !r) return r;
        }
      }
      return {};
    }
    if (auto r = appendHeader(out_, key, items.size(), {}, options_); !r) return r;
    for (const Value& item : items) {
      if (auto r = listItem(item, depth + 1, nesting + 1); !r) return r;
    }
    return {};
  }

  // Writes one item behind a hyphen; what belongs to it on further lines is indented one step more
  // than the hyphen.
  Result<void> listItem(const Value& item, int depth, int nesting) {
    if (auto r = enter(nesting); !r) return r;
    startLine(depth);
    switch (item.kind()) {
      case Value::Kind::Array:
        out_.append("- ");
        // The inner header shares the hyphen's line, as in "- [2]: 1,2". Passing depth unchanged
        // puts the inner array's own rows or items one step below the hyphen.
        return array(std::nullopt, item.asArray(), depth, nesting);
      case Value::Kind::Object: {
        const auto& members = item.asObject();
        // An empty object is a hyphen alone, which reads back as an empty object ("- {}" would read back
        // as the text {}).
        if (members.empty()) {
          out_.push_back('-');
          return {};
        }
        const auto& [firstKey, firstValue] = members.front();
        // The first member's kind decides the hyphen line. An object there leaves the hyphen alone
        // and sends all members, the first included, to the lines below. Otherwise the first
        // member shares the line and the loop starts at index 1: {a: 1, b: 2} gives "- a: 1" and
        // then "b: 2" one step deeper.
        switch (firstValue.kind()) {
          case Value::Kind::Object:
            out_.push_back('-');
            return pairs(members, depth + 1, nesting);
          case Value::Kind::Array:
            out_.append("- ");
            // This bypasses pair(), so it adds the nesting level that pair() would have added. The
            // array's rows end up at the same indentation as the members that follow.
            if (auto r = array(std::string_view(firstKey), firstValue.asArray(), depth, nesting + 1); !r) return r;
            break;
          case Value::Kind::Null:
          case Value::Kind::Boolean:
          case Value::Kind::Number:
          case Value::Kind::Text:
            out_.append("- ");
            if (auto r = appendKey(out_, firstKey); !r) return r;
            out_.append(": ");
            if (auto r = primitive(firstValue, options_.arrayDelimiter); !r) return r;
            break;
        }
        for (std::size_t i = 1; i < members.size(); ++i) {
          if (auto r = pair(members[i].first, members[i].second, depth + 1, nesting); !r) return r;
        }
        return {};
      }
      case Value::Kind::Null:
      case Value::Kind::Boolean:
      case Value::Kind::Number:
      case Value::Kind::Text:
        out_.append("- ");
        return primitive(item, options_.arrayDelimiter);
    }
    return {};
  }

  std::string& out_;
  const EncodeOptions& options_;
  bool started_ = false;
};

}  // namespace

Error refusedControlError(char32_t cp) {
  return Error("toon: unsupported control character " + codePointName(cp) + " in string");
}

// The returned text points into buffer, so buffer must outlive the Primitive and must not be
// reused while it is needed.
Primitive integerPrimitive(std::int64_t v, IntegerText& buffer) {
  const auto [end, ec] = std::to_chars(buffer.chars, buffer.chars + sizeof buffer.chars, v);
  const std::string_view digits(buffer.chars, static_cast<std::size_t>(end - buffer.chars));
  // The unsigned subtraction also covers the smallest int64, whose magnitude 2^63 does not fit the
  // signed type.
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return {magnitude <= kMaxExactInteger ? Primitive::Kind::Number : Primitive::Kind::Text, digits};
}

// Has to pass before TreeWriter runs: startLine() converts the indent to std::size_t, where a
// negative width would become a huge count.
Result<void> checkOptions(const EncodeOptions& options) {
  for (const char d : {options.documentDelimiter, options.arrayDelimiter}) {
    if (d != ',' && d != '\t' && d != '|') {
      return Error("toon: unsupported delimiter " + codePointName(static_cast<unsigned char>(d)));
    }
  }
  if (options.indent < 1 || options.indent > 32) {
    return Error("toon: unsupported indent width " + std::to_string(options.indent));
  }
  return {};
}

Result<void> appendText(std::string& out, std::string_view text, char delimiter) {
  const std::uint8_t classes = classify(text);
  // The refusal comes before the first append, so out is unchanged when this fails.
  if (classes & kRefused) return firstRefused(text);
  if (needsQuotes(text, classes, delimiter)) {
    appendQuoted(out, text, classes);
  } else {
    out.append(text);
  }
  return {};
}

Result<void> appendKey(std::string& out, std::string_view key) {
  const std::uint8_t classes = classify(key);
  if (classes & kRefused) return firstRefused(key);
  // Keys have a syntax of their own and do not go through needsQuotes(), so the delimiter plays no
  // part in whether a key is quoted.
  if (isBareKey(key)) {
    out.append(key);
  } else {
    appendQuoted(out, key, classes);
  }
  return {};
}

Result<void> appendPrimitive(std::string& out, const Primitive& value, char delimiter) {
  switch (value.kind) {
    case Primitive::Kind::Null: out.append("null"); return {};
    case Primitive::Kind::False: out.append("false"); return {};
    case Primitive::Kind::True: out.append("true"); return {};
    // Number text is copied as it stands, without a check, so the caller must supply finished
    // decimal text.
    case Primitive::Kind::Number: out.append(value.text); return {};
    case Primitive::Kind::Text: return appendText(out, value.text, delimiter);
  }
  return {};
}

// Builds the header from left to right. Two rows with fields id and n under '|' give
// "[2|]{id|n}:", and "[#2|]{id|n}:" with the length marker. A refused character in a field name
// returns with the header half written.
Result<void> appendHeader(std::string& out, std::optional<std::string_view> key, std::size_t count,
                          std::span<const std::string_view> fields, const EncodeOptions& options) {
  if (key) {
    if (auto r = appendKey(out, *key); !r) return r;
  }
  out.push_back('[');
  if (options.lengthMarker) out.push_back('#');
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
  out.append(digits, end);
  // The comma is the reader's default, so just another delimiter needs to be named inside the
  // brackets.
  if (options.arrayDelimiter != ',') out.push_back(options.arrayDelimiter);
  out.push_back(']');
  if (!fields.empty()) {
    out.push_back('{');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) out.push_back(options.arrayDelimiter);
      if (auto r = appendKey(out, fields[i]); !r) return r;
    }
    out.push_back('}');
  }
  out.push_back(':');
  return {};
}

Result<std::string> encodeValue(const Value& root, const EncodeOptions& options) {
  if (auto r = checkOptions(options); !r) return r.error();
  std::string out;
  if (auto r = TreeWriter(out, options).root(root); !r) return r.error();
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace orvane::toon
