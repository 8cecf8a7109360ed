// Protection of the secrets kept in config.json (token, titleKey): AES-256-GCM
// under a random key kept in a file of its own beside it, so a config.json
// copied alone gives nothing away. It does not guard a copy of the whole data
// folder.
//
// Stored form: kSealedPrefix + base64(nonce (12) ‖ ciphertext ‖ tag (16)),
// with the value's key name as associated data, so a sealed token does not
// open as titleKey. An empty value is stored empty.
//
// The key file: 32 bytes, mode 0600, made on the first seal with exclusive
// creation (two writers never make two keys). A key file of the wrong size is
// useless (nothing sealed under another key opens with it): the next seal
// backs it up to ".bak" with a 【数据损坏】 line and makes a new one. A key
// file that exists but cannot be read is never replaced: sealing fails with
// the cause until it is readable again or removed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo::desk {

inline constexpr std::string_view kSealedPrefix = "kelo-sealed:v1:";
inline constexpr size_t kSecretKeyBytes = 32;  // AES-256

// Thread-safe; internal mutex.
class SecretBox {
 public:
  explicit SecretBox(std::string keyPath);

  // The stored form of plain under the name; "" for "".
  Result<std::string> seal(std::string_view name, std::string_view plain);

  // The plain value: an unmarked value is returned as it is (written before
  // values were protected); a marked one that does not open (no usable key,
  // another key, altered bytes, another name) gives "".
  std::string open(std::string_view name, std::string_view stored);

  static bool isSealed(std::string_view stored);

 private:
  // The key, read or (create) made. REQUIRES: mu_ held.
  Result<std::string> keyLocked(bool create);

  const std::string keyPath_;
  std::mutex mu_;
  std::string key_;  // guarded by mu_; empty until read or made
};

}  // namespace kelo::desk
