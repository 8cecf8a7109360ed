// Script-like text for benchmark fixtures of extension folders: keywords and
// made-up identifiers, compressible about as well as real minified code.
#pragma once

#include <iterator>
#include <random>
#include <string>

namespace kelo::bench {

inline std::string scriptText(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"function", "return", "const", "let", "if", "else", "await", "chrome.runtime",
                                 "document", "=>",     "{",     "}",   "(",  ")",    ";",     "\n",
                                 "===",      "null",   "true"};
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    if (rng() % 3 == 0) {
      out += 'v';
      out += std::to_string(rng() % 5000);
    } else {
      out += kWords[rng() % std::size(kWords)];
    }
    out += ' ';
  }
  out.resize(size);
  return out;
}

}  // namespace kelo::bench
