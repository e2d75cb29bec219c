// The messages document written and read whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "messages/message.hpp"
#include "toon/document.hpp"

namespace orvane::messages {

// The whole document text, or the first failure ("toon: unsupported control character U+%04X in
// string"); nothing partial is ever returned.
[[nodiscard]] toon::Result<std::string> encodeDocument(const MessagesPayload& root,
                                                       const toon::EncodeOptions& options = {});

// Pieces of the document, for a store that adds rows to its file in place. For N >= 1 messages the
// document is exactly messagesHeader(N) followed, for each message, by "\n", the indentation and the
// message's row text; encodeDocument builds its text by the same rules.
[[nodiscard]] std::string messagesHeader(std::size_t count, const toon::EncodeOptions& options);
// A message's row text appended to out; on failure out is as it was. options must be valid.
[[nodiscard]] toon::Result<void> appendMessageRow(std::string& out, const ContactMessage& message,
                                                  const toon::EncodeOptions& options);

// Parses the whole text, then fills target; on a parse failure target is untouched, and the list is
// replaced only when every message mapped. The error text is exactly the reader's message.
[[nodiscard]] toon::Result<void> decodeDocument(std::string_view text, MessagesPayload& target);

// The same, also telling whether the document's root object holds "messages" at all (possibly empty):
// a document of another kind decodes without error and fills nothing.
[[nodiscard]] toon::Result<bool> decodeListDocument(std::string_view text, MessagesPayload& target);

}  // namespace orvane::messages
