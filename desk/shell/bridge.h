// The page's calls into the desktop: the bound methods by name (the table of
// desk/methods.cpp, and the test builds' own), each run off the main thread on
// its lane, the outcome handed back through the poster (the window shell's
// main loop).
//
// Binding rules: arguments and results are JSON values. A method answers its
// result, or an error whose text rejects the page's promise. Methods of the
// form {ok, err} never answer an error. An unknown name rejects with
// "未知方法：" and the name.
//
// Lanes: quick calls (ApiRequest, BackendHealthy, settings) have workers of
// their own, so they never wait behind long ones (generation, imports, AI
// batches); generation has a lane of its own, so a burst of image calls, each
// waiting minutes for its relays, never holds up imports or AI batches.
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo::desk {

enum class Lane { kQuick, kLong, kGenerate };

// The JSON text of the result, or the error whose message rejects the call.
using MethodResult = Result<std::string>;
// args: the call's arguments as a JSON array.
using Method = std::function<MethodResult(const json::Value& args)>;

// How an outcome reaches the page: ok with the result's JSON text, or not ok
// with the rejection's text. Called through the poster, on the main thread.
using Reply = std::function<void(bool ok, const std::string& jsonOrError)>;
// Runs a task on the main thread (g_idle_add in the window shell).
using Poster = std::function<void(std::function<void()>)>;

inline constexpr const char* kUnknownMethodPrefix = "未知方法：";
inline constexpr const char* kBoundTwicePrefix = "方法重复绑定：";

class Bridge {
 public:
  // quickWorkers serve the quick lane; the long and generation lanes grow a
  // worker per call in flight up to longWorkers and generateWorkers, beyond
  // which calls wait their turn.
  explicit Bridge(Poster poster, size_t quickWorkers = 4, size_t longWorkers = 256, size_t generateWorkers = 500);
  ~Bridge();  // close() and join
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Before the page can call (not thread-safe against call()). A name bound
  // before is refused and keeps its first method.
  Status add(const std::string& name, Lane lane, Method method);
  bool has(const std::string& name) const;
  std::optional<Lane> laneOf(const std::string& name) const;  // none when unbound
  std::vector<std::string> names() const;                     // sorted

  // Queues the call; reply runs later through the poster. After close() the
  // call is dropped.
  void call(const std::string& name, json::Value args, Reply reply);

  // Runs the method on the calling thread (tests, benchmarks).
  MethodResult callNow(const std::string& name, const json::Value& args) const;

  // Stops taking calls; answers of calls still running are dropped (the
  // window that asked is gone). Waits for running methods to return.
  void close();

 private:
  struct Entry {
    Lane lane;
    Method method;
  };
  struct Job {
    const Entry* entry;
    std::string name;
    json::Value args;
    Reply reply;
  };
  // A lane's queue and workers; its own condition so a call wakes one of its
  // workers, never the idle ones of the other lane.
  struct Pool {
    std::condition_variable cv;
    std::deque<Job> queue;
    std::vector<std::thread> threads;
    size_t idle = 0;
    size_t max = 0;
  };
  void run(Pool& pool);
  void finish(Job& job, MethodResult result);

  Poster poster_;
  std::map<std::string, Entry> methods_;
  std::mutex mu_;
  Pool quick_, long_, generate_;  // guarded by mu_
  bool closed_ = false;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Helpers for methods: the i-th argument as a text (missing or null: ""),
// or as a JSON value.
std::string argText(const json::Value& args, size_t i);
const json::Value& argValue(const json::Value& args, size_t i);
// Encodes a value as a method's result.
template <class T>
MethodResult resultOf(const T& v) {
  Result<std::string> r = json::marshal(v);
  if (!r.ok()) return r.status();
  return std::move(*r);
}
inline MethodResult nullResult() { return std::string("null"); }

}  // namespace kelo::desk
