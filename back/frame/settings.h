// "settings.json": server-wide defaults that the pages edit, for now the
// shipping channels a new product starts with.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "back/frame/logistics.h"
#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// The file's form. Absent or null defaultLogistics means "never set", which
// differs from a stored empty list.
struct SettingsFile {
  std::optional<std::vector<LogisticsChannel>> defaultLogistics;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("defaultLogistics", s.defaultLogistics);
  }
};

// Thread-safe: every member is guarded by mu_; the file is written under it, so
// writes land in the order of the calls.
class Settings {
 public:
  // Never fails: a missing, damaged (backed up by loadJSON) or unset file gives
  // defaultLogisticsTW(), held in memory only; nothing is written at open.
  static std::unique_ptr<Settings> NewSettings(const std::string& dataDir);

  std::vector<LogisticsChannel> DefaultLogisticsCopy() const;

  // Keeps, in order, the rows with a non-zero channelId or a non-empty name
  // (not trimmed) and writes the file. The new list stays in force in memory
  // when the write fails; the failure is returned.
  Status SetDefaultLogistics(std::vector<LogisticsChannel> list);

 private:
  explicit Settings(std::string path) : path_(std::move(path)) {}

  mutable std::mutex mu_;
  const std::string path_;
  std::vector<LogisticsChannel> defaultLogistics_;  // GUARDED_BY(mu_)
};

}  // namespace kelo
