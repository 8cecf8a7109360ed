// The brake on password guessing: failed logins counted per account name and
// per client address in a sliding window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "back/frame/attempt_window.h"
#include "common/base/timeutil.h"

namespace kelo {

// A name gets kLoginFailuresPerAccount wrong passwords in any window, whoever
// sends them: about a thousand guesses a day, while its owner's typos never
// get near. One address gets twice that over all the names it tries, so
// walking many names from one place is braked too.
inline constexpr int64_t kLoginWindowSeconds = 900;
inline constexpr size_t kLoginFailuresPerAccount = 10;
inline constexpr size_t kLoginFailuresPerAddress = 20;

// Thread-safe; internal mutex. Memory only: a restart forgets the counts.
class LoginThrottle {
 public:
  explicit LoginThrottle(const Clock& clock) : clock_(clock) {}

  // False while the name (as sent, known or not, so a refusal reveals nothing)
  // or the address has used up its failures of the window.
  bool allowed(std::string_view name, const std::string& address);
  void recordFailure(std::string_view name, const std::string& address);

 private:
  int64_t nowSeconds() const;

  const Clock& clock_;  // constant after construction

  std::mutex mu_;
  // Keyed by the name's digest: a guesser cannot make the table hold megabytes per name.
  AttemptWindow byName_{kLoginFailuresPerAccount, kLoginWindowSeconds};     // GUARDED_BY(mu_)
  AttemptWindow byAddress_{kLoginFailuresPerAddress, kLoginWindowSeconds};  // GUARDED_BY(mu_)
};

}  // namespace kelo
