/*
 * Counts failed logins in two windows, one by name digest and one by address, and allows a login
 * only while neither is full.
 */
#include "back/accounts/login_throttle.h"

#include "common/base/hash.h"

namespace kelo {

int64_t LoginThrottle::nowSeconds() const { return unixMillis(clock_.now()) / 1000; }

bool LoginThrottle::allowed(std::string_view name, const std::string& address) {
  // Hashed before locking, so a long name does not hold up other logins.
  std::string key = sha256(name);
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = nowSeconds();
  return !byName_.full(key, now) && !byAddress_.full(address, now);
}

void LoginThrottle::recordFailure(std::string_view name, const std::string& address) {
  std::string key = sha256(name);
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = nowSeconds();
  byName_.record(key, now);
  byAddress_.record(address, now);
}

}  // namespace kelo
