// The bodies a worker and the server exchange, read and written by both ends
// so their keys can't drift apart.
#pragma once

#include <string>
#include <vector>

#include "back/images/gen_tasks.h"

namespace kelo::worker_messages {

struct TasksAnswer {
  std::vector<GenTask> tasks;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("tasks", s.tasks);
  }
};

struct RegisterBody {
  std::string workerBase;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("workerBase", s.workerBase);
  }
};

struct URLAnswer {
  std::string url;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("url", s.url);
  }
};

}  // namespace kelo::worker_messages
