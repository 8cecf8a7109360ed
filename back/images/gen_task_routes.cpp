// GET /api/v1/gen/task/{id}: the caller's own task, read-only.
#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/images/gen_tasks.h"
#include "back/images/images_routes.h"

namespace kelo {
namespace {

struct TaskView {
  const GenTask& t;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("status", s.t.status);
    f("productId", s.t.productId);
    f("results", s.t.results);
    f("errors", s.t.errors);
    f("error", s.t.error);
  }
};

void handleGenTask(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  // The owner is always the caller: the administrator gets no wider view here.
  std::optional<GenTask> t = u && c.genTasks ? c.genTasks->Get(u->username, std::string(r.param("id"))) : std::nullopt;
  if (!t) {
    errJSON(w, 404, "任务不存在");
    return;
  }
  writeJSON(w, 200, TaskView{*t});
}

}  // namespace

std::vector<Route> genTaskRoutes(ImagesContext* c) {
  return {
      {"GET", "/api/v1/gen/task/{id}", Access::kLogin, 0, false, bindRoute<handleGenTask>(c)},
  };
}

}  // namespace kelo
