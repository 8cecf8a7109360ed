/*
 * Computes SHA-256 through libcrypto, for bytes in memory and for files. The in-memory path reuses
 * one digest context per thread and shares only the fetched algorithm between threads, while the
 * file path makes and frees a context per call. Both text forms encode the 32 raw bytes with
 * hexLower.
 */
#include "common/base/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {

std::string sha256(std::string_view data) {
  // Fetched once, and a context per thread: the one-shot SHA256() looks the
  // digest up and makes a context on every call, which costs more than
  // hashing a session token.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  // Each call initialises the context anew, so nothing of an earlier digest carries over. If any
  // step fails, the one-shot call hashes all of data from the start and overwrites md.
  if (!kSha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), kSha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

Result<std::string> sha256FileHex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // One 1 MiB block on the heap is reused for each read, so memory use does not grow with the
  // file.
  std::string buf(1u << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return osError("read", path, err);
    }
    // A read of 0 is end of file; an empty file thus gets the digest of no bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(ctx, md, nullptr);
  EVP_MD_CTX_free(ctx);
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace kelo
