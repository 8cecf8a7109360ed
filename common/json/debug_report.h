// The body of a failure report posted to the cloud's "/api/v1/debug-report":
// one form for every program that sends one.
#pragma once

#include <cstdint>
#include <string>

namespace kelo {

struct DebugReport {
  std::string account;
  std::string msg;
  int64_t ts = 0;  // Unix milliseconds

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("account", s.account);
    f("msg", s.msg);
    f("ts", s.ts);
  }
};

}  // namespace kelo
