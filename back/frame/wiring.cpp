#include "back/frame/wiring.h"

#include "back/frame/server.h"

namespace kelo {

SubsystemContexts::SubsystemContexts(Server& s) : library{s.store} {}

}  // namespace kelo
