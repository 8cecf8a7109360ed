// The category fixture plus the leaves the guidance, identity and use rules
// name that it lacks (test-only names; none of it ships).
// Thread-safe: constants, and a catalog built once.
#pragma once

#include <vector>

#include "desk/listing/category/catalog.h"
#include "desk/tests/listing/category/fixture.h"

namespace kelo::desk::testing {

inline const leafCatalog& ruleCatalog() {
  static const std::vector<TwCatalogRow> extra = {
      {100008, -3, "其他", false},             // the one leaf with a shipped English name
      {101154, -10, "傢俱套、椅套", false},    // candidate leaf of the chair-cover kind
      {101201, -9, "清潔刷", false},           // toilet brushes
      {101215, -9, "生活雜貨", false},         // leaf of use rules 1, 18 and 19
      {101376, -31, "便條紙、便利貼", false},  // the sticky-note leaf
  };
  static const leafCatalog catalog = leafCatalog::fromDocument(fixtureDocument(extra));
  return catalog;
}

}  // namespace kelo::desk::testing
