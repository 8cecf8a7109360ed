#include "back/frame/settings.h"

#include "common/base/files.h"
#include "common/json/jsonfile.h"

namespace kelo {

std::unique_ptr<Settings> Settings::NewSettings(const std::string& dataDir) {
  std::unique_ptr<Settings> s(new Settings(joinPath(dataDir, "settings.json")));
  SettingsFile file;
  // A file that fails to decode is dropped whole: loadJSON has backed it up.
  if (!loadJSON(s->path_, file).ok()) file = SettingsFile{};
  s->defaultLogistics_ = file.defaultLogistics ? std::move(*file.defaultLogistics) : defaultLogisticsTW();
  return s;
}

std::vector<LogisticsChannel> Settings::DefaultLogisticsCopy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return defaultLogistics_;
}

Status Settings::SetDefaultLogistics(std::vector<LogisticsChannel> list) {
  std::vector<LogisticsChannel> kept;
  kept.reserve(list.size());
  for (LogisticsChannel& c : list)
    if (c.channelId != 0 || !c.name.empty()) kept.push_back(std::move(c));

  std::lock_guard<std::mutex> lock(mu_);
  defaultLogistics_ = std::move(kept);
  SettingsFile file{defaultLogistics_};
  Result<std::string> bytes = json::marshalIndent(file);
  if (!bytes.ok()) return bytes.status();
  return writeFileAtomic(path_, *bytes);
}

}  // namespace kelo
