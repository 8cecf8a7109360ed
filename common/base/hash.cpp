#include "common/base/hash.h"

#include <openssl/sha.h>

#include "common/base/text.h"

namespace kelo {

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

}  // namespace kelo
