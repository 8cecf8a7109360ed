/*
 * Assembles the backend's request handler: a request passes the middleware, is matched against the
 * route table, and ends in a subsystem's handler, the cloud instance or the static files. Call
 * routes() only after start-up has set users and frontendDir, which are read at that moment, and
 * keep the Server alive while the handler serves, because dispatch holds a bare pointer to it.
 */
#include "back/server/server.h"

#include "back/accounts/auth.h"
#include "back/accounts/cloud.h"
#include "back/frame/api.h"
#include "back/server/middleware.h"
#include "back/server/routes.h"
#include "back/server/static_files.h"
#include "back/server/wiring.h"
#include "common/base/files.h"
#include "common/http/router.h"

namespace kelo {

Server::Server() : contexts_(std::make_unique<SubsystemContexts>(*this)) {}
// Defaulted here, not in the header, because unique_ptr needs the complete SubsystemContexts to
// delete it.
Server::~Server() = default;

http::Handler Server::routes() {
  auto table = std::make_shared<const std::vector<Route>>(buildRouteTable(this));
  auto router = std::make_shared<http::Router>();
  // The id is the row's index, by which dispatch finds the route again in the same table.
  for (size_t i = 0; i < table->size(); ++i) router->add((*table)[i].method, (*table)[i].pattern, static_cast<int>(i));
  http::Handler files = staticFileHandler(frontendDir);

  http::Handler dispatch = [this, router, files, table](http::Request& r, http::ResponseWriter& w) {
    std::optional<http::Router::Match> m = router->match(r.method, r.rawPath);
    if (!m) {
      noCacheHTML(r, w);
      files(r, w);
      return;
    }
    const Route& route = (*table)[static_cast<size_t>(m->id)];
    r.params = std::move(m->params);
    // A forwarded route is answered, and checked, by the cloud instance.
    if (route.cloud && !remoteURL.empty()) {
      r.setBodyCap(forwardBodyCap(route));
      proxyToRemote(remoteURL, options.cloudTimeout, r, w);
      return;
    }
    r.setBodyCap(route.bodyCap);
    if (!admitPublicWrite(route, r, w)) return;
    if (route.access == Access::kAdmin && !requireAdmin(r, w)) return;
    route.handler(r, w);
  };

  auto publicPaths = std::make_shared<const PublicPaths>(*table);
  std::shared_ptr<const HostCheck> hosts;
  {
    // The lock is needed only while HostCheck copies the names; later changes to cfg do not reach
    // it.
    std::lock_guard<std::mutex> lock(cfgMu);
    hosts = std::make_shared<const HostCheck>(cfg.addr, cfg.allowedHosts);
  }
  // withCORS sits outside withAuth so that a 401 still carries the CORS headers.
  return withRecover(withHostCheck(withGzip(withCORS(withAuth(std::move(dispatch), users, std::move(publicPaths)))),
                                   std::move(hosts)));
}

}  // namespace kelo
