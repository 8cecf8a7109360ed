// What image generation calls around a member's generation: the points check
// before a task is queued, the charge once its images are applied, and the copy
// of the member's relays from the cloud. On a backend with -remote the member's
// points and settings live on the cloud, so these ask it (5 s each); without
// -remote, and for the administrator, they use the local ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "back/frame/config.h"
#include "common/base/status.h"
#include "common/http/http.h"

namespace kelo {

struct ImagesContext;

// A member's effective settings with the keys, as the cloud hands them on
// (GET /api/v1/worker/ai-config). Thread-compatible value type.
struct WorkerAIConfig {
  std::optional<std::vector<RelayConfig>> relays;  // null when there is none
  std::string model, size, quality, ratio;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("relays", s.relays);
    f("model", s.model);
    f("size", s.size);
    f("quality", s.quality);
    f("ratio", s.ratio);
  }
};

// Refusal (the route answers 402 with the text) or pass. A cloud that cannot be
// reached lets the generation pass, logged "【生图】云积分预检不可达…".
Status checkBalanceForGen(const ImagesContext& s, const http::Request& r, const std::string& owner, bool isAdmin,
                          int64_t count);

// Charges the task once. Nothing for the administrator or a count of 0 or
// less. With -remote any failure, an unreachable cloud included, is an error:
// the charge never passes unrecorded.
Status deductForGen(const ImagesContext& s, const http::Request& r, const std::string& owner, const std::string& taskID,
                    bool isAdmin, int64_t count);

// With -remote, for a member: stores the member's relays (with keys) and image
// values from the cloud as the member's override when they hold a keyed relay
// and differ from what is stored. A failure keeps the local copy, logged.
void ensureLocalRelays(const ImagesContext& s, const http::Request& r, const std::string& owner, bool isAdmin);

}  // namespace kelo
