// Placeholder until the configuration lands: defaults only, nothing stored.
#include "desk/app.h"

#include "desk/bridge.h"

namespace kelo::desk {

App::App(DataPaths paths, std::string cloudBaseUrl) : paths_(std::move(paths)), cloudBaseUrl_(std::move(cloudBaseUrl)) {}
App::~App() = default;

void App::bind(Bridge& bridge) {
  bridge.add("GetConfig", Lane::kQuick, [this](const json::Value&) -> MethodResult { return GetConfig(); });
}

bool App::stopping() const {
  std::shared_lock lock(mu_);
  return stopping_;
}

AppConfig App::configSnapshot() const {
  std::shared_lock lock(mu_);
  return config_;
}

Status App::saveConfig() { return Status::OK(); }

std::string App::currentGenDir() const { return paths_.generatedDir(); }

namespace {
struct ConfigOut {
  std::string serverUrl;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("serverUrl", s.serverUrl);
  }
};
}  // namespace

std::string App::GetConfig() const { return json::marshalOrEmpty(ConfigOut{configSnapshot().serverUrl}); }

}  // namespace kelo::desk
