/*
 * Hashes the given bytes as they stand, without encoding them again.
 */
#include "back/library/digest.h"

#include "common/base/hash.h"

namespace kelo {

std::string digestOfEncoding(std::string_view encoded) { return sha256Hex(encoded); }

}  // namespace kelo
