/*
 * Seals strings with AES-256-GCM and opens them again, text in and text out. seal() gets the key
 * through keyLocked(true), encrypts, and puts the base64 of nonce, ciphertext and tag behind the
 * prefix. open() walks that path backwards with keyLocked(false), so opening never creates a key.
 * mu_ covers just the key lookup: both copy the key out and run the cipher unlocked. seal()
 * reports failures as a status, while open() folds them into an empty string.
 */
#include "desk/shell/secret_box.h"

#include <openssl/evp.h>

#include <memory>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/jsonfile.h"

namespace kelo::desk {

namespace {

constexpr int kNonceBytes = 12;  // the GCM nonce size that needs no extra hashing
constexpr int kTagBytes = 16;    // full-length tag

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string base64Encode(std::string_view in) {
  // Four characters for each started group of three bytes: a 5-byte value seals to 12 + 5 + 16 =
  // 33 bytes, so 4 * (35 / 3) = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the
  // string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(in), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Standard base64 with padding, nothing else; false otherwise.
bool base64Decode(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off afterwards: "QQ==" decodes
  // to 3 bytes, pad is 2, and 1 byte stays.
  size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  out.assign(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(in), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

bool encrypt(std::string_view key, std::string_view aad, std::string_view plain, std::string& out) {
  unsigned char nonce[kNonceBytes];
  // Each call needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and its
  // tag.
  randomBytes(nonce, sizeof nonce);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  out.assign(reinterpret_cast<const char*>(nonce), sizeof nonce);
  // Sized in full before body is taken, because a later resize could move the buffer under that
  // pointer.
  out.resize(sizeof nonce + plain.size() + kTagBytes);
  auto* body = reinterpret_cast<unsigned char*>(out.data()) + sizeof nonce;
  int len = 0, fin = 0;
  // The order is fixed by GCM: associated data first (null output), then the plaintext, and the
  // tag can be fetched only after the final call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    return false;
  return static_cast<size_t>(len + fin) == plain.size();
}

bool decrypt(std::string_view key, std::string_view aad, std::string_view sealed, std::string& out) {
  // Keeps the unsigned subtractions below from wrapping; exactly 28 bytes is accepted and means an
  // empty body.
  if (sealed.size() < static_cast<size_t>(kNonceBytes + kTagBytes)) return false;
  std::string_view nonce = sealed.substr(0, kNonceBytes);
  std::string_view body = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  out.assign(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The final call is what checks the tag, so the tag must be set before it. Until it succeeds,
  // out holds unverified bytes, which is why a failure clears them.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &len, bytesOf(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) == 1;
  if (!ok) out.clear();
  return ok;
}

}  // namespace

SecretBox::SecretBox(std::string keyPath) : keyPath_(std::move(keyPath)) {}

bool SecretBox::isSealed(std::string_view stored) { return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

// Answers from key_ once it is filled; otherwise reads the file and, with create, makes a key.
// key_ is set only after a good read or a successful write, so nothing is sealed under a key that
// never reached the disk.
Result<std::string> SecretBox::keyLocked(bool create) {
  if (!key_.empty()) return key_;
  // Twice at most: a key another writer linked in first is read on the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    Result<std::string> bytes = readFile(keyPath_);
    if (bytes.ok() && bytes->size() == kSecretKeyBytes) {
      key_ = std::move(*bytes);
      return key_;
    }
    if (!bytes.ok() && bytes.status().code() != Code::kNotFound) return bytes.status().wrap("读取密钥文件失败：");
    if (!create) return NotFound("密钥文件不存在或已损坏：" + keyPath_);
    // A damaged file still occupies the path, so this branch replaces it with writeFileAtomic; the
    // exclusive writeFileOnce below is for an absent file.
    if (bytes.ok()) {
      // Nothing opens with a key of the wrong size; keep its bytes and start over.
      if (!backupDamaged(keyPath_, *bytes, Status(Code::kCorrupt, "密钥长度不对")))
        return IOError("备份损坏的密钥文件失败：" + keyPath_);
      std::string fresh(kSecretKeyBytes, '\0');
      randomBytes(fresh.data(), fresh.size());
      Status st = writeFileAtomic(keyPath_, fresh, 0600);
      if (!st.ok()) return st.wrap("写入密钥文件失败：");
      logf("【密钥】{} 已重新生成", keyPath_);
      key_ = std::move(fresh);
      return key_;
    }
    std::string fresh(kSecretKeyBytes, '\0');
    randomBytes(fresh.data(), fresh.size());
    Status st = writeFileOnce(keyPath_, fresh);
    if (st.ok()) {
      key_ = std::move(fresh);
      return key_;
    }
    if (st.code() != Code::kConflict) return st.wrap("写入密钥文件失败：");
  }
  // Reached only when both passes found no file on reading and yet met a conflict on writing.
  return Internal("密钥文件无法使用：" + keyPath_);
}

Result<std::string> SecretBox::seal(std::string_view name, std::string_view plain) {
  // Returns before the key lookup, so storing an empty value neither needs nor makes a key file.
  if (plain.empty()) return std::string();
  std::string key;
  {
    std::lock_guard lock(mu_);
    Result<std::string> k = keyLocked(true);
    if (!k.ok()) return k.status();
    key = std::move(*k);
  }
  std::string sealed;
  if (!encrypt(key, name, plain, sealed)) return Internal("加密失败");
  return std::string(kSealedPrefix) + base64Encode(sealed);
}

std::string SecretBox::open(std::string_view name, std::string_view stored) {
  if (!isSealed(stored)) return std::string(stored);
  std::string sealed;
  if (!base64Decode(stored.substr(kSealedPrefix.size()), sealed)) return {};
  std::string key;
  {
    std::lock_guard lock(mu_);
    // A failure is not remembered: key_ stays empty and the next call reads the file again.
    Result<std::string> k = keyLocked(false);
    if (!k.ok()) return {};
    key = std::move(*k);
  }
  std::string plain;
  if (!decrypt(key, name, sealed, plain)) return {};
  return plain;
}

}  // namespace kelo::desk
