// The reader's second layer: the document's structure (root, objects, array headers and the three kinds
// of array body) built into a tree. Nesting is kept on an explicit stack, so no document can exhaust the
// call stack.
#include "toon/structure.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <vector>

#include "text/white_space.hpp"
#include "toon/lines.hpp"
#include "toon/scan.hpp"
#include "toon/tokens.hpp"

namespace orvane::toon {

// Builds a Document from lines, one step at a time. run() starts the stack with startRoot, then
// lets the top frame's step method read a line or close the frame; deliver hands a finished value
// to the frame below, and complete turns a closed frame into such a value. Members and items of
// open containers wait on two shared stacks, where each frame knows its own start, and move to the
// Document when the frame closes. That keeps a container's children contiguous there, though its
// nested containers are stored earlier. An error ends the run and leaves the Document partly
// filled.
class Parser {
 public:
  // The document and the observer are not owned and must outlive the parser. A null observer means
  // that tables are built into the document.
  Parser(std::string_view text, std::size_t lineCount, Document& doc, TableObserver* observer)
      : lines_(text, lineCount), doc_(doc), arena_(*doc.arena_), observer_(observer) {}

  Result<void> run();

 private:
  // An array header: key (absent, or possibly empty), declared length, delimiter, fields, inline text.
  struct Header {
    std::optional<std::string_view> key;
    std::uint64_t length = 0;
    char delimiter = ',';
    // Points at fieldScratch_, which the next tryHeader call reuses, so a header has to be used up
    // before another is read.
    std::vector<std::string_view>* fields = nullptr;  // the parser's scratch list
    std::string_view inlineText;
  };

  // With a list header at depth 0, the hyphens stand at depth 1 and the further fields of an Item
  // at depth 2. An Item is an object whose first field shares the hyphen's line; an Object has its
  // fields on lines of their own.
  enum class FrameKind { Root, Object, List, Item };
  struct Frame {
    FrameKind kind;
    std::size_t depth = 0;       // Object: its depth; List and Item: the list header's depth
    std::uint64_t expected = 0;  // List: the declared length
    std::size_t start = 0;       // first entry of this frame on the member or item stack
    std::string_view pendingKey;  // Object and Item: the key the child being read goes under
    bool pendingKeyMissing = false;  // Item: the child is an array whose header had no usable key
    std::size_t pendingLine = 0;     // Item: that header's line
    bool closesAfterChild = false;   // Item: the "- key:" form, which takes no further fields
  };
  static Frame makeFrame(FrameKind kind, std::size_t depth, std::uint64_t expected, std::size_t start,
                         std::string_view key = {}) {
    Frame f{};
    f.kind = kind;
    f.depth = depth;
    f.expected = expected;
    f.start = start;
    f.pendingKey = key;
    return f;
  }

  Result<std::optional<Header>> tryHeader(std::string_view content, std::size_t line);
  // Reads an array's body; returns the array, or nothing when a list frame was pushed to read it.
  Result<std::optional<Node>> arrayBody(const Header& header, std::size_t depth, std::size_t headerLine);
  Result<Node> inlineArray(const Header& header, std::size_t headerLine);
  Result<Node> table(const Header& header, std::size_t depth);
  // Whether the table under this header goes to the observer: it must stand directly under the root object.
  bool observed(const Header& header, std::size_t depth, std::uint64_t rowsAhead);
  // How many rows can follow a table's header: no more than declared, than lines left, or than the bytes
  // left can hold (a row takes its indentation, a delimiter between cells or one byte, and a line feed).
  std::uint64_t rowsAhead(const Header& header, std::size_t depth) const;

  Result<void> startRoot();
  Result<void> stepObject(Frame& frame);
  Result<void> stepList(Frame& frame);
  Result<void> stepItem(Frame& frame);
  // Pops the top frame and hands its value to the frame below.
  Result<void> complete();
  Result<void> deliver(Node node);

  // The start is the present height of the member stack: what lies below belongs to outer objects
  // and must stay untouched. Pushing can move the frames, so a Frame reference taken earlier must
  // not be used afterwards.
  void pushObject(std::size_t depth) { frames_.push_back(makeFrame(FrameKind::Object, depth, 0, members_.size())); }
  void pushList(std::size_t depth, std::uint64_t expected) {
    frames_.push_back(makeFrame(FrameKind::List, depth, expected, items_.size()));
  }
  Node commitMembers(std::size_t start);
  Node commitItems(std::size_t start);

  LineCursor lines_;
  Document& doc_;
  TextArena& arena_;
  TableObserver* observer_;
  // Cells of the row being handed to the observer, reused from row to row.
  std::vector<Node> rowScratch_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;  // members of the objects being read, innermost last
  std::vector<Node> items_;      // items of the lists being read, innermost last
  std::vector<std::string_view> fieldScratch_;
  // Shared by header reading, inline arrays and table rows, so its contents hold only until the
  // next of these.
  std::vector<std::string_view> valueScratch_;
};

// Has three outcomes that callers must tell apart: an error, no header at all, or a header. It
// consumes no line; the caller does that once it has decided what the line is.
Result<std::optional<Parser::Header>> Parser::tryHeader(std::string_view content, std::size_t line) {
  auto read = readArrayHeader(content, line, arena_, fieldScratch_, valueScratch_);
  if (!read) return read.error();
  if (!*read) return std::nullopt;
  Header header;
  header.key = (*read)->key;
  header.length = (*read)->length;
  header.delimiter = (*read)->delimiter;
  header.fields = &fieldScratch_;
  header.inlineText = (*read)->inlineText;
  return header;
}

// Values go straight to the document's items, which is possible because primitives cannot nest and
// so nothing comes between them. The count is checked last: "[3]: 1,2" fails with "expected 3, got
// 2", but a value that cannot be decoded is reported first.
Result<Node> Parser::inlineArray(const Header& header, std::size_t headerLine) {
  if (auto r = splitDelimited(header.inlineText, header.delimiter, headerLine, arena_, valueScratch_); !r) {
    return r.error();
  }
  const std::size_t first = doc_.items_.size();
  for (const std::string_view token : valueScratch_) {
    auto value = decodePrimitive(token, headerLine, arena_);
    if (!value) return value.error();
    doc_.items_.push_back(*value);
  }
  if (valueScratch_.size() != header.length) {
    return Error(headerLine, "inline array length mismatch; expected " + std::to_string(header.length) +
                                     ", got " + std::to_string(valueScratch_.size()));
  }
  return Node::ofRange(Node::Kind::List, first, valueScratch_.size());
}

std::uint64_t Parser::rowsAhead(const Header& header, std::size_t depth) const {
  const std::uint64_t fields = header.fields->size();
  // arrayBody calls table only when the header names fields, so fields is at least 1 and the
  // subtraction cannot wrap. With one field, the maximum counts one byte for the cell.
  const std::uint64_t rowBytes = 2 * (depth + 1) + std::max<std::uint64_t>(fields - 1, 1) + 1;
  // The added row covers a last line without a line feed. At depth 0 with three fields a row takes
  // at least 2 + 2 + 1 = 5 bytes, so 50 bytes left give 50 / 5 + 1 = 11 rows.
  const std::uint64_t byBytes = lines_.remainingBytes() / rowBytes + 1;
  // The declared length is whatever the text says. A header claiming a million rows with two lines
  // left yields at most 2, which keeps the reservation made from this in proportion to the text.
  return std::min({header.length, static_cast<std::uint64_t>(lines_.remainingLines()), byBytes});
}

bool Parser::observed(const Header& header, std::size_t depth, std::uint64_t rows) {
  // Two frames, Root and Object, mean that the header is a field of the root object. The key test
  // also guards the dereference below, and wantsTable is not called for tables elsewhere.
  const bool underRoot = depth == 0 && frames_.size() == 2 && frames_[0].kind == FrameKind::Root &&
                         frames_[1].kind == FrameKind::Object && header.key;
  if (!observer_ || !underRoot) return false;
  return observer_->wantsTable(*header.key, *header.fields, rows);
}

// Reads rows at exactly one level below the header until the text ends, a line is no deeper than
// the header, or a line proves to be a key. The count must then equal the declared length.
Result<Node> Parser::table(const Header& header, std::size_t depth) {
  const std::vector<std::string_view>& fields = *header.fields;
  const std::size_t fieldCount = fields.size();
  const std::uint64_t rows = rowsAhead(header, depth);
  const bool toObserver = observed(header, depth, rows);
  // The starting positions are taken before fields or cells are appended. Cells follow row by row,
  // so column c of row r lies r * fieldCount + c after the first.
  Table t{doc_.fields_.size(), fieldCount, doc_.items_.size(), 0};
  if (!toObserver) {
    doc_.fields_.insert(doc_.fields_.end(), fields.begin(), fields.end());
    doc_.items_.reserve(doc_.items_.size() + static_cast<std::size_t>(rows * fieldCount));
  }

  std::uint64_t read = 0;
  while (!lines_.atEnd()) {
    const Line& line = lines_.current();
    // A blank line may end a table but not split it. It is left unconsumed, for the enclosing
    // frame to deal with.
    if (line.blank) {
      const auto next = lines_.nextNonBlank();
      if (!next || next->depth <= depth) break;
      return Error(line.number, "blank line inside tabular array");
    }
    if (line.depth <= depth) break;
    if (line.depth > depth + 1) return Error(line.number, "invalid indentation for tabular row");
    const std::string_view content = text::trim(line.content);
    // line refers to the cursor's current line, so the number is copied before consume() moves on.
    const std::size_t number = line.number;
    auto isRow = splitRow(content, header.delimiter, number, arena_, valueScratch_);
    if (!isRow) return isRow.error();
    if (!*isRow) break;  // a colon outside quotes: a key, not a row
    lines_.consume();
    if (valueScratch_.size() != fieldCount) return Error(number, "tabular row width mismatch");
    // Observed rows go through the scratch list and leave no cells in the document. The list is
    // cleared for the next row, so an observer that keeps cells has to copy them.
    std::vector<Node>& cells = toObserver ? rowScratch_ : doc_.items_;
    if (toObserver) rowScratch_.clear();
    for (const std::string_view token : valueScratch_) {
      auto value = decodePrimitive(token, number, arena_);
      if (!value) return value.error();
      cells.push_back(*value);
    }
    // Checked before the row is handed over, so the observer gets no more rows than declared. With
    // a length of 2, the third row fails at its own line.
    if (++read > header.length) {
      return Error(number, "too many tabular rows (expected " + std::to_string(header.length) + ")");
    }
    if (toObserver) observer_->row(rowScratch_);
  }
  if (read != header.length) {
    return Error(lines_.lastConsumed(),
                     "tabular length mismatch; expected " + std::to_string(header.length) + " rows");
  }
  // endTable is called only after the count has proved right. An observer that got rows but no
  // endTable has seen a read that failed.
  if (toObserver) return Node::ofRange(Node::Kind::Taken, observer_->endTable(), read);
  t.rowCount = read;
  doc_.tables_.push_back(t);
  return Node::ofRange(Node::Kind::Table, doc_.tables_.size() - 1, read);
}

// Inline text is tried first, then field names; what remains is a list, including "[0]:", whose
// frame closes at its next step with no items. An empty result means the value will arrive later
// through deliver, so the caller must have its frame and pending key in place before calling.
Result<std::optional<Node>> Parser::arrayBody(const Header& header, std::size_t depth, std::size_t headerLine) {
  if (!header.inlineText.empty()) {
    auto node = inlineArray(header, headerLine);
    if (!node) return node.error();
    return std::optional<Node>(*node);
  }
  if (!header.fields->empty()) {
    auto node = table(header, depth);
    if (!node) return node.error();
    return std::optional<Node>(*node);
  }
  pushList(depth, header.length);
  return std::optional<Node>();
}

// Works only for the innermost object, since it takes everything from start to the top of the
// stack. Objects nested in it have already been committed and cut off, so what is left are its own
// members.
Node Parser::commitMembers(std::size_t start) {
  const std::size_t first = doc_.members_.size();
  doc_.members_.insert(doc_.members_.end(), members_.begin() + static_cast<std::ptrdiff_t>(start), members_.end());
  members_.resize(start);
  return Node::ofRange(Node::Kind::Object, first, doc_.members_.size() - first);
}

Node Parser::commitItems(std::size_t start) {
  const std::size_t first = doc_.items_.size();
  doc_.items_.insert(doc_.items_.end(), items_.begin() + static_cast<std::ptrdiff_t>(start), items_.end());
  items_.resize(start);
  return Node::ofRange(Node::Kind::List, first, doc_.items_.size() - first);
}

// The receiver is the top frame, so a child's own frame must be popped before its value is
// delivered. Delivering to Root empties the stack and thereby ends run().
Result<void> Parser::deliver(Node node) {
  Frame& parent = frames_.back();
  switch (parent.kind) {
    case FrameKind::Root:
      doc_.root_ = node;
      frames_.pop_back();
      return {};
    case FrameKind::Object:
      members_.push_back({parent.pendingKey, node});
      return {};
    case FrameKind::List:
      items_.push_back(node);
      return {};
    case FrameKind::Item:
      // The missing key is reported here, after the array's body has been read, so an error within
      // the body comes first. The line given is still the header's.
      if (parent.pendingKeyMissing) return Error(parent.pendingLine, "arrays within objects must have a key");
      members_.push_back({parent.pendingKey, node});
      // This does not recurse deeply: Item frames are pushed by stepList alone, so the frame below
      // is a List, which just stores the object.
      if (parent.closesAfterChild) return complete();
      return {};
  }
  return {};
}

Result<void> Parser::complete() {
  // Copied, because popping destroys the frame that the step method's reference points to.
  const Frame frame = frames_.back();
  frames_.pop_back();
  switch (frame.kind) {
    case FrameKind::Root: return {};
    case FrameKind::Object:
    case FrameKind::Item: return deliver(commitMembers(frame.start));
    case FrameKind::List: {
      // Inner lists have removed their items by now, so the difference counts this list's own. A
      // list declared as [3] with two hyphens fails here.
      if (items_.size() - frame.start != frame.expected) {
        return Error(lines_.lastConsumed(),
                         "list length mismatch; expected " + std::to_string(frame.expected) + " items");
      }
      return deliver(commitItems(frame.start));
    }
  }
  return {};
}

// Handles one line per call. Blank lines between fields are skipped, unlike in lists and tables,
// and a shallower line closes the object unconsumed so that the frame below can read it. A
// repeated key is stored again as a further member.
Result<void> Parser::stepObject(Frame& frame) {
  if (lines_.atEnd()) return complete();
  const Line line = lines_.current();
  if (line.blank) {
    lines_.skip();
    return {};
  }
  if (line.depth < frame.depth) return complete();
  if (line.depth > frame.depth) return Error(line.number, "unexpected indentation");
  // The header is tried before the key-value split, as "a[2]: 1,2" also has a colon and would
  // otherwise pass for a plain field.
  auto header = tryHeader(line.content, line.number);
  if (!header) return header.error();
  if (*header) {
    const Header& h = **header;
    if (!h.key || h.key->empty()) return Error(line.number, "arrays within objects must have a key");
    lines_.consume();
    frame.pendingKey = *h.key;
    const std::size_t depth = frame.depth;  // frame may move when the body pushes a list
    auto body = arrayBody(h, depth, line.number);
    if (!body) return body.error();
    if (*body) return deliver(**body);
    return {};
  }
  auto kv = splitKeyValue(line.content, line.number, arena_);
  if (!kv) return kv.error();
  lines_.consume();
  frame.pendingKey = kv->key;
  // The value is still undecoded here, so empty means that nothing follows the colon. The key then
  // holds an object one level deeper, which stays empty if no deeper line comes: "a:" followed by
  // "b: 1" gives a an empty object.
  if (kv->value.empty()) {
    pushObject(frame.depth + 1);
    return {};
  }
  auto value = decodePrimitive(kv->value, line.number, arena_);
  if (!value) return value.error();
  return deliver(*value);
}

Result<void> Parser::stepList(Frame& frame) {
  // Copied because the pushes below can move the frame.
  const std::size_t h = frame.depth;
  if (lines_.atEnd()) return complete();
  const Line line = lines_.current();
  if (line.blank) {
    const auto next = lines_.nextNonBlank();
    if (next && next->depth > h) return Error(line.number, "blank line inside list array");
    return complete();
  }
  if (line.depth <= h) return complete();
  if (line.depth != h + 1) return Error(line.number, "invalid indentation for list item");
  // A line at item depth without a hyphen ends the list. Inside an Item this is how the item's
  // next field is reached after a list on the hyphen's line.
  if (line.content.front() != '-') return complete();
  lines_.consume();
  const std::string_view item = text::trim(line.content.substr(1));

  if (item.empty()) {
    // A hyphen alone is an empty object, unless the very next line is indented below it: then those
    // lines are the object's fields, which is how an object whose first value is an object is written.
    if (!lines_.atEnd() && !lines_.current().blank && lines_.current().depth >= h + 2) {
      pushObject(h + 2);
      return {};
    }
    return deliver(Node::ofRange(Node::Kind::Object, 0, 0));
  }
  if (item.front() == '[') {
    // An item that starts with a bracket must be an array header; it is not retried as text.
    auto header = tryHeader(item, line.number);
    if (!header) return header.error();
    if (!*header) return Error(line.number, "invalid array header in list item");
    auto body = arrayBody(**header, h + 1, line.number);
    if (!body) return body.error();
    if (*body) return deliver(**body);
    return {};
  }
  auto header = tryHeader(item, line.number);
  if (!header) return header.error();
  if (*header) {
    const Header& hd = **header;
    if (!hd.key || hd.key->empty()) return Error(line.number, "arrays within objects must have a key");
    // The Item goes on the stack before the body is read, so that the array has an object to land
    // in.
    frames_.push_back(makeFrame(FrameKind::Item, h, 0, members_.size(), *hd.key));
    // The body lies at h + 2, the same depth as the item's further fields. A table gives way at a
    // colon outside quotes and a list at a line without a hyphen, and stepItem takes over from
    // there.
    auto body = arrayBody(hd, h + 1, line.number);
    if (!body) return body.error();
    if (*body) return deliver(**body);
    return {};
  }
  // A colon inside quotes does not make a field, so the item "a: b" in quotes is one text. A colon
  // in first place leaves no key, and the item is read as a primitive.
  const std::size_t colon = findOutsideQuotes(item, ':');
  if (colon == std::string_view::npos || colon == 0) {
    auto value = decodePrimitive(item, line.number, arena_);
    if (!value) return value.error();
    return deliver(*value);
  }
  auto kv = splitKeyValue(item, line.number, arena_);
  if (!kv) return kv.error();
  if (kv->value.empty()) {
    // With the list header at depth 0, "- a:" stands at depth 1 and the fields of a at depth 3. A
    // line at depth 2 is refused by the list, since the item closes together with that object.
    Frame wrapper = makeFrame(FrameKind::Item, h, 0, members_.size(), kv->key);
    wrapper.closesAfterChild = true;
    frames_.push_back(wrapper);
    pushObject(h + 3);
    return {};
  }
  auto value = decodePrimitive(kv->value, line.number, arena_);
  if (!value) return value.error();
  // The first field is decoded before the frame is pushed, then delivered into it; the Item stays
  // open for more fields at h + 2.
  frames_.push_back(makeFrame(FrameKind::Item, h, 0, members_.size(), kv->key));
  return deliver(*value);
}

// Reads the fields after the one on the hyphen's line. A line at hyphen depth or above closes the
// item unconsumed and is left to the list.
Result<void> Parser::stepItem(Frame& frame) {
  const std::size_t h = frame.depth;
  if (lines_.atEnd()) return complete();
  const Line line = lines_.current();
  if (line.blank) {
    // When the item closes here, the blank line stays current. The list looks at it next and
    // refuses it if another item follows.
    const auto next = lines_.nextNonBlank();
    if (next && next->depth > h + 1) return Error(line.number, "blank line inside object list item");
    return complete();
  }
  if (line.depth <= h + 1) return complete();
  if (line.depth != h + 2) return Error(line.number, "invalid indentation for object list sibling");
  auto header = tryHeader(line.content, line.number);
  if (!header) return header.error();
  if (*header) {
    const Header& hd = **header;
    lines_.consume();
    frame.pendingKeyMissing = !hd.key || hd.key->empty();
    frame.pendingLine = line.number;
    frame.pendingKey = hd.key.value_or(std::string_view());
    // The field's rows or items lie one level below it, where the writer puts them.
    auto body = arrayBody(hd, h + 2, line.number);
    if (!body) return body.error();
    if (*body) return deliver(**body);
    return {};
  }
  auto kv = splitKeyValue(line.content, line.number, arena_);
  if (!kv) return kv.error();
  lines_.consume();
  frame.pendingKeyMissing = false;
  frame.pendingKey = kv->key;
  if (kv->value.empty()) {
    // Unlike the "- key:" form, this leaves the item open, so more fields may follow the nested
    // object.
    pushObject(h + 3);
    return {};
  }
  auto value = decodePrimitive(kv->value, line.number, arena_);
  if (!value) return value.error();
  return deliver(*value);
}

// Chooses among an empty object, a single primitive, an array and an object. For an object the
// first line is not consumed, because stepObject reads it again.
Result<void> Parser::startRoot() {
  frames_.push_back(makeFrame(FrameKind::Root, 0, 0, 0));
  while (!lines_.atEnd() && lines_.current().blank) lines_.skip();
  if (lines_.atEnd()) return deliver(Node::ofRange(Node::Kind::Object, 0, 0));
  const Line first = lines_.current();
  auto header = tryHeader(first.content, first.number);
  if (!header) return header.error();
  // A lone line without a header or a usable colon is the whole document as one primitive, such as
  // "42". With further lines after it, it must be a field of an object.
  if (!*header && !lines_.nextNonBlank()) {
    const std::size_t colon = findOutsideQuotes(first.content, ':');
    if (colon == std::string_view::npos || colon == 0) {
      lines_.consume();
      auto value = decodePrimitive(text::trim(first.content), first.number, arena_);
      if (!value) return value.error();
      return deliver(*value);
    }
  }
  // An array header without a key makes the array the root. One with a key, such as "books[2]:",
  // is a field of a root object instead.
  if (*header && (!(*header)->key || (*header)->key->empty()) && first.depth == 0) {
    lines_.consume();
    auto body = arrayBody(**header, 0, first.number);
    if (!body) return body.error();
    if (*body) return deliver(**body);
    return {};
  }
  pushObject(0);
  return {};
}

// Each turn consumes or skips a line, closes a frame or fails, so the loop ends.
Result<void> Parser::run() {
  if (auto r = startRoot(); !r) return r;
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    Result<void> r;
    switch (frame.kind) {
      case FrameKind::Root: frames_.pop_back(); break;  // a root array's body is read; what follows is not
      case FrameKind::Object: r = stepObject(frame); break;
      case FrameKind::List: r = stepList(frame); break;
      case FrameKind::Item: r = stepItem(frame); break;
    }
    if (!r) return r;
  }
  return {};
}

namespace {

Result<Document> parse(std::string_view text, TableObserver* observer) {
  // The whole text goes through the line check before the parser starts, so a text refused there
  // yields no rows to the observer. The count it returns later limits the rows expected in a
  // table.
  auto lineCount = checkLines(text);
  if (!lineCount) return lineCount.error();
  Document doc;
  Parser parser(text, *lineCount, doc, observer);
  if (auto r = parser.run(); !r) return r.error();
  return doc;
}

}  // namespace

Result<Document> parseDocument(std::string_view text) { return parse(text, nullptr); }
// Tables the observer accepts appear in the returned tree as Taken nodes; the others are built as
// usual.
Result<Document> parseDocument(std::string_view text, TableObserver& observer) { return parse(text, &observer); }

}  // namespace orvane::toon
