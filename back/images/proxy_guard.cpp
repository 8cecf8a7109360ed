/*
 * Adds a report to the address guard's name check by handing it a callback that formats the
 * refused name with its answers.
 */
#include "back/images/proxy_guard.h"

#include <fmt/format.h>

#include <vector>

#include "back/images/gen_services.h"
#include "common/net/addr_guard.h"

namespace kelo {
namespace {

std::string joinAddrs(const std::vector<std::string>& addrs) {
  std::string out;
  for (const std::string& a : addrs) {
    // No space while out is still empty, so two addresses read "a b".
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

}  // namespace

bool resolvedInternal(const std::string& host) {
  return resolvedInternal(host, [](const std::string& name, const std::vector<std::string>& answers) {
    reportGenFailure("抓图代理", fmt::format("抓图 403：域名 {} 解析到内网 [{}]", name, joinAddrs(answers)));
  });
}

}  // namespace kelo
