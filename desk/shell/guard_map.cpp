#include "desk/shell/guard_map.h"

#include <cstdlib>

#include "common/base/text.h"

namespace kelo::desk {
namespace {

// Entry i's stand-in address: public, so the guard lets it through, and never
// dialled, since the retarget seam swaps it for the entry's own.
std::string standInAddress(size_t i) { return "93.184.216." + std::to_string(34 + i); }

// Splits at the first = and the last colon, so the ip may contain colons itself: x=::1:80 gives
// the ip ::1 and port 80.
Result<GuardMapEntry> parseGuardMapEntry(std::string_view part) {
  const std::string bad = "KELO_TEST_GUARD_MAP 格式错误：" + std::string(part);
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) return Invalid(bad);
  size_t colon = part.rfind(':');
  if (colon == std::string_view::npos || colon < eq) return Invalid(bad);
  GuardMapEntry e;
  e.name = asciiLower(trim(part.substr(0, eq)));
  e.ip = trim(part.substr(eq + 1, colon - eq - 1));
  std::string port = trim(part.substr(colon + 1));
  // Five digits at most keep atoi inside int. A port of 70000 gets past this line and fails the
  // range check below.
  if (e.name.empty() || e.ip.empty() || port.empty() || port.size() > 5 || !allDigits(port)) return Invalid(bad);
  e.port = std::atoi(port.c_str());
  if (e.port < 1 || e.port > 65535) return Invalid(bad);
  return e;
}

}  // namespace

Result<std::vector<GuardMapEntry>> parseGuardMap(const std::string& text) {
  std::vector<GuardMapEntry> out;
  std::string_view rest = text;
  while (!trimView(rest).empty()) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    // After the last comma the rest becomes empty, which ends the loop. Blank parts, such as one
    // left by a trailing comma, are skipped.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (trimView(part).empty()) continue;
    Result<GuardMapEntry> e = parseGuardMapEntry(part);
    if (!e.ok()) return e.status();
    out.push_back(std::move(*e));
  }
  if (out.size() > 200) return Invalid("KELO_TEST_GUARD_MAP 条目过多");
  return out;
}

GuardSeams guardMapSeams(const std::vector<GuardMapEntry>& entries) {
  GuardSeams s;
  s.lookup = [entries](const std::string& host) -> Result<std::vector<std::string>> {
    const std::string name = asciiLower(host);
    // When a name is listed twice the first entry wins.
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].name == name) return std::vector<std::string>{standInAddress(i)};
    return systemLookupHost(host);
  };
  s.retarget = [entries](std::string& ip, int& port) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (ip != standInAddress(i)) continue;
      ip = entries[i].ip;
      port = entries[i].port;
      return;
    }
  };
  return s;
}

Status applyGuardMapFromEnv(bool testBuild) {
  if (!testBuild) return Status::OK();
  const char* v = std::getenv(kGuardMapEnv);
  // An empty variable counts as unset, so no seams are installed.
  if (v == nullptr || *v == '\0') return Status::OK();
  Result<std::vector<GuardMapEntry>> entries = parseGuardMap(v);
  if (!entries.ok()) return entries.status();
  setGuardSeams(guardMapSeams(*entries));
  return Status::OK();
}

}  // namespace kelo::desk
