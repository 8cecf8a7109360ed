#include "back/frame/wiring.h"

#include "back/frame/server.h"

namespace kelo {

SubsystemContexts::SubsystemContexts(Server& s)
    : library{s.store},
      upload{s.store, s.uploadRuns, s.pairings, s.pairing, s.users, s.options.clock, s.dataDir, s.extensionDir,
             s.extVersion,
             // The accounts helper still lives on Server.
             [&s](const http::Request& r, std::string_view requested) { return s.uploadTarget(r, requested); }},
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
             s} {}

}  // namespace kelo
