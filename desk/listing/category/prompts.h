// The fixed texts the category classifier sends to the model: one rules
// preface shared by every request, and the instruction of each request kind.
// Compiled-in data; the answer forms they demand are what the answer reader
// (desk/listing/category/answers.h) reads, so a change to one is a change to both.
//
// Thread-safety: constants.
#pragma once

#include <string_view>

namespace kelo::desk {

// What every category request states first.
std::string_view catalogRulesPreface();
// Group phase: 1 to 3 groups per row, optionally a confirmed leaf id, and the
// sold object's short name when the row has no objectSummary.
std::string_view groupPhaseInstruction();
// Leaf phase: one leaf id inside the row's own groups, or 0 with search terms.
std::string_view leafPhaseInstruction();
// Cross-group review: one option id, or 0 with a manual_id worth a check.
std::string_view reviewInstruction();

}  // namespace kelo::desk
