// Reading a contact message from the JSON body of a contact request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/outcome.hpp"
#include "messages/message.hpp"

namespace orvane::messages {

// Reads the first JSON value of body into a new message; whatever follows that value is not looked
// at. The value must be an object or null (null gives an empty message). Each member fills the field
// whose key equals its own, else the field whose key equals it without regard to letter case; the last
// member for a field wins, null leaves the field as it is, unknown members are ignored. Texts must be
// JSON strings and "id" an integer within the signed 64-bit range. Bytes outside well-formed UTF-8
// come back as U+FFFD, and so do escaped lone surrogates. The error is a short reason for tests and
// debugging; clients only ever see "invalid JSON body".
[[nodiscard]] base::Outcome<ContactMessage> decodeContactBody(std::string_view body);

// Whether a body member of that key fills a field of the message (matched as decodeContactBody
// matches them); a honeypot cannot be one of them.
[[nodiscard]] bool isMessageMember(std::string_view key);

// Whether the body's first JSON value is an object whose member of that key (matched like the
// fields above) holds anything but null or a blank text.
[[nodiscard]] bool bodyFillsMember(std::string_view body, std::string_view member);

// The text of the body's member of that key (matched the same way; the last one wins), when the
// first JSON value is an object and that member is a JSON string.
[[nodiscard]] std::optional<std::string> bodyMemberText(std::string_view body, std::string_view member);

}  // namespace orvane::messages
