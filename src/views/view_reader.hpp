// Reading a page-view document piece by piece in one pass, handing each row on as it is read and
// keeping none, by the same rules and with the same failure texts as decodeDocument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toon/document.hpp"
#include "toon/lines.hpp"
#include "toon/tree.hpp"
#include "views/view_record.hpp"

namespace orvane::views {

// What a whole page-view document held.
struct ViewScan {
  enum class Shape {
    // Blank, or a root object whose only key is the "views" table (or an empty "views" list): its
    // rows, and nothing else, went to the sink.
    Table,
    // Any other shape (more keys at the root, a list written item by item, a root array or value):
    // only decodeDocument on the whole text can say what it maps to. Reading stopped early.
    Other,
  };
  Shape shape = Shape::Table;
  std::uint64_t rows = 0;
  // The text is byte for byte what the document writer gives for these rows with the length marker:
  // the header line (headerBytes long, no line feed) and then each row after a line feed.
  bool writerForm = false;
  std::uint64_t headerBytes = 0;
};

class ViewDocumentReader {
 public:
  // sink receives each row's fields as the reader maps them (unescaped; empty for a column the table
  // lacks), in document order, as soon as the row is read: before it is known whether the document
  // as a whole is valid, and only until the first failure. The texts are valid only during the call.
  using RowSink = std::function<void(const ViewFields&)>;
  explicit ViewDocumentReader(RowSink sink);

  // Reads the next piece of the text (pieces may split lines anywhere). Gives false once nothing
  // that follows can change the outcome, so the caller may stop reading.
  bool feed(std::string_view piece);

  // The end of the text. Gives the scan, or the failure that decodeDocument gives for the whole text
  // into a ViewsPayload ("line %d: %s", or a mapping failure such as "views: index 3: path: toon:
  // cannot assign number to string"); for the shape Other, no failure is looked for past the point
  // where reading stopped.
  [[nodiscard]] toon::Result<ViewScan> finish();

  // Whether the text began as a page-view document: its first line that is not blank is the header
  // of the "views" table.
  [[nodiscard]] bool tableBegun() const { return tableBegun_; }
  // The rows handed to the sink so far, and the offset in the text just past the last of them (its
  // line feed not included; 0 before the first): for a document whose end does not read, the rows
  // before the first bad one and where the bad part begins.
  [[nodiscard]] std::uint64_t delivered() const { return delivered_; }
  [[nodiscard]] std::uint64_t deliveredEnd() const { return deliveredEnd_; }

  // Whether every line so far was empty or Unicode white space only (such a text may still fail, on a
  // TAB in a line's indentation).
  [[nodiscard]] bool onlyWhiteSpace() const { return onlyWhiteSpace_; }

 private:
  enum class State { BeforeHeader, EmptyList, Table, AfterTable, Failed, Done };

  void line(std::string_view piece, bool terminated);
  void tableLine(const toon::Line& line, std::string_view piece, bool terminated);
  void row(const toon::Line& line, std::string_view piece, bool terminated);
  void endTable();
  void afterTable(const toon::Line& line);
  void fail(toon::Error error);
  // The line being read is longer than kMaxLineBytes: the document is refused, and nothing more is read.
  void refuseLongLine();
  void becomeOther();
  [[nodiscard]] bool wantsMore() const;

  RowSink sink_;
  const toon::EncodeOptions writer_;
  State state_ = State::BeforeHeader;
  bool other_ = false;
  std::optional<toon::Error> finalError_;  // an indentation failure: no other failure can come first
  std::optional<toon::Error> parseError_;  // the first failure of the structure
  std::optional<toon::Error> mapError_;        // the first row that does not map
  std::size_t number_ = 0;               // lines read so far
  bool onlyWhiteSpace_ = true;
  std::string carry_;                    // the start of a line that the next piece goes on with

  toon::TextArena arena_;
  std::vector<std::string_view> fields_;
  std::vector<std::string_view> values_;
  std::vector<toon::Node> cells_;
  std::array<int, 4> columnOf_{};  // for path, ip, user_agent, timestamp: its column, or -1
  char delimiter_ = ',';
  std::uint64_t expected_ = 0;
  std::uint64_t read_ = 0;
  std::size_t lastConsumed_ = 0;
  std::optional<std::size_t> blankRun_;  // the first of the blank lines just read inside the table

  bool writerForm_ = false;
  bool lastTerminated_ = false;
  bool tableBegun_ = false;
  std::uint64_t consumed_ = 0;      // bytes of the text before the line being read
  std::uint64_t lineBytes_ = 0;     // the length of the line being read, without its line feed
  std::uint64_t delivered_ = 0;
  std::uint64_t deliveredEnd_ = 0;
  std::uint64_t headerBytes_ = 0;
  std::string expectedRow_;
};

}  // namespace orvane::views
