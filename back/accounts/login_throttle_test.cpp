// The brake on failed logins, over HTTP.
#include "back/accounts/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "back/accounts/users.h"
#include "back/testing/test_backend.h"

namespace kelo {
namespace {

using std::chrono::seconds;
using testing::parsed;
using testing::TestBackend;
using testing::TestBackendOptions;

constexpr const char* kThrottled = "登录失败次数过多，请稍后再试";

class LoginBrake : public ::testing::Test {
 protected:
  explicit LoginBrake(std::string config = "") : b_(options(std::move(config))) {
    EXPECT_TRUE(b_.server().users->Create("m1", "secret1", false).ok());
  }
  TestBackendOptions options(std::string config) {
    TestBackendOptions o;
    o.server.clock = &clock_;
    o.config = std::move(config);
    return o;
  }
  net::Response login(const std::string& name, const std::string& password, const std::string& from = "") {
    Headers h;
    if (!from.empty()) h.set("X-Forwarded-For", from);
    return b_.call("POST", "/api/v1/auth/login", json::Value{{"username", name}, {"password", password}}.dump(), "",
                   std::move(h));
  }
  static void expectAnswer(const net::Response& res, long status, const std::string& error) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(parsed(res.body).value("error", ""), error) << res.body;
  }

  FakeClock clock_{fromUnixMillis(1'765'787'309'000)};
  TestBackend b_;
};

// Behind a reverse proxy on this machine, so each test can speak from many addresses.
class ProxiedLoginBrake : public LoginBrake {
 protected:
  ProxiedLoginBrake() : LoginBrake(R"({"trustProxy":true})") {}
};

TEST_F(ProxiedLoginBrake, AnAccountTakesTenWrongPasswordsFromAllAddressesTogether) {
  for (size_t i = 0; i < kLoginFailuresPerAccount; ++i)
    expectAnswer(login("m1", "guess" + std::to_string(i), "198.51.100." + std::to_string(i)), 401, "用户名或密码错误");
  // Even the right password waits, from anywhere; other accounts do not.
  expectAnswer(login("m1", "secret1", "203.0.113.1"), 429, kThrottled);
  expectAnswer(login(" m1 ", "guess", "203.0.113.2"), 429, kThrottled);
  expectAnswer(login("m2", "guess", "203.0.113.1"), 401, "用户名或密码错误");
  clock_.advance(seconds(kLoginWindowSeconds));
  EXPECT_EQ(login("m1", "secret1", "203.0.113.1").status, 200);
}

TEST_F(ProxiedLoginBrake, AnAddressTakesTwentyWrongLoginsOverAllNames) {
  for (size_t i = 0; i < kLoginFailuresPerAddress; ++i)
    expectAnswer(login("name" + std::to_string(i), "guess", "198.51.100.7"), 401, "用户名或密码错误");
  expectAnswer(login("m1", "secret1", "198.51.100.7"), 429, kThrottled);
  EXPECT_EQ(login("m1", "secret1", "198.51.100.8").status, 200);
}

// Unknown names are braked exactly like known ones, so the 429 tells nothing
// either; and without the proxy setting a forwarded header is no new address.
TEST_F(LoginBrake, UnknownNamesCountAndForwardedHeadersAreIgnored) {
  for (size_t i = 0; i < kLoginFailuresPerAccount; ++i)
    expectAnswer(login("ghost", "guess", "198.51.100." + std::to_string(i)), 401, "用户名或密码错误");
  expectAnswer(login("ghost", "guess", "198.51.100.99"), 429, kThrottled);
  for (size_t i = kLoginFailuresPerAccount; i < kLoginFailuresPerAddress; ++i)
    expectAnswer(login("other" + std::to_string(i), "guess", "198.51.100." + std::to_string(i)), 401,
                 "用户名或密码错误");
  expectAnswer(login("m1", "secret1", "198.51.100.200"), 429, kThrottled);
  // A bad body is not a guess and is answered as before.
  expectAnswer(b_.call("POST", "/api/v1/auth/login", "nope"), 400, "参数错误");
}

}  // namespace
}  // namespace kelo
