// One screened text of a product, the unit that screening, review keys and
// content digests work on.
#pragma once

#include <string>

#include "common/json/json.h"

namespace kelo {

// One screened text of a product: a field key ("title", "variation", "model",
// "attr", "description", "sourceCategory", …) and its text.
// Thread-compatible value type. The key order is part of stored digests.
struct RiskField {
  std::string field;
  std::string text;

  bool operator==(const RiskField&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("field", s.field);
    f("text", s.text);
  }
};

}  // namespace kelo
