// Placeholder until the hooks land.
#include "desk/app.h"

namespace kelo::desk {

void App::startup(Shell& shell) { shell_ = &shell; }
void App::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
}

}  // namespace kelo::desk
