// HTML character references, decoded as a browser decodes them in text
// content. Decoded texts reach stored review keys, so the rules and the name
// table (the generated html_entities_table.cpp) are part of the stored format.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kelo {

// Decodes every character reference of `text`:
//  - named: "&" followed by the longest name of the table that the text
//    continues with; names that end in ";" need it, the legacy names match
//    without it, so "&ampx" gives "&x" and "&notin" gives "¬in";
//  - numeric: "&#" with decimal digits or "&#x" / "&#X" with hexadecimal
//    digits, the closing ";" optional; 0, surrogates and values beyond U+10FFFF
//    give U+FFFD, 0x80..0x9F are read as Windows-1252 (the five code points it
//    leaves undefined stay as they are);
//  - an "&" that starts no reference stays as written.
// Every other byte, invalid UTF-8 too, is copied unchanged. Pure; safe from any
// thread.
std::string decodeHtmlEntities(std::string_view text);

namespace html_entities_detail {

// One named reference: the name without "&" (with its ";" when the standard
// lists it so) and its UTF-8 value. Plain data; read-only.
struct HtmlEntity {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::size_t kHtmlEntityCount = 2231;

// The generated table, ascending by the bytes of the name.
std::span<const HtmlEntity> htmlEntities();

// The value of a name exactly as the table spells it; empty when it is not one.
std::string_view lookupHtmlEntity(std::string_view name);

}  // namespace html_entities_detail
}  // namespace kelo
