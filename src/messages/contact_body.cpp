// Reading a contact message from a JSON body: Boost.JSON's event parser for the syntax, the mapping
// to the record done here.
#include "messages/contact_body.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/outcome.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace orvane::messages {

namespace json = boost::json;

namespace {

// A member of the body fills the message's field of that index in its field table.
using Slot = std::size_t;

constexpr auto kKeys = toon::fieldKeys<ContactMessage>();

// The one field that takes a number, the ID: every other one takes a text.
constexpr Slot kIdSlot = [] {
  Slot slot = 0;
  Slot at = 0;
  std::apply(
      [&](const auto&... field) {
        ((std::is_same_v<decltype(field.member), std::int64_t ContactMessage::*> ? slot = at++ : at++), ...);
      },
      ContactMessage::fields);
  return slot;
}();

// Upper-cases a key for the comparison without regard to case: ASCII letters, and the two
// non-ASCII letters whose upper case is ASCII (dotless i and long s).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (key.substr(i, 2) == "\xC4\xB1") {  // U+0131
      out.push_back('I');
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out.push_back('S');
      ++i;
    } else {
      out.push_back(text::asciiUpper(c));
    }
  }
  return out;
}

// Whether a member's key names the field key: equal, or equal without regard to letter case.
bool keyNames(std::string_view key, std::string_view field) { return key == field || foldKey(key) == foldKey(field); }

std::optional<Slot> slotFor(std::string_view key) {
  for (Slot slot = 0; slot < kKeys.size(); ++slot) {
    if (key == kKeys[slot]) return slot;
  }
  const std::string folded = foldKey(key);
  for (Slot slot = 0; slot < kKeys.size(); ++slot) {
    if (folded == foldKey(kKeys[slot])) return slot;
  }
  return std::nullopt;
}

std::string* textField(ContactMessage& message, Slot slot) {
  std::string* text = nullptr;
  Slot at = 0;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if constexpr (std::is_same_v<std::decay_t<decltype(message.*f.member)>, std::string>) {
            if (at == slot) text = &(message.*f.member);
          }
          ++at;
        };
        (one(field), ...);
      },
      ContactMessage::fields);
  return text;
}

// Parser events mapped onto the message. Depth 0 is outside the top-level value, depth 1 inside the
// top-level object; values deeper down only matter for their nesting.
class BodyHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ContactMessage message;
  std::string reason;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 1 && !valueFits(Kind::Container, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) return refuse("the body is an array, not an object", ec);
    if (depth_ == 1 && !valueFits(Kind::Container, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    slot_ = slotFor(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return refuse("the body is a string, not an object", ec);
    if (depth_ == 1 && collectingText()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return refuse("the body is a string, not an object", ec);
    if (depth_ != 1) return true;
    if (!valueFits(Kind::Text, ec)) return false;
    if (collectingText()) {
      text_.append(part.data(), part.size());
      std::string& field = *textField(message, *slot_);
      field.clear();
      text::appendReplacingInvalid(field, text_);
      text_.clear();
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) {
    if (depth_ == 0) return refuse("the body is a number, not an object", ec);
    if (depth_ != 1) return true;
    if (!valueFits(Kind::Integer, ec)) return false;
    if (slot_ == kIdSlot) message.ID = value;
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    if (depth_ == 0) return refuse("the body is a number, not an object", ec);
    if (depth_ == 1 && slot_ == kIdSlot) return refuse("\"id\" is beyond the signed 64-bit range", ec);
    return depth_ != 1 || valueFits(Kind::Other, ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    if (depth_ == 0) return refuse("the body is a number, not an object", ec);
    if (depth_ == 1 && slot_ == kIdSlot) return refuse("\"id\" is not an integer", ec);
    return depth_ != 1 || valueFits(Kind::Other, ec);
  }
  bool on_bool(bool, json::error_code& ec) {
    if (depth_ == 0) return refuse("the body is a boolean, not an object", ec);
    return depth_ != 1 || valueFits(Kind::Other, ec);
  }
  bool on_null(json::error_code&) { return true; }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Kind { Text, Integer, Container, Other };

  bool refuse(std::string why, json::error_code& ec) {
    reason = std::move(why);
    ec = json::error::syntax;
    return false;
  }

  // Whether a value of this kind may fill the field named by the current member's key.
  bool valueFits(Kind kind, json::error_code& ec) {
    if (!slot_) return true;
    const bool isId = *slot_ == kIdSlot;
    if (isId ? kind == Kind::Integer : kind == Kind::Text) return true;
    return refuse(isId ? "\"id\" is not an integer" : "a text member holds another kind of value", ec);
  }

  bool collectingText() const { return slot_.has_value() && *slot_ != kIdSlot; }

  int depth_ = 0;
  std::string key_;
  std::string text_;
  std::optional<Slot> slot_;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of "\uXXXX" at text[at], if the six characters are one.
std::optional<unsigned> escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!isHex(text[i])) return std::nullopt;
    const char c = text[i];
    unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// The body with every escaped surrogate that is not part of a pair written as \ufffd, which is what
// it stands for; the parser would otherwise refuse such a string. Only hexadecimal digits change,
// so the rewrite never turns a broken text into a valid one or the reverse.
std::optional<std::string> replaceLoneSurrogates(std::string_view body) {
  std::optional<std::string> out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    const auto unit = escapedUnit(body, i);
    if (!unit) {
      ++i;  // the escaped character, which may itself be a backslash
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto next = escapedUnit(body, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 5;
      continue;
    }
    if (!out) out.emplace(body);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

}  // namespace

base::Outcome<ContactMessage> decodeContactBody(std::string_view body) {
  const std::optional<std::string> rewritten = replaceLoneSurrogates(body);
  if (rewritten) body = *rewritten;

  json::parse_options options;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD when a field takes the text
  options.max_depth = 10000;
  json::basic_parser<BodyHandler> parser(options);
  json::error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec || !parser.done()) {
    if (!parser.handler().reason.empty()) return parser.handler().reason;
    return ec ? ec.message() : std::string("incomplete JSON");
  }
  return parser.handler().message;
}

bool isMessageMember(std::string_view key) { return slotFor(key).has_value(); }

namespace {

// The body's first JSON value, when it is an object.
std::optional<json::object> firstObject(std::string_view body) {
  const std::optional<std::string> rewritten = replaceLoneSurrogates(body);
  if (rewritten) body = *rewritten;
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  json::stream_parser parser({}, options);
  json::error_code ec;
  parser.write_some(body.data(), body.size(), ec);  // stops after the first value
  if (ec || !parser.done()) return std::nullopt;
  json::value value = parser.release();
  if (!value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

}  // namespace

bool bodyFillsMember(std::string_view body, std::string_view member) {
  const auto object = firstObject(body);
  if (!object) return false;
  bool filled = false;
  for (const auto& entry : *object) {
    if (!keyNames(entry.key(), member)) continue;
    const json::value& v = entry.value();
    filled = !v.is_null() && !(v.is_string() && text::isBlank(v.as_string()));  // the last one wins
  }
  return filled;
}

std::optional<std::string> bodyMemberText(std::string_view body, std::string_view member) {
  const auto object = firstObject(body);
  if (!object) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& entry : *object) {
    if (!keyNames(entry.key(), member)) continue;
    const json::value& v = entry.value();
    found = v.is_string() ? std::optional<std::string>(std::string(v.as_string())) : std::nullopt;
  }
  return found;
}

}  // namespace orvane::messages
