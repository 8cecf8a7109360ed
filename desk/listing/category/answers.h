// The one reader of the category classifier's AI answers (group phase, leaf
// phase, cross-group review): a JSON array with one object per product row,
// often fenced, cut short or with one element spoilt. Every element that can
// be read is kept and tied to its row; whether an id suits the row is the
// caller's check. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::desk {

// One element of an answer. The raw members hold the value's JSON text as
// sent (blanks trimmed), empty when the member is absent.
struct CatalogAnswer {
  std::string object;    // group phase: short name of the sold item
  std::string row;       // 1-based row number answered
  std::string groups;    // group phase: chosen group numbers
  std::string id;        // chosen (or confirmed) leaf id, 0 for none
  std::string terms;     // leaf phase: search words when id is 0
  std::string manualId;  // review: a leaf worth a person's check ("manual_id")
};

// Row number (above 0) → its answer. A row that came twice or more has none.
// Member names match regardless of ASCII case and, within one element, the
// later of two same-named members counts; an `object` that is neither text
// nor null makes the element unreadable.
std::map<int64_t, CatalogAnswer> parseCatalogAnswers(std::string_view answer);

// The raw texts of the top-level elements of a JSON array, as they stand,
// split by bracket and string structure alone (an element need not be valid
// JSON); nothing when the brackets or strings do not balance.
std::optional<std::vector<std::string_view>> catalogRowFragments(std::string_view text);

// A number given as JSON digits or as a JSON text of digits: only ASCII
// digits that fit int64; signs, points, exponents and blanks are invalid.
std::optional<int64_t> catalogNumber(std::string_view raw);

// At most 3 distinct texts of 2 to 16 characters, in answer order, trimmed;
// anything but a JSON array of texts gives none.
std::vector<std::string> catalogSearchTerms(std::string_view raw);

// An answer's group choice: at most 3 numbers, each a group for which
// isGroup is true, kept once in answer order. Nothing when invalid; an empty
// array is a valid, empty choice.
std::optional<std::vector<int>> routeChoices(std::string_view raw, const std::function<bool(int)>& isGroup);

}  // namespace kelo::desk
