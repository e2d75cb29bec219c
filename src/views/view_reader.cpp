// The page-view document read in one pass. It follows the whole-document reader step by step for the
// one shape that page-view files have (a root object holding the "views" table), and the failures come
// out in the same order: a bad indentation anywhere first, then the first failure of the structure,
// then the first row that does not map.
#include "views/view_reader.hpp"

#include <cstring>
#include <tuple>
#include <utility>

#include "text/white_space.hpp"
#include "toon/tokens.hpp"

namespace orvane::views {

// The reader works in the codec's own terms throughout.
using namespace toon;

namespace {

constexpr std::string_view kListKey = rootListKey<ViewsPayload>();

}  // namespace

ViewDocumentReader::ViewDocumentReader(RowSink sink)
    : sink_(std::move(sink)), writer_(kDataFileOptions) {}

bool ViewDocumentReader::feed(std::string_view piece) {
  while (!piece.empty() && wantsMore()) {
    const void* lf = std::memchr(piece.data(), '\n', piece.size());
    const auto length =
        lf == nullptr ? piece.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data());
    // Over the bound even without a CR at its end: refused before the rest of it is kept (or read).
    if (carry_.size() + length > kMaxLineBytes + 1) {
      refuseLongLine();
      break;
    }
    if (lf == nullptr) {
      carry_.append(piece);
      break;
    }
    if (carry_.empty()) {
      lineBytes_ = length;
      line(piece.substr(0, length), true);
    } else {
      carry_.append(piece.substr(0, length));
      lineBytes_ = carry_.size();
      line(carry_, true);
      carry_.clear();
    }
    consumed_ += lineBytes_ + 1;
    piece.remove_prefix(length + 1);
  }
  return wantsMore();
}

bool ViewDocumentReader::wantsMore() const { return state_ != State::Done || onlyWhiteSpace_; }

void ViewDocumentReader::refuseLongLine() {
  carry_.clear();
  carry_.shrink_to_fit();
  ++number_;
  onlyWhiteSpace_ = false;
  if (state_ == State::Done) return;
  finalError_ = longLineError(number_);
  state_ = State::Done;
}

void ViewDocumentReader::line(std::string_view piece, bool terminated) {
  ++number_;
  if (onlyWhiteSpace_ && !text::isBlank(piece)) onlyWhiteSpace_ = false;
  if (state_ == State::Done) return;
  if (terminated && !piece.empty() && piece.back() == '\r') {  // CR LF reads as LF
    piece.remove_suffix(1);
    writerForm_ = false;
  }
  auto measured = measureLine(piece, number_);
  if (!measured && piece.size() > kMaxLineBytes) onlyWhiteSpace_ = false;  // a blank line, but too long
  if (!measured) {
    // The reader checks every line's indentation before anything else.
    finalError_ = measured.error();
    state_ = State::Done;
    return;
  }
  const Line& line = *measured;
  switch (state_) {
    case State::Failed:
    case State::Done:
      return;
    case State::BeforeHeader: {
      if (line.blank) return;
      auto header = readArrayHeader(line.content, line.number, arena_, fields_, values_);
      if (!header) return fail(header.error());
      if (!*header || line.depth != 0 || (*header)->key != kListKey || !(*header)->inlineText.empty()) {
        return becomeOther();
      }
      expected_ = (*header)->length;
      delimiter_ = (*header)->delimiter;
      lastConsumed_ = line.number;
      headerBytes_ = piece.size();
      if (fields_.empty()) {
        // A list written item by item: only an empty one is read here.
        if (expected_ != 0) return becomeOther();
        writerForm_ = line.number == 1 && !terminated && piece == viewsHeader(0, writer_);
        state_ = State::EmptyList;
        return;
      }
      std::size_t f = 0;
      std::apply(
          [&](const auto&... field) {
            ((columnOf_[f++] = [&] {
               int column = -1;  // a key named twice: the later column counts
               for (std::size_t c = 0; c < fields_.size(); ++c) {
                 if (fields_[c] == field.key) column = static_cast<int>(c);
               }
               return column;
             }()),
             ...);
          },
          ViewFields::fields);
      writerForm_ = line.number == 1 && terminated && expected_ > 0 && piece == viewsHeader(expected_, writer_);
      state_ = State::Table;
      tableBegun_ = true;
      return;
    }
    case State::EmptyList:
      if (!line.blank) return becomeOther();
      writerForm_ = false;
      return;
    case State::Table:
      return tableLine(line, piece, terminated);
    case State::AfterTable:
      return afterTable(line);
  }
}

void ViewDocumentReader::tableLine(const Line& line, std::string_view piece, bool terminated) {
  if (line.blank) {
    // Whether a run of blank lines ends the table depends on the next line that is not blank.
    if (!blankRun_) blankRun_ = line.number;
    writerForm_ = false;
    return;
  }
  if (blankRun_ && line.depth > 0) return fail(Error(*blankRun_, "blank line inside tabular array"));
  if (line.depth == 0) {
    endTable();
    if (state_ == State::AfterTable) afterTable(line);
    return;
  }
  if (line.depth > 1) return fail(Error(line.number, "invalid indentation for tabular row"));
  row(line, piece, terminated);
}

void ViewDocumentReader::row(const Line& line, std::string_view piece, bool terminated) {
  arena_.reset();
  const std::string_view content = text::trim(line.content);
  auto isRow = splitRow(content, delimiter_, line.number, arena_, values_);
  if (!isRow) return fail(isRow.error());
  if (!*isRow) {  // a key and a value, not a row: the table ends before this line
    endTable();
    if (state_ == State::AfterTable) afterTable(line);
    return;
  }
  lastConsumed_ = line.number;
  if (values_.size() != fields_.size()) return fail(Error(line.number, "tabular row width mismatch"));
  cells_.clear();
  for (const std::string_view token : values_) {
    auto value = decodePrimitive(token, line.number, arena_);
    if (!value) return fail(value.error());
    cells_.push_back(*value);
  }
  if (++read_ > expected_) {
    return fail(Error(line.number, "too many tabular rows (expected " + std::to_string(expected_) + ")"));
  }
  lastTerminated_ = terminated;
  if (mapError_) return;  // the document is refused in any case; the sink has had its last row

  ViewFields view;
  std::size_t f = 0;
  bool mapped = true;
  std::apply(
      [&](const auto&... field) {
        (void)((mapped = [&] {
                  const int column = columnOf_[f++];
                  if (column < 0) return true;
                  const NodeRef cell = NodeRef::ofPrimitive(cells_[static_cast<std::size_t>(column)]);
                  if (cell.kind() != NodeRef::Kind::Text) {
                    mapError_ = Error(std::string(kListKey) + ": index " + std::to_string(read_ - 1) + ": " +
                                      std::string(field.key) + ": toon: cannot assign " +
                                      std::string(kindName(cell.kind())) + " to string");
                    return false;
                  }
                  view.*field.member = cell.text();
                  return true;
                }()) &&
               ...);
      },
      ViewFields::fields);
  if (!mapped) return;
  if (writerForm_) {
    expectedRow_.assign(static_cast<std::size_t>(writer_.indent), ' ');
    writerForm_ = appendViewRow(expectedRow_, view, writer_) && piece == expectedRow_;
  }
  ++delivered_;
  deliveredEnd_ = consumed_ + lineBytes_;
  sink_(view);
}

void ViewDocumentReader::endTable() {
  if (read_ != expected_) {
    return fail(Error(lastConsumed_, "tabular length mismatch; expected " + std::to_string(expected_) + " rows"));
  }
  state_ = State::AfterTable;
}

void ViewDocumentReader::afterTable(const Line& line) {
  writerForm_ = false;
  if (line.blank) return;
  // A line at the root's depth is another key of the root object; a deeper one has no place there.
  if (line.depth == 0) return becomeOther();
  fail(Error(line.number, "unexpected indentation"));
}

void ViewDocumentReader::fail(Error error) {
  if (!parseError_) parseError_ = std::move(error);
  state_ = State::Failed;
}

void ViewDocumentReader::becomeOther() {
  other_ = true;
  state_ = State::Done;
}

Result<ViewScan> ViewDocumentReader::finish() {
  if (!carry_.empty() && wantsMore()) {
    std::string last = std::move(carry_);
    lineBytes_ = last.size();
    line(last, false);
    consumed_ += lineBytes_;
  }
  carry_.clear();
  if (finalError_) return *finalError_;
  ViewScan scan;
  if (other_) {
    scan.shape = ViewScan::Shape::Other;
    return scan;
  }
  if (state_ == State::Table) endTable();  // the end of the text ends the table
  if (parseError_) return *parseError_;
  if (mapError_) return *mapError_;
  scan.rows = read_;
  scan.writerForm = writerForm_ && (state_ == State::EmptyList || !lastTerminated_);
  scan.headerBytes = scan.writerForm ? headerBytes_ : 0;
  return scan;
}

}  // namespace orvane::views
