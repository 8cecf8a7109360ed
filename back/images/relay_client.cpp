/*
 * Runs one relay attempt and hands each failure message it raises to the backend's reports under
 * the account.
 */
#include "back/images/relay_client.h"

#include "back/images/gen_services.h"

namespace kelo {

Result<std::string> postGenerate(const PreparedGen& prepared, const std::string& account, const RelayConfig& relay) {
  return generateAtRelay(prepared, relay,
                         [&account](const std::string& message) { reportGenFailure(account, message); });
}

}  // namespace kelo
