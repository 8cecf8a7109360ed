#include "common/zip/folder_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/files.h"

namespace kelo {
namespace {

// Fixed so that the same folder always compresses to the same bytes.
constexpr zip_uint32_t kDeflateLevel = 6;

// What an archive with no entries is: the end-of-central-directory record
// alone. libzip writes nothing at all for an empty archive.
constexpr std::string_view kEmptyZip("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

bool skippedFolder(const FolderZipOptions& o, std::string_view name) {
  return std::find(o.skippedFolders.begin(), o.skippedFolders.end(), name) != o.skippedFolders.end();
}

// The last part of a path as given, trailing "/" ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

Status readAll(int fd, const std::string& path, size_t sizeHint, std::string& out) {
  out.reserve(sizeHint);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return Status::OK();
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// What the walk hands over for each file it packs: the folder's descriptor,
// the file's name in it, its path for messages, its name inside the archive
// and what fstatat saw.
using FileVisitor = std::function<Status(int dirFd, const std::string& name, const std::string& path,
                                         const std::string& rel, const struct stat& st)>;

// Walks one folder through descriptors relative to its parent, so that no
// symbolic link is followed anywhere below the packed folder, even when a
// name is swapped for a link between the look and the open. Hands every
// regular file that is not hidden to the visitor, in archive order.
class Walker {
 public:
  Walker(const FolderZipOptions& options, FileVisitor visit) : options_(options), visit_(std::move(visit)) {}

  // REQUIRES: dirFd is an open folder; shown is its path for messages, rel
  // its path inside the archive ("" or ending in "/").
  Status walk(int dirFd, const std::string& shown, const std::string& rel) {
    int listFd = ::dup(dirFd);
    if (listFd < 0) return osError("open", shown, errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
      int err = errno;
      ::close(listFd);
      return osError("open", shown, err);
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return osError("readdirent", shown, errno);
        break;
      }
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    dir.reset();
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
      std::string path = joinPath(shown, name);
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return osError("lstat", path, errno);
      if (S_ISDIR(st.st_mode)) {
        if (skippedFolder(options_, name)) continue;
        Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) return osError("open", path, errno);
        if (Status s = walk(sub.fd, path, rel + name + "/"); !s.ok()) return s;
        continue;
      }
      if (name[0] == '.' || !S_ISREG(st.st_mode)) continue;  // hidden, link, pipe, socket, device
      if (Status s = visit_(dirFd, name, path, rel + name, st); !s.ok()) return s;
    }
    return Status::OK();
  }

 private:
  const FolderZipOptions& options_;
  FileVisitor visit_;
};

// Walks folder as the archive would, unless the folder itself is skipped.
Status walkFolder(int rootFd, const std::string& folder, const FolderZipOptions& options, FileVisitor visit) {
  if (skippedFolder(options, baseName(folder))) return Status::OK();
  return Walker(options, std::move(visit)).walk(rootFd, folder, "");
}

// Reads the files the walk hands over and adds them to the archive.
class Packer {
 public:
  explicit Packer(zip_t* za, const FolderZipOptions& options) : za_(za), options_(options) {}

  size_t entries() const { return contents_.size(); }

  Status addFile(int dirFd, const std::string& name, const std::string& path, const std::string& rel) {
    // Non-blocking so that a file replaced by a pipe after the look cannot
    // stall the request; the second look below then skips it.
    Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) {
      if (errno == ELOOP) return Status::OK();  // became a link
      return osError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return osError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Status::OK();
    // The bytes must live until zip_close compresses them; a deque never
    // moves its elements.
    std::string& data = contents_.emplace_back();
    if (Status s = readAll(f.fd, path, static_cast<size_t>(st.st_size), data); !s.ok()) return s;

    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
    if (src == nullptr) {
      Status s = Internal(zip_error_strerror(&err));
      zip_error_fini(&err);
      return s;
    }
    zip_error_fini(&err);
    std::string entry = options_.entryRoot + rel;
    zip_int64_t idx = zip_file_add(za_, entry.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      return Internal(zip_strerror(za_));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // A fixed time keeps the bytes the same before clearEntryTimes zeroes it.
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(za_, i, 0, 0, 0) != 0)
      return Internal(zip_strerror(za_));
    return Status::OK();
  }

 private:
  zip_t* za_;
  const FolderZipOptions& options_;
  std::deque<std::string> contents_;
};

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// libzip keeps entry times as calendar time and cannot write the DOS fields
// as zero, so they are cleared in the finished bytes: the time and date of
// every local and central header. No checksum covers them.
Status clearEntryTimes(std::string& z) {
  constexpr size_t kEnd = 22, kCentral = 46, kLocal = 30;
  auto bad = [] { return Internal("zip: unexpected archive layout"); };
  if (z.size() < kEnd || le(z, z.size() - kEnd, 4) != 0x06054b50) return bad();
  size_t end = z.size() - kEnd;
  uint32_t count = le(z, end + 10, 2);
  size_t at = le(z, end + 16, 4);
  if (count == 0xffff || at == 0xffffffff) return Internal("zip: too many files for one archive");
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kCentral > end || le(z, at, 4) != 0x02014b50) return bad();
    size_t local = le(z, at + 42, 4);
    if (local + kLocal > at || le(z, local, 4) != 0x04034b50) return bad();
    std::fill_n(z.begin() + static_cast<ptrdiff_t>(at + 12), 4, '\0');
    std::fill_n(z.begin() + static_cast<ptrdiff_t>(local + 10), 4, '\0');
    at += kCentral + le(z, at + 28, 2) + le(z, at + 30, 2) + le(z, at + 32, 2);
  }
  return Status::OK();
}

// Copies the finished archive out of libzip's buffer.
Result<std::string> archiveBytes(zip_source_t* src) {
  if (zip_source_open(src) != 0) return Internal(zip_error_strerror(zip_source_error(src)));
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      Status s = Internal(zip_error_strerror(zip_source_error(src)));
      zip_source_close(src);
      return s;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(src);
  return out;
}

}  // namespace

Result<std::string> zipFolder(const std::string& folder, const FolderZipOptions& options) {
  // The folder as configured may itself be a link; nothing inside it is followed.
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return osError("open", folder, errno);

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) {
    Status s = Internal(zip_error_strerror(&err));
    zip_error_fini(&err);
    return s;
  }
  zip_source_keep(out);  // read after zip_close
  zip_t* za = zip_open_from_source(out, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    Status s = Internal(zip_error_strerror(&err));
    zip_error_fini(&err);
    zip_source_free(out);  // the keep
    zip_source_free(out);
    return s;
  }
  zip_error_fini(&err);

  {
    Packer packer(za, options);
    Status walked = walkFolder(root.fd, folder, options,
                               [&](int dirFd, const std::string& name, const std::string& path, const std::string& rel,
                                   const struct stat&) { return packer.addFile(dirFd, name, path, rel); });
    if (!walked.ok()) {
      zip_discard(za);
      zip_source_free(out);
      return walked;
    }
    if (packer.entries() == 0) {
      zip_discard(za);
      zip_source_free(out);
      return std::string(kEmptyZip);
    }
    // Compresses every entry; the file bytes are freed with the packer.
    if (zip_close(za) != 0) {
      Status s = Internal(zip_strerror(za));
      zip_discard(za);
      zip_source_free(out);
      return s;
    }
  }
  Result<std::string> bytes = archiveBytes(out);
  zip_source_free(out);
  if (bytes.ok())
    if (Status s = clearEntryTimes(*bytes); !s.ok()) return s;
  return bytes;
}

Result<std::string> folderSignature(const std::string& folder, const FolderZipOptions& options) {
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return osError("open", folder, errno);
  std::string sig;
  auto ns = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  Status walked =
      walkFolder(root.fd, folder, options,
                 [&](int, const std::string&, const std::string&, const std::string& rel, const struct stat& st) {
                   // NUL cannot occur in a name, so no two lists give the same text.
                   sig += rel;
                   sig += '\0';
                   sig += std::to_string(st.st_size) + " " + ns(st.st_mtim) + " " + ns(st.st_ctim);
                   sig += '\0';
                   return Status::OK();
                 });
  if (!walked.ok()) return walked;
  return sig;
}

}  // namespace kelo
