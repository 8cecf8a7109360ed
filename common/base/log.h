// One line logger: every line goes to standard error with the local date and
// time in front ("2006/01/02 15:04:05 "), written with one write() so lines
// from different threads never interleave. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kelo {

void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit code 1.
[[noreturn]] void fatal(std::string_view text);

// Tests capture log lines through this; a null sink restores standard error.
// The sink gets the line without the time prefix and without the newline.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

}  // namespace kelo
