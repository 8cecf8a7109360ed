#include "back/frame/wiring.h"

#include "back/frame/server.h"

namespace kelo {

SubsystemContexts::SubsystemContexts(Server& s)
    : library{s.store},
      frame{s.cfgMu, s.cfg, s.cfgPath, s.users, s.settings, s.debugReportPath, s.dataDir, s.options.clock},
      accounts{s.users,
               s.shopeeSessions,
               s.userDeleteSteps,
               s.remoteURL,
               s.options.cloudTimeout,
               {{s.cfgMu, s.cfg, s.userAI},
                s.userPoints,
                s.ledgerRelays,
                s.options.clock,
                s.options.relayTimeout,
                s.options.ledgerRelayTimeout}} {}

}  // namespace kelo
