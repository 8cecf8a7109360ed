// The received text of one member of a JSON object, for documents that must be
// kept byte for byte: nlohmann-json keeps values, not their text.
#pragma once

#include <optional>
#include <string_view>

namespace kelo::json {

// The bytes of the value of member `key` in the object that begins `doc` (a
// leading byte-order mark and blanks skipped; what follows the object is not
// looked at), picked as the lenient decoder picks it: the last member whose key
// is exactly `key`, else, of the members whose key equals `key` ignoring ASCII
// case, the one whose key sorts first by its bytes. Keys are compared after
// their escapes are decoded. Nothing when no member matches or the text is not
// an object. REQUIRES: doc's first value parses (json::parse kFirstValue);
// otherwise the answer is unspecified but stays within doc.
std::optional<std::string_view> rawMember(std::string_view doc, std::string_view key);

}  // namespace kelo::json
