// Reading the loosely typed JSON objects the page passes to bound methods and
// the drivers write into their state files: numbers from the page arrive as
// floating point, flags sometimes as texts, and a missing key is no error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace kelo::desk {

template <class T>
struct Found {
  T value{};
  bool found = false;
};

// The value's plain text (numbers in shortest form, booleans true/false),
// trimmed; "" when the key is absent, null, or m is no object.
std::string mapStr(const json::Value& m, std::string_view key);
// A boolean as it is, or a text equal to "true" in any case.
bool mapBool(const json::Value& m, std::string_view key);
// An integer, a float truncated toward zero, or a trimmed decimal-integer text.
Found<int64_t> mapInt(const json::Value& m, std::string_view key);
// A number, or a trimmed text that reads as one.
Found<double> mapFloat(const json::Value& m, std::string_view key);
// A number as it is; anything else 0.
double mapNum(const json::Value& m, std::string_view key);

// A camel-case key as a flag name: itemMin gives item-min.
std::string kebabArg(std::string_view key);

// True when path can be examined and is not a folder.
bool fileExists(const std::string& path);

}  // namespace kelo::desk
