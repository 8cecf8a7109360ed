// The relay client (common/relay/relay_client.h) with the backend's failure
// reports: each relay failure of a task goes to the cloud under its owner.
// Thread-safe: reports run on tasks of their own (gen_services.h).
#pragma once

#include <string>

#include "common/relay/relay_client.h"

namespace kelo {

// One attempt at one relay; the data URL or the seller's error text. account
// is whose failure reports these are (the task owner).
Result<std::string> postGenerate(const PreparedGen& prepared, const std::string& account, const RelayConfig& relay);

}  // namespace kelo
