/*
 * Copies the running executable over the target, retrying while the copy fails, then starts the
 * target. The steps go through UpdateApplyDeps, so the loop can run with substitutes for the real
 * calls.
 */
#include "desk/updates/update_helper.h"

#include <thread>

#include "common/base/log.h"
#include "desk/shell/fixedlocation.h"
#include "desk/shell/spawn.h"

namespace kelo::desk {

UpdateApplyDeps defaultUpdateApplyDeps() {
  UpdateApplyDeps d;
  d.ownPath = ownExecutablePath;
  d.sleep = [](std::chrono::milliseconds t) { std::this_thread::sleep_for(t); };
  d.copy = copyFile;
  d.start = [](const std::string& exe, const std::vector<std::string>& args) -> Status {
    Result<pid_t> pid = spawnProgram(exe, args);
    return pid.ok() ? Status::OK() : pid.status();
  };
  return d;
}

int runUpdateApplyWith(const std::string& target, const UpdateApplyDeps& deps) {
  const std::string self = deps.ownPath();
  if (self.empty()) {
    logLine("【更新助手】拿不到自身路径：readlink /proc/self/exe 失败");
    return 1;
  }
  logf("【更新助手】开始 new={} target={}", self, target);
  deps.sleep(kHelperFirstWait);
  Status last;
  // Only a failed copy comes round again. With 20 tries the sleeps total at most 1500 + 19 × 500 =
  // 11000 ms, copying time aside.
  for (int i = 0; i < kHelperCopyTries; ++i) {
    if (i > 0) deps.sleep(kHelperRetryWait);
    last = deps.copy(self, target);
    if (!last.ok()) continue;
    logf("【更新助手】复制成功，启动新版本 {}", target);
    // A failed start is only logged and still returns 0: the exit code tells whether the target
    // was replaced, not whether it runs.
    if (Status st = deps.start(target, {"--update-restart"}); !st.ok())
      logf("【更新助手】启动新版本失败：{}", st.message());
    return 0;
  }
  logf("【更新助手】复制新版本失败（重试20次）：{}", last.message());
  return 1;
}

int runUpdateApply(const std::string& target) { return runUpdateApplyWith(target, defaultUpdateApplyDeps()); }

}  // namespace kelo::desk
