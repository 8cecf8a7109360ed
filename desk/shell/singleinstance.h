// One running copy per user: an exclusive flock on a lock file in the data
// folder, held for the whole life of the window. The lock goes with the
// process, so a crashed copy never leaves it taken.
#pragma once

#include <chrono>
#include <functional>

#include "desk/shell/paths.h"

namespace kelo::desk {

class Shell;

// File name of the lock in the data folder.
inline constexpr const char* kSingleInstanceLockName = "KELOVentu助手_SingleInstance.lock";
// After an update the old copy may still be closing: this many more tries,
// this far apart, before the new one gives up.
inline constexpr int kUpdateRestartRetries = 20;
inline constexpr std::chrono::milliseconds kUpdateRestartWait{500};

// The outcome of taking the lock. Move-only; the destructor releases it.
// Not thread-safe: one owner.
class InstanceLock {
 public:
  enum class State {
    kOurs,       // taken; released by release() or the destructor
    kRefused,    // another process holds it
    kUnguarded,  // the lock could not be tried at all: run without it
  };

  InstanceLock() = default;
  InstanceLock(State state, int fd) : state_(state), fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  State state() const { return state_; }
  bool refused() const { return state_ == State::kRefused; }
  // Unlocks and closes; nothing when the lock was not ours.
  void release();

 private:
  State state_ = State::kUnguarded;
  int fd_ = -1;
};

// One try, without waiting. Creates the data folder (0700) first.
InstanceLock acquireSingleInstance(const DataPaths& paths);

// As above; while refused, up to `retries` more tries, each after wait().
InstanceLock acquireSingleInstance(const DataPaths& paths, int retries, const std::function<void()>& wait);

// The box a second start shows; returns when it is closed.
inline constexpr const char* kAlreadyRunningText = "KELOVentu助手已经在运行了，请到已打开的窗口操作。";
void notifyAlreadyRunning(Shell& shell);

}  // namespace kelo::desk
