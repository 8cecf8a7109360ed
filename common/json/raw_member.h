// The received text of members of a JSON object, for documents that must be
// kept byte for byte: nlohmann-json keeps values, not their text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::json {

// Calls each(key, value) for the members of the object that begins doc
// (blanks skipped first) in the order they were sent: the key with its
// escapes decoded, the value's bytes as sent. The walk ends after the object's
// last member; answers false when doc does not begin with an object or a
// member does not scan (a key that does not decode, no ':', a value that never
// ends). REQUIRES: the object parses; otherwise which members are seen is
// unspecified, but every value lies within doc.
// The index one past the closing quote of the text whose opening quote is at
// s[open], or npos when s ends first. Quotes are found by memchr, as texts of
// a record run to kilobytes; a quote closes the text when an even run of
// backslashes stands before it. REQUIRES: s[open] == '"'.
size_t textEnd(std::string_view s, size_t open);

bool forEachRawMember(std::string_view doc,
                      const std::function<void(const std::string& key, std::string_view value)>& each);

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
