// The reader's first layer: numbered lines with their depth. Failures carry the number of the line at fault.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "toon/document.hpp"

namespace orvane::toon {

inline constexpr std::size_t kIndentSize = 2;

struct Line {
  std::size_t number = 0;
  std::size_t depth = 0;
  std::string_view content;  // after the indentation, not trimmed
  bool blank = true;
};

// The failure of a line longer than kMaxLineBytes: "line %d: longer than 4194304 bytes".
[[nodiscard]] Error longLineError(std::size_t number);

// One line's depth, content and blankness; piece is the line without its line feed (and without the CR
// of a CR LF pair). Fails on a line longer than kMaxLineBytes, a TAB in the indentation or an odd
// number of spaces.
[[nodiscard]] Result<Line> measureLine(std::string_view piece, std::size_t number);

// Checks the indentation of every line; returns the number of lines, or the first failing line's error.
[[nodiscard]] Result<std::size_t> checkLines(std::string_view text);

// Walks the lines of a text that checkLines accepted. Consuming a line records it as the last consumed;
// stepping over a blank line does not.
class LineCursor {
 public:
  LineCursor(std::string_view text, std::size_t lineCount);

  [[nodiscard]] bool atEnd() const { return atEnd_; }
  [[nodiscard]] const Line& current() const { return line_; }
  void consume();
  void skip();
  [[nodiscard]] std::size_t lastConsumed() const { return lastConsumed_; }
  // Lines from the current one to the end.
  [[nodiscard]] std::size_t remainingLines() const { return lineCount_ - line_.number + 1; }
  [[nodiscard]] std::size_t remainingBytes() const { return text_.size() - offset_; }
  // The first non-blank line after the current one, if any.
  [[nodiscard]] std::optional<Line> nextNonBlank();

 private:
  void load();

  std::string_view text_;
  std::size_t lineCount_;
  std::size_t offset_ = 0;  // where the current line starts
  std::size_t next_ = 0;    // where the line after it starts
  bool atEnd_ = false;
  Line line_;
  std::size_t lastConsumed_ = 0;
  // The last look-ahead: from the line at lookFrom_ the first non-blank line is lookResult_; several
  // levels ending at one run of blank lines ask the same question.
  std::size_t lookFrom_ = ~std::size_t{0};
  std::size_t lookTo_ = 0;
  std::optional<Line> lookResult_;
};

}  // namespace orvane::toon
