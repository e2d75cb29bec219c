// The reader's third layer, the part that is the same for every record: one value of a document tree
// copied into an integer, and the failure texts of mapping a tree into records (record_codec.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toon/document.hpp"
#include "toon/tree.hpp"

namespace orvane::toon {

// A number that is a whole 64-bit integer into target; else "toon: cannot assign KIND to int",
// "toon: cannot assign non-integer N to int64" or "toon: integer N overflows int64".
[[nodiscard]] Result<void> mapInteger(NodeRef node, std::int64_t& target);

// "toon: cannot assign KIND to TYPE", for a value of the wrong kind.
[[nodiscard]] Error cannotAssignError(NodeRef node, std::string_view type);

// "toon: expected WHAT, got KIND".
[[nodiscard]] Error expectedError(std::string_view what, NodeRef node);

// "PREFIX: " and the inner failure's text: the path down to a failing value, one step at a time.
[[nodiscard]] Error wrapError(std::string_view prefix, const Error& inner);

// A number's text in messages: the shortest decimal form that reads back to it, in exponent form
// ("1e+21", "1.5e-07") when its decimal exponent is below -4 or 21 and above.
[[nodiscard]] std::string formatNumber(double v);

}  // namespace orvane::toon
