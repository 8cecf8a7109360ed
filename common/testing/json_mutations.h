// Variants of a JSON text, cut, doubled and spliced with the pieces that
// matter to the grammar, for tests that hold two readings of JSON to agree on
// bad input as well as good. Deterministic for a seed; not thread-safe.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace kelo::testing {

class JsonMutator {
 public:
  explicit JsonMutator(uint32_t seed) : rng_(seed) {}

  // doc with one to three edits.
  std::string operator()(std::string_view doc) {
    static constexpr std::string_view kPieces[] = {
        "{",
        "}",
        "[",
        "]",
        ":",
        ",",
        "\"",
        "\\",
        " ",
        "\n",
        "0",
        "1",
        "-",
        ".",
        "e",
        "E",
        "+",
        "true",
        "false",
        "null",
        "\\u",
        "\\uD800",
        "\\uDC00",
        "\\u00e9",
        "\\n",
        "\x01",
        "\xC3\xA9",
        "\xED\xA0\x80",
        "\xFF",
        "\xEF\xBB\xBF",
        "1e400",
        "1e-400",
        "\"name\"",
        "\"id\"",
        "\"source\"",
        "\"itemId\"",
        "\"code\"",
        "\"data\"",
        "x",
        "<",
        "\xE2\x80\xA8",
    };
    std::string s(doc);
    const int edits = 1 + static_cast<int>(rng_() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng_() % (s.size() + 1);
      switch (rng_() % 4) {
        case 0:
          if (at < s.size()) s.erase(at, 1 + rng_() % 3);
          break;
        case 1:
          s.insert(at, kPieces[rng_() % std::size(kPieces)]);
          break;
        case 2:
          if (at < s.size()) s.replace(at, 1, kPieces[rng_() % std::size(kPieces)]);
          break;
        default: {
          const size_t from = rng_() % (s.size() + 1);
          s.insert(at, s.substr(from, rng_() % 24));
        }
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace kelo::testing
