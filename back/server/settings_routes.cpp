// GET and PUT "/api/v1/settings/logistics".
#include "back/frame/api.h"
#include "back/frame/settings.h"
#include "back/server/frame_routes.h"

namespace kelo {
namespace {

struct LogisticsBody {
  std::vector<LogisticsChannel> defaultLogistics;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("defaultLogistics", s.defaultLogistics);
  }
};

struct LogisticsSaved {
  bool ok = true;
  std::vector<LogisticsChannel> defaultLogistics;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("defaultLogistics", s.defaultLogistics);
  }
};

void handleGetSettingsLogistics(FrameContext& c, http::Request&, http::ResponseWriter& w) {
  writeJSON(w, 200, LogisticsBody{c.settings->DefaultLogisticsCopy()});
}

void handlePutSettingsLogistics(FrameContext& c, http::Request& r, http::ResponseWriter& w) {
  LogisticsBody body;
  if (!decodeBodyOrReply(r, w, body)) return;
  if (Status st = c.settings->SetDefaultLogistics(std::move(body.defaultLogistics)); !st.ok()) {
    errJSON(w, 500, "保存默认物流渠道失败：" + st.message());
    return;
  }
  writeJSON(w, 200, LogisticsSaved{true, c.settings->DefaultLogisticsCopy()});
}

}  // namespace

std::vector<Route> settingsRoutes(FrameContext* c) {
  return {
      {"GET", "/api/v1/settings/logistics", Access::kLogin, 0, false, bindRoute<handleGetSettingsLogistics>(c)},
      {"PUT", "/api/v1/settings/logistics", Access::kAdmin, 2 * MiB, false, bindRoute<handlePutSettingsLogistics>(c)},
  };
}

}  // namespace kelo
