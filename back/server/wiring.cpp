/*
 * Fills one context per subsystem with the server's stores, settings and time-outs, so handlers
 * work on what they are given. All the work is in the constructor's initialisers, which are
 * positional: a value must stand where its context declares the matching field.
 */
#include "back/server/wiring.h"

#include "back/images/gen_services.h"
#include "back/risk/risk_review.h"
#include "back/server/server.h"

namespace kelo {

// Members are built in the header's order of declaration, so accounts must stay declared before
// images, which takes accounts.balance. The image-path callback holds a reference to
// s.imgCacheDir: s must outlive the contexts, and an empty folder name gives an empty path.
SubsystemContexts::SubsystemContexts(Server& s)
    : library{
          s.store, s.options.clock, s.generatedDir,
          [&dir = s.imgCacheDir](std::string_view url) { return dir.empty() ? std::string() : imgCachePath(dir, url); },
          [](const Product& p) {
            return RiskReviewExtras{riskReviewContext(p), riskToken(p)};
          }},
      frame{s.cfgMu, s.cfg, s.cfgPath, s.users, s.settings, s.debugReportPath, s.dataDir, s.options.clock, s.store},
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
                s.options.ledgerRelayTimeout},
               s.loginThrottle,
               s.trustProxy},
      upload{s.store,   s.uploadRuns,   s.pairings,   s.pairing,    s.users,         s.options.clock,
             s.dataDir, s.extensionDir, s.extVersion, s.trustProxy, reportGenFailure},
      images{s.store,
             s.users,
             s.genTasks,
             s.userPoints,
             s.imageCache,
             s.generatedDir,
             s.dataDir,
             s.imgCacheDir,
             s.proxyURL,
             s.options.imgFetchTimeout,
             s.options.imgStreamTimeout,
             accounts.balance,
             s.userAI,
             s.remoteURL,
             s.options.cloudShortTimeout},
      risk{s.store},
      collect{s.store, s.settings, s.collectTasks, s.users, s.options.clock, s.dataDir, s.options.pddBaseURL} {}

}  // namespace kelo
