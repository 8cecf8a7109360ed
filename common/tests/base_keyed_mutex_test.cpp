// The keyed mutex: one holder per key, other keys untouched, and no entry left
// behind once a key is free.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "common/base/keyed_mutex.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

TEST(KeyedMutex, OneHolderPerKeyAndNoEntryOnceFree) {
  KeyedMutex keys;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int inside = 0;  // guarded by the key "a"
  int most = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      KeyedLock lock(keys, "a");
      most = std::max(most, ++inside);
      released.wait();
      --inside;
    });

  {
    // A bound only so that a blocked key fails the test instead of hanging it.
    auto other = std::async(std::launch::async, [&] { KeyedLock lock(keys, "b"); });
    EXPECT_EQ(other.wait_for(60s), std::future_status::ready) << "another key waits for a held one";
  }
  release.set_value();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(keys.size(), 0u);
}

}  // namespace
}  // namespace kelo
