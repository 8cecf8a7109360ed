// The worker protocol, backend side: workers register their image host, list
// and claim the caller's own local tasks (relay keys included, since workers
// call the relays themselves) and report results, which are charged and
// applied once under the task's settle claim.
#include <mutex>

#include "back/accounts/auth.h"
#include "back/accounts/user_ai.h"
#include "back/accounts/users.h"
#include "back/frame/api.h"
#include "back/images/gen_charge.h"
#include "back/images/gen_runner.h"
#include "back/images/gen_tasks.h"
#include "back/images/image_slots.h"
#include "back/images/images_routes.h"
#include "back/images/optimization.h"
#include "back/images/worker_messages.h"
#include "back/library/store.h"
#include "common/base/text.h"

namespace kelo {
namespace {

using worker_messages::RegisterBody;
using worker_messages::TasksAnswer;

struct DoneBody {
  std::optional<SlotMap> results;
  std::optional<SlotMap> errors;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("results", s.results);
    f("errors", s.errors);
  }
};

struct TaskAnswer {
  GenTask task;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("task", s.task);
  }
};

bool hasKey(const std::optional<std::vector<RelayConfig>>& relays) {
  if (!relays) return false;
  for (const RelayConfig& r : *relays)
    if (!trim(r.apiKey).empty()) return true;
  return false;
}

// The task file keeps no keys, so a task read back after a restart gets the
// caller's relays as they stand now.
void fillRelays(const ImagesContext& s, const std::string& user, std::vector<GenTask>& tasks) {
  std::optional<std::vector<RelayConfig>> current;
  for (GenTask& t : tasks) {
    if (hasKey(t.relays)) continue;
    if (!current) current = aiConfigFor(s.balance.ai, user).resolvedRelays();
    t.relays = *current;
  }
}

bool finished(const GenTask& t) { return t.status == kGenDone || t.status == kGenFailed; }

void handleWorkerRegister(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  RegisterBody body;
  if (!decodeBodyOrReply(r, w, body)) return;
  std::string base = trim(body.workerBase);
  if (u && !base.empty()) {
    if (Status st = c.users->SetWorkerBase(u->username, base); !st.ok()) return errJSON(w, 500, st.message());
  }
  writeJSON(w, 200, OkBody{});
}

void handleWorkerTasks(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  TasksAnswer out;
  if (u && c.genTasks) out.tasks = c.genTasks->PendingByOwner(u->username);
  if (u) fillRelays(c, u->username, out.tasks);
  writeJSON(w, 200, out);
}

void handleWorkerTask(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  std::optional<GenTask> t =
      u && c.genTasks ? c.genTasks->GetWorkerTask(u->username, std::string(r.param("id"))) : std::nullopt;
  if (!t) {
    errJSON(w, 404, "任务不存在");
    return;
  }
  std::vector<GenTask> one{std::move(*t)};
  fillRelays(c, u->username, one);
  writeJSON(w, 200, TaskAnswer{std::move(one[0])});
}

void handleWorkerClaim(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  bool ok = u && c.genTasks && c.genTasks->Claim(u->username, std::string(r.param("id")));
  writeJSON(w, 200, OkBody{ok});
}

void handleWorkerDone(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  std::string id(r.param("id"));
  std::optional<GenTask> t;
  // Loads the task; false when the answer is already written: unknown, or
  // finished (a repeated report is harmless, whatever its body).
  auto stillOpen = [&] {
    t = u && c.genTasks ? c.genTasks->Get(u->username, id) : std::nullopt;
    if (!t) {
      errJSON(w, 404, "任务不存在");
      return false;
    }
    if (finished(*t)) {
      writeJSON(w, 200, OkBody{});
      return false;
    }
    return true;
  };
  if (!stillOpen()) return;
  DoneBody body;
  if (!decodeBodyOrReply(r, w, body)) return;
  SlotMap results = body.results.value_or(SlotMap{});
  SlotMap errors = body.errors.value_or(SlotMap{});

  // The claim, not the completion lock, stays held over the charge, which may
  // wait 5 s for the cloud: only a repeat of this very report waits for it.
  GenTaskStore::SettleClaim claim(u->username, id);
  {
    std::lock_guard<std::mutex> settle(GenTaskStore::completionLock(u->username, id));
    if (!stillOpen()) return;
  }
  // Charged before anything is applied: a refused charge leaves the task as it
  // was, so the same report can be sent again.
  Status charged = deductForGen(c, r, u->username, id, u->isAdmin, static_cast<int64_t>(results.size()));
  if (!charged.ok()) {
    errJSON(w, 503, "积分结算未确认，请重试同一任务");
    return;
  }
  std::lock_guard<std::mutex> settle(GenTaskStore::completionLock(u->username, id));
  // A write-back that did not reach the disk leaves the task open: the same
  // report again (charged once) applies it again and carries it.
  if (!t->productId.empty() && c.store)
    if (auto stored = storeOptimization(*c.store, t->productId, optimizationFromResults(results, *t));
        notSavedReply(stored.status(), w))
      return;
  if (!c.genTasks->Complete(u->username, id, std::move(results), std::move(errors))) {
    errJSON(w, 500, "任务状态更新失败");
    return;
  }
  writeJSON(w, 200, OkBody{});
}

void handleWorkerAIConfig(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  ServerConfig cfg = aiConfigFor(c.balance.ai, userFromCtx(r)->username);
  WorkerAIConfig out;
  if (std::vector<RelayConfig> relays = cfg.resolvedRelays(); !relays.empty()) out.relays = std::move(relays);
  out.model = cfg.model;
  out.size = cfg.size;
  out.quality = cfg.quality;
  out.ratio = cfg.ratio;
  writeJSON(w, 200, out);
}

}  // namespace

std::vector<Route> workerRoutes(ImagesContext* c) {
  return {
      {"GET", "/api/v1/worker/ai-config", Access::kLogin, 0, false, bindRoute<handleWorkerAIConfig>(c)},
      {"POST", "/api/v1/worker/register", Access::kLogin, 1 * MiB, false, bindRoute<handleWorkerRegister>(c)},
      {"GET", "/api/v1/worker/tasks", Access::kLogin, 0, false, bindRoute<handleWorkerTasks>(c)},
      {"GET", "/api/v1/worker/task/{id}", Access::kLogin, 0, false, bindRoute<handleWorkerTask>(c)},
      {"POST", "/api/v1/worker/task/{id}/claim", Access::kLogin, 0, false, bindRoute<handleWorkerClaim>(c)},
      {"POST", "/api/v1/worker/task/{id}/done", Access::kLogin, 4 * MiB, false, bindRoute<handleWorkerDone>(c)},
  };
}

}  // namespace kelo
