#include "back/images/gen_services.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/base/bounded_pool.h"
#include "common/base/hash.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/timeutil.h"
#include "common/json/debug_report.h"
#include "common/json/json.h"
#include "common/net/client.h"

// DESIGN: reportGenFailure queues each report on one process-wide
// BoundedPool (kReportThreads threads, kReportQueue waiting); a report past
// the bound is dropped with a log line, so a flood of failures never starts a
// thread per report. The stop task drains the pool after the stores' hooks.
// g_mu guards only the address and time-out, never held while posting.

namespace kelo {
namespace {

// Two posts at once: a slow cloud delays the next report, never the caller.
constexpr int kReportThreads = 2;
// A whole upload run failing at once fits; past it the cloud, at two posts
// of up to 5 s each, would not catch up before the reports lose their worth.
constexpr size_t kReportQueue = 256;

std::mutex g_mu;
std::string g_remote;                       // GUARDED_BY(g_mu)
std::chrono::milliseconds g_timeout{5000};  // GUARDED_BY(g_mu)

// Never destroyed: a report may be queued while the process ends.
BoundedPool& reportPool() {
  static BoundedPool* pool = new BoundedPool("失败上报", kReportThreads, kReportQueue);
  return *pool;
}

}  // namespace

std::string imgCachePath(std::string_view cacheDir, std::string_view imageURL) {
  std::string p(cacheDir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p + sha256Hex(imageURL) + ".img";
}

void setReportRemote(std::string remoteURL, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_remote = std::move(remoteURL);
  g_timeout = timeout;
}

void reportGenFailure(std::string account, std::string message) {
  std::string url;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_remote.empty()) return;
    url = g_remote + "/api/v1/debug-report";
    timeout = g_timeout;
  }
  DebugReport rep{std::move(account), std::move(message), unixMillis(systemClock().now())};
  std::string who = rep.account;
  const bool queued = reportPool().submit([url = std::move(url), timeout, rep = std::move(rep)] {
    net::ClientOptions o;
    o.timeout = timeout;
    net::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.set("Content-Type", "application/json");
    req.body = json::marshalOrEmpty(rep);
    (void)net::Client(o).send(req, 64 * 1024);
  });
  if (!queued) logf("【失败上报】待发报告已满 {} 条，丢弃 {} 的一条报告", kReportQueue, who);
}

void waitForReports() { reportPool().waitIdle(); }

void drainReports() { reportPool().drain(); }

int trimImgCache(const std::string& cacheDir, uint64_t limit) {
  DIR* d = opendir(cacheDir.c_str());
  if (!d) return 0;
  struct Entry {
    std::string path;
    uint64_t size;
    struct timespec mtime;
  };
  std::vector<Entry> files;
  uint64_t total = 0;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!hasSuffix(name, ".img")) continue;
    std::string path = cacheDir + "/" + e->d_name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::move(path), static_cast<uint64_t>(st.st_size), st.st_mtim});
    total += static_cast<uint64_t>(st.st_size);
  }
  closedir(d);
  if (total <= limit) return 0;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  int removed = 0;
  for (const Entry& f : files) {
    if (total <= limit) break;
    if (::unlink(f.path.c_str()) != 0) continue;
    total -= f.size;
    ++removed;
  }
  // Every deletion failed: nothing to announce.
  if (removed == 0) return 0;
  logf("【缓存清理】原图缓存超限，已删最老 {} 个文件（剩余 {:.1f} MB）", removed,
       static_cast<double>(total) / (1024.0 * 1024.0));
  return removed;
}

}  // namespace kelo
