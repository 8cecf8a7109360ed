#include "back/frame/wiring.h"

#include "back/frame/server.h"

namespace kelo {

SubsystemContexts::SubsystemContexts(Server& s)
    : library{s.store, s.options.clock, s.generatedDir, s.imgCacheDir},
      risk{s.store},
      collect{
          s.store, s.settings, s.collectTasks, s.users, s.options.clock, s.dataDir, s.options.pddBaseURL,
      } {}

}  // namespace kelo
