// The reader's third layer: copying a document tree into the program's records by their document keys.
#pragma once

#include <string>

#include "toon/records.hpp"
#include "toon/tree.hpp"
#include "toon/value.hpp"

namespace orvane::toon {

// Parses text and fills target as decodeDocument promises, mapping the rows of the root's table into
// records while they are read rather than keeping them in the tree. Gives whether the root object holds
// the record's list key.
[[nodiscard]] Result<bool> decodeInto(std::string_view text, MessagesPayload& target);
[[nodiscard]] Result<bool> decodeInto(std::string_view text, ViewsPayload& target);

// A number's text in messages: the shortest decimal form that reads back to it, in exponent form
// ("1e+21", "1.5e-07") when its decimal exponent is below -4 or 21 and above.
[[nodiscard]] std::string formatNumber(double v);

// The records as the writer's value tree, for checking the record writer against the general one.
[[nodiscard]] Value toValue(const MessagesPayload& root);
[[nodiscard]] Value toValue(const ViewsPayload& root);

}  // namespace orvane::toon
