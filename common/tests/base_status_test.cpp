// Wrapping keeps the wrapped status reachable, so a shared error value is
// still recognised after any number of wraps.
#include <gtest/gtest.h>

#include "common/base/status.h"

namespace kelo {
namespace {

TEST(StatusWrap, TheWrappedStatusStaysReachableThroughEveryLayer) {
  const Status shared(Code::kNetwork, "服务不可用");
  Status inner = shared.wrapAs(shared.message() + "（HTTP 502）");
  Status outer = inner.wrap("已重试：");

  EXPECT_EQ(outer.message(), "已重试：服务不可用（HTTP 502）");
  EXPECT_EQ(outer.code(), Code::kNetwork);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "服务不可用（HTTP 502）");
  EXPECT_TRUE(outer.is(shared));
  EXPECT_TRUE(inner.is(shared));
  EXPECT_TRUE(shared.is(shared));

  // A copy keeps the chain; the cause is not the outer text's own.
  Status copy = outer;
  EXPECT_TRUE(copy.is(shared));
  EXPECT_FALSE(outer.is(Status(Code::kNetwork, "已重试：")));
}

TEST(StatusWrap, OtherTextsKindsAndOkAreNotTheSharedValue) {
  const Status shared(Code::kNetwork, "服务不可用");
  struct Case {
    const char* name;
    Status st;
  } cases[] = {
      {"same text, no chain", Status(Code::kNetwork, "服务不可用（HTTP 502）")},
      {"same text, other kind", Status(Code::kInvalid, "服务不可用").wrap("x：")},
      {"ok", Status::OK()},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.st.is(shared)) << c.name;

  // Wrapping success stays success, with no cause.
  Status fine = Status::OK().wrap("前缀：");
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.message(), "");
  EXPECT_EQ(fine.cause(), nullptr);
}

}  // namespace
}  // namespace kelo
