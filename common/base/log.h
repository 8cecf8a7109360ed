// One line logger: every line goes to standard error with the local date and
// time in front ("2006/01/02 15:04:05 "), written with one write() so lines
// from different threads never interleave. One call is one line: control
// characters in the text are escaped, so a logged value cannot start a line
// of its own. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kelo {

// The text with line breaks and tabs as \n, \r, \t and the other C0 controls
// and DEL as \xNN; every other byte, UTF-8 included, as it is.
std::string escapeLogText(std::string_view text);

// A final line feed of the text is dropped; any other control is escaped.
void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit code 1.
[[noreturn]] void fatal(std::string_view text);

// Tests capture log lines through this; a null sink restores standard error.
// The sink gets the escaped line without the time prefix and the newline.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

}  // namespace kelo
