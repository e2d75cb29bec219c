// Cutting a text into lines and measuring their indentation.
#include "toon/lines.hpp"

#include <cassert>
#include <cstring>
#include <string>

#include "text/white_space.hpp"

namespace orvane::toon {
namespace {

// Cuts a text at its line feeds and measures each piece, without copying: a Line's content is a
// view into the caller's text. checkLines runs first and finds the first bad line; LineCursor then
// cuts the same text again through the same cutLine, so its asserts hold only for a text that
// checkLines accepted. The offset where the following line starts carries the walk from one line
// to the next.
struct Cut {
  Line line;
  std::size_t next = 0;
};

// The line that starts at offset (offset < text.size()).
Result<Cut> cutLine(std::string_view text, std::size_t offset, std::size_t number) {
  const char* begin = text.data() + offset;
  const std::size_t left = text.size() - offset;
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
  std::size_t length = lf ? static_cast<std::size_t>(lf - begin) : left;
  Cut cut;
  // Computed before the CR is dropped: for "a\r\n" next is 3, while the shortened length would
  // give 2, the line feed itself, and add an empty line.
  cut.next = lf ? offset + length + 1 : text.size();
  if (lf && length > 0 && begin[length - 1] == '\r') --length;  // CR LF reads as LF
  auto line = measureLine(std::string_view(begin, length), number);
  if (!line) return line.error();
  cut.line = *line;
  return cut;
}

}  // namespace

Error longLineError(std::size_t number) {
  return Error(number, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
}

Result<Line> measureLine(std::string_view piece, std::size_t number) {
  if (piece.size() > kMaxLineBytes) return longLineError(number);
  Line line;
  line.number = number;
  std::size_t spaces = 0;
  bool tab = false;
  std::size_t i = 0;
  for (; i < piece.size() && (piece[i] == ' ' || piece[i] == '\t'); ++i) {
    if (piece[i] == ' ') {
      ++spaces;
    } else {
      tab = true;
    }
  }
  // Comes before the blank test, so a line of white space with a TAB in it fails too.
  if (tab) return Error(number, "tabs are not allowed in indentation (strict mode)");
  if (i == piece.size()) return line;  // empty, or spaces only: a blank line of depth 0
  if (spaces % kIndentSize != 0) {
    return Error(number, "indentation must be a multiple of " + std::to_string(kIndentSize) + " spaces");
  }
  line.depth = spaces / kIndentSize;
  line.content = piece.substr(i);
  line.blank = text::isBlank(line.content);
  return line;
}

Result<std::size_t> checkLines(std::string_view text) {
  std::size_t offset = 0;
  std::size_t number = 0;
  while (offset < text.size()) {
    auto cut = cutLine(text, offset, ++number);
    if (!cut) return cut.error();
    offset = cut->next;
  }
  return number;
}

LineCursor::LineCursor(std::string_view text, std::size_t lineCount) : text_(text), lineCount_(lineCount) {
  line_.number = 0;
  load();
}

void LineCursor::load() {
  offset_ = next_;
  if (offset_ >= text_.size()) {
    atEnd_ = true;
    // The number past the last line makes remainingLines() come out as 0 at the end.
    line_ = Line{lineCount_ + 1, 0, {}, true};
    return;
  }
  auto cut = cutLine(text_, offset_, line_.number + 1);
  assert(cut && "checkLines accepted every line");
  line_ = cut->line;
  next_ = cut->next;
}

void LineCursor::consume() {
  assert(!atEnd_);
  lastConsumed_ = line_.number;
  load();
}

void LineCursor::skip() {
  assert(!atEnd_);
  load();
}

std::optional<Line> LineCursor::nextNonBlank() {
  if (atEnd_) return std::nullopt;
  const std::size_t from = next_;
  if (from >= lookFrom_ && from <= lookTo_) return lookResult_;
  std::size_t offset = from;
  std::size_t number = line_.number;
  std::optional<Line> found;
  while (offset < text_.size()) {
    auto cut = cutLine(text_, offset, ++number);
    assert(cut && "checkLines accepted every line");
    if (!cut->line.blank) {
      found = cut->line;
      break;
    }
    offset = cut->next;
  }
  lookFrom_ = from;
  lookTo_ = offset;
  lookResult_ = found;
  return found;
}

}  // namespace orvane::toon
