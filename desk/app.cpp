// Placeholder until the configuration lands.
#include "desk/app.h"

namespace kelo::desk {

App::App(DataPaths paths, std::string cloudBaseUrl) : paths_(std::move(paths)), cloudBaseUrl_(std::move(cloudBaseUrl)) {}
App::~App() = default;
void App::bind(Bridge&) {}
bool App::stopping() const {
  std::shared_lock lock(mu_);
  return stopping_;
}

}  // namespace kelo::desk
