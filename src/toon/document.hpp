// Writing the data files' records as TOON document text and reading them back.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "toon/records.hpp"

namespace orvane::toon {

// A writer or reader failure; message() is the exact text callers log or wrap.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// The control characters the writer refuses in every text: U+0000 to U+001F but TAB, LF and CR. Each
// is one byte in UTF-8 and never occurs inside a longer sequence, so a byte-wise test finds them all.
[[nodiscard]] constexpr bool isRefusedControl(char32_t cp) {
  return cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r';
}

// The failure of writing a text that holds the refused character cp:
// "toon: unsupported control character U+%04X in string".
[[nodiscard]] Error refusedControlError(char32_t cp);

// Writer options; every call starts from these defaults and applies the caller's settings in order.
struct EncodeOptions {
  int indent = 2;
  char documentDelimiter = ',';
  char arrayDelimiter = ',';
  bool lengthMarker = false;
};
using EncodeOption = std::function<void(EncodeOptions&)>;

EncodeOption withIndent(int width);
EncodeOption withDocumentDelimiter(char delimiter);  // ',', '\t' or '|'
EncodeOption withArrayDelimiter(char delimiter);     // ',', '\t' or '|'
EncodeOption withLengthMarker();

// The whole document text of a root record, or the first failure ("toon: unsupported control
// character U+%04X in string"); nothing partial is ever returned.
[[nodiscard]] Result<std::string> encodeDocument(const MessagesPayload& root,
                                                 std::initializer_list<EncodeOption> options = {});
[[nodiscard]] Result<std::string> encodeDocument(const ViewsPayload& root,
                                                 std::initializer_list<EncodeOption> options = {});

// Options after applying settings in order to the defaults.
[[nodiscard]] EncodeOptions makeOptions(std::initializer_list<EncodeOption> options);

// Pieces of the page-view table, for a caller that keeps each row's text once made. For N >= 1 views
// the document is exactly viewsHeader(N) followed, for each view, by "\n", the indentation and
// the view's row text; encodeDocument builds its text through these same functions.
[[nodiscard]] std::string viewsHeader(std::size_t count, const EncodeOptions& options);
[[nodiscard]] Result<std::string> encodeViewRow(const ViewEntry& row, const EncodeOptions& options);
// The same row text appended to out; on failure out is as it was. options must be valid (checkOptions).
[[nodiscard]] Result<void> appendViewRow(std::string& out, const ViewFields& row, const EncodeOptions& options);

// Parses the whole text, then fills target; on a parse failure target is untouched, and a list field
// is replaced only when every element mapped. The error text is exactly the reader's message.
[[nodiscard]] Result<void> decodeDocument(std::string_view text, MessagesPayload& target);
[[nodiscard]] Result<void> decodeDocument(std::string_view text, ViewsPayload& target);

// The same, also telling whether the document's root object holds the record's list at all ("messages"
// or "views", possibly empty): a document of another kind decodes without error and fills nothing.
[[nodiscard]] Result<bool> decodeListDocument(std::string_view text, MessagesPayload& target);
[[nodiscard]] Result<bool> decodeListDocument(std::string_view text, ViewsPayload& target);

// The same through a pointer: a null one fails with "toon: Unmarshal target must be a non-nil pointer",
// and no target at all with "toon: Unmarshal nil target".
[[nodiscard]] Result<void> decodeDocument(std::string_view text, MessagesPayload* target);
[[nodiscard]] Result<void> decodeDocument(std::string_view text, ViewsPayload* target);
[[nodiscard]] Result<void> decodeDocument(std::string_view text, std::nullptr_t);

}  // namespace orvane::toon
