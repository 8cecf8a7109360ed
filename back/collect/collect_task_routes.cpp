// The collection jobs of the caller: read and replace one marketplace's list.
#include "back/accounts/auth.h"
#include "back/collect/collect_routes.h"
#include "back/collect/collect_tasks.h"
#include "back/frame/api.h"

namespace kelo {
namespace {

// Thread-compatible value type.
struct TasksAnswer {
  std::vector<CollectTask> tasks;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("tasks", s.tasks);
  }
};

// Thread-compatible value type.
struct PutTasksBody {
  // Left out or empty, it makes Put file the list under "shopee".
  std::string platform;
  std::vector<CollectTask> tasks;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("platform", s.platform);
    f("tasks", s.tasks);
  }
};

// Reads only the list of the logged-in user: the key is built from the login name, so the query
// can pick a platform but not a person. An unknown platform answers an empty list with 200, not an
// error.
void handleGetCollectTasks(CollectContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u) return errJSON(w, 401, "请先登录");
  writeJSON(w, 200, TasksAnswer{c.collectTasks->Get(u->username, r.query("platform"))});
}

void handlePutCollectTasks(CollectContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u) return errJSON(w, 401, "请先登录");
  PutTasksBody b;
  // decodeBodyOrReply has already written the error answer when it fails, so a second reply here
  // would be wrong. An omitted "tasks" leaves the vector empty, and Put then replaces the stored
  // list with nothing.
  if (!decodeBodyOrReply(r, w, b)) return;
  // The new list stays in memory all the same.
  if (Status st = c.collectTasks->Put(u->username, b.platform, std::move(b.tasks));
      writeFailedReply(st, w, 500, "保存任务失败："))
    return;
  writeJSON(w, 200, OkBody{});
}

}  // namespace

std::vector<Route> collectTaskRoutes(CollectContext* c) {
  return {
      {"GET", "/api/v1/collect/tasks", Access::kLogin, 0, false, bindRoute<handleGetCollectTasks>(c)},
      {"PUT", "/api/v1/collect/tasks", Access::kLogin, 4 * MiB, false, bindRoute<handlePutCollectTasks>(c)},
  };
}

}  // namespace kelo
