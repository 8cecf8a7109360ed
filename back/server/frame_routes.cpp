// The frame's rows joined, and the health probe.
#include "back/server/frame_routes.h"

#include <optional>

#include "back/frame/api.h"
#include "back/library/store.h"

namespace kelo {
namespace {

// Thread-compatible value types.
struct WriteErrorBody {
  std::string message;
  std::string at;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("message", s.message);
    f("at", s.at);
  }
};

struct HealthBody {
  bool ok = true;
  // The product library's last failed file write; left out while every file's
  // last write succeeded. The process still serves, so ok stays true.
  std::optional<WriteErrorBody> lastWriteError;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("lastWriteError", s.lastWriteError, json::kOmitEmpty);
  }
};

void handleHealth(FrameContext& c, http::Request&, http::ResponseWriter& w) {
  HealthBody body;
  if (c.store) {
    if (std::optional<WriteError> e = c.store->lastWriteError())
      body.lastWriteError = WriteErrorBody{e->message, e->at};
  }
  writeJSON(w, 200, body);
}

void append(std::vector<Route>& to, std::vector<Route> rows) {
  for (Route& r : rows) to.push_back(std::move(r));
}

}  // namespace

std::vector<Route> frameRoutes(FrameContext* c) {
  std::vector<Route> rows = settingsRoutes(c);
  rows.push_back({"GET", "/api/v1/health", Access::kPublic, 0, false, bindRoute<handleHealth>(c)});
  append(rows, diagnosticsRoutes(c));
  append(rows, configRoutes(c));
  return rows;
}

}  // namespace kelo
