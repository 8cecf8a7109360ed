// Start-up of the backend: the command line, the stores opened in their fixed
// order, the banner, the listen address and the stop on a signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "back/server/server.h"
#include "common/base/status.h"

namespace kelo {

// Parses single-dash (or double-dash) flags, "-name value" or "-name=value".
// On a bad command line returns the complaint followed by the usage text.
// Arguments after the first non-flag are ignored. "-h" gives Code::kNotFound
// with the usage (exit 0 for the caller).
Result<Flags> parseFlags(const std::vector<std::string>& args);
// The image proxy when -proxy is empty (how the desktop passes it).
inline constexpr const char* kProxyEnv = "KELO_ERP_PROXY";
std::string usageText();
// A test's stand-in for the Pinduoduo site of the goods relay. Honoured only
// as "http://127.0.0.1:<port>", since the relay carries the seller's token.
inline constexpr const char* kTestPddBaseEnv = "KELO_TEST_PDD_BASE_URL";

// One store opened at start; the table grows as stores are built.
struct StoreOpener {
  const char* fatalFormat;  // "初始化…失败：" (the error text follows)
  const char* timingLabel;  // "商品/历史/文件夹" → "【启动耗时】商品/历史/文件夹 加载 1.5ms"
  std::function<Status(Server&)> open;
};
std::vector<StoreOpener> storeOpeners();

// Steps 3 to 7 of start-up: config.json and the flag overrides, every store in
// order (timed), the derived folders and addresses. A failure returns the fatal
// message, ready to log.
Result<std::unique_ptr<Server>> buildServer(const Flags& flags, const ServerOptions& options = {},
                                            const std::vector<StoreOpener>& openers = storeOpeners());

// "[addr]:port" when addr holds a ":", else "addr:port".
std::string listenAddress(const std::string& addr, const std::string& port);

void logBanner(Server& s, const Flags& flags);

// Start-up work that runs beside the serving: the image proxy's disk-cache
// trim. Returns at once.
void startBackgroundWork(Server& s);

// The whole program; returns the exit code (the stop task ends the process itself).
int runMain(int argc, char** argv);

}  // namespace kelo
