// The options of every fixed pattern of ours: texts are UTF-8, and a pattern
// that fails to compile logs nothing (its tests fail instead).
#pragma once

#include <re2/re2.h>

namespace kelo {

inline re2::RE2::Options utf8PatternOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingUTF8);
  o.set_log_errors(false);
  return o;
}

}  // namespace kelo
