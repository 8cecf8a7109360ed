// The collection intake's body cap, shared by the backend's route and the
// desktop's imports so the two never drift: the backend reads no further, so
// the desktop refuses a longer product before sending it, which would come
// back as a parse error instead.
#pragma once

#include <cstddef>

namespace kelo {

inline constexpr size_t kCollectionSubmitCap = 8u << 20;  // 8,388,608 bytes

}  // namespace kelo
