// The frame's rows joined, and the health probe.
#include "back/frame/frame_routes.h"

#include "back/frame/api.h"

namespace kelo {
namespace {

// Touches neither the context nor the request: a 200 says only that the server is answering.
void handleHealth(FrameContext&, http::Request&, http::ResponseWriter& w) { writeJSON(w, 200, OkBody{}); }

void append(std::vector<Route>& to, std::vector<Route> rows) {
  for (Route& r : rows) to.push_back(std::move(r));
}

}  // namespace

std::vector<Route> frameRoutes(FrameContext* c) {
  std::vector<Route> rows = settingsRoutes(c);
  // Public, so a probe needs no token. With a null c the handler is empty and the row serves only
  // for its columns.
  rows.push_back({"GET", "/api/v1/health", Access::kPublic, 0, false, bindRoute<handleHealth>(c)});
  append(rows, diagnosticsRoutes(c));
  append(rows, configRoutes(c));
  return rows;
}

}  // namespace kelo
