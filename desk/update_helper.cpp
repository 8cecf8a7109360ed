/*
 * Logs the given target and reports failure, leaving the target untouched.
 */
#include "desk/update_helper.h"

#include "common/base/log.h"

namespace kelo::desk {

int runUpdateHelper(const std::string& target) {
  logf("【更新】更新助手尚未就绪，未处理：{}", target);
  return 1;
}

}  // namespace kelo::desk
