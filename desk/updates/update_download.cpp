// The package download: a probe for ranges, then up to six parts written at
// their offsets into one preallocated file, or one stream resumed from the
// bytes present; eight attempts, the first four through the fast proxy.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <functional>
#include <system_error>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "desk/backend/util.h"
#include "desk/updates/update.h"

namespace kelo::desk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnexpectedEof = "unexpected EOF";
constexpr const char* kStopped = "下载已停止";

// The whole trimmed text must be a number: "12a" fails, although out may by then hold 12.
bool parseInt(std::string_view s, int64_t& out) {
  s = trimView(s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Content-Length, or -1 when absent or unreadable.
int64_t contentLength(const net::Response& head) {
  int64_t n = -1;
  if (!parseInt(head.headers.get("Content-Length"), n)) return -1;
  return n;
}

// Appends chunk to block, handing each full block of size bytes to flush.
bool intoBlocks(std::string& block, size_t size, std::string_view chunk, const std::function<bool()>& flush) {
  // flush must empty the block, or the loop would make no progress. With a 32 KiB block holding 30
  // KiB, a 5 KiB chunk gives 2 KiB, triggers a flush and leaves 3 KiB buffered, which the caller
  // must flush at the end.
  while (!chunk.empty()) {
    size_t take = std::min(chunk.size(), size - block.size());
    block.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (block.size() == size && !flush()) return false;
  }
  return true;
}

// A progress update replaces the record whole.
DownloadState progressRecord(int64_t done, int64_t total, const std::string& name, const std::string& path) {
  DownloadState s;
  s.status = kDlDownloading;
  // 3 MiB of 12 MiB gives 25; an unknown total is 0 and gives 0 instead of dividing by zero.
  s.progress = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0;
  s.done = done;
  s.total = total;
  s.fileName = name;
  s.path = path;
  return s;
}

}  // namespace

// One ranged part; the high-water mark is the part's own, the counter shared.
struct Updater::Part {
  PositionedFile* file = nullptr;
  int64_t first = 0, last = 0, size = 0;
  // The most bytes a single try of this part has stored; it is kept across retries, while each
  // try's own count restarts at zero.
  int64_t highWater = 0;
  std::atomic<int64_t>* counter = nullptr;
  std::string name, path;
};

// Takes the largest count up to six for which size / n is at least 1 MiB, else one part. For
// 3,500,000 bytes n falls to 3 and len rounds up to 1,166,667, giving 0-1166666, 1166667-2333333
// and 2333334-3499999.
std::vector<std::pair<int64_t, int64_t>> downloadParts(int64_t size) {
  std::vector<std::pair<int64_t, int64_t>> parts;
  if (size < 1) return parts;
  int64_t n = kMaxParts;
  while (n > 1 && size / n < kMinPartBytes) --n;
  const int64_t len = (size + n - 1) / n;
  for (int64_t k = 0; len * k < size; ++k) parts.emplace_back(len * k, std::min(len * (k + 1) - 1, size - 1));
  return parts;
}

Status verifyUpdate(const std::string& path, const std::string& digest) {
  Result<std::string> got = sha256FileHex(path);
  if (!got.ok()) return got.status();
  // The comparison is exact, so the manifest's digest, which may be upper case or padded, is
  // normalized first.
  if (*got != asciiLower(trim(digest))) return Invalid("更新包校验失败，请重新下载");
  return Status::OK();
}

void cleanOldUpdatePackages(const std::string& dir) {
  std::error_code ec;
  const std::string prefix = kUpdatePackagePrefix;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + 4 || name.rfind(prefix, 0) != 0 || !name.ends_with(".exe")) continue;
    std::error_code kindEc;
    // is_regular_file follows links, so the second test is what keeps a link to a file from being
    // removed.
    if (!it->is_regular_file(kindEc) || it->is_symlink(kindEc)) continue;
    std::error_code rmEc;
    fs::remove(it->path(), rmEc);
  }
}

void Updater::setProgress(int64_t done, int64_t total, const std::string& name, const std::string& path) {
  DownloadState s = progressRecord(done, total, name, path);
  std::lock_guard lock(dlMu_);
  dl_ = std::move(s);
}

void Updater::setDlErr(const std::string& err) {
  DownloadState s;
  s.status = kDlError;
  s.err = err;
  std::lock_guard lock(dlMu_);
  dl_ = std::move(s);
}

net::Client Updater::client(const std::string& proxy, std::chrono::milliseconds timeout) const {
  net::ClientOptions o = proxyDownloadOptions(proxy, timeout);
  if (deps_.tuneClient) deps_.tuneClient(o);
  // A redirect is held to the same rule as the manifest's address.
  o.checkRedirect = secureDownloadUrl;
  return net::Client(o);
}

// Each call starts again at p.first and rewrites what an earlier try stored. The callbacks stop
// the stream by answering false and leave the reason in fault.
Status Updater::downloadSegment(const net::Client& client, const std::string& url, Part& p) {
  const int64_t len = p.last - p.first + 1;
  net::Request req;
  req.url = url;
  req.headers.set("Range", "bytes=" + std::to_string(p.first) + "-" + std::to_string(p.last));
  Status fault;
  int64_t got = 0;
  std::string block;
  block.reserve(kPartBlock);
  auto flush = [&]() -> bool {
    if (block.empty()) return true;
    if (Status st = p.file->writeAt(static_cast<uint64_t>(p.first + got), block); !st.ok()) {
      fault = st;
      return false;
    }
    got += static_cast<int64_t>(block.size());
    block.clear();
    // Bytes fetched twice count once. If a try broke off after 100 KiB, the next adds nothing for
    // its first 64 KiB block and 28 KiB for its second.
    if (got > p.highWater) {
      const int64_t delta = got - p.highWater;
      p.highWater = got;
      // Added and recorded in one step, so parts finishing side by side never
      // write an older figure over a newer one.
      std::lock_guard lock(dlMu_);
      dl_ = progressRecord(p.counter->fetch_add(delta) + delta, p.size, p.name, p.path);
    }
    return true;
  };
  auto onHead = [&](const net::Response& head) {
    // A 200 would carry the whole package from byte zero, and those bytes would land at this
    // part's offset.
    if (head.status != 206) {
      fault = Invalid("分段下载失败，HTTP " + std::to_string(head.status));
      return false;
    }
    const std::string want =
        "bytes " + std::to_string(p.first) + "-" + std::to_string(p.last) + "/" + std::to_string(p.size);
    const int64_t cl = contentLength(head);
    // The range must match as text, such as "bytes 0-1048575/6291456", so a package whose size
    // changed since the probe fails too. A missing Content-Length reads as -1 and is accepted.
    if (head.headers.get("Content-Range") != want || (cl >= 0 && cl != len)) {
      fault = Invalid("更新包分段范围或长度不符");
      return false;
    }
    return true;
  };
  auto onData = [&](std::string_view chunk) {
    if (stopped()) {
      fault = Internal(kStopped);
      return false;
    }
    // Buffered bytes count as well: anything past len would be written over the next part's range.
    if (got + static_cast<int64_t>(block.size() + chunk.size()) > len) {
      fault = Invalid("更新包分段超长");
      return false;
    }
    return intoBlocks(block, kPartBlock, chunk, flush);
  };
  Result<net::Response> r = client.stream(req, onHead, onData);
  // Checked before r, because fault names the actual reason when a callback ended the stream.
  if (!fault.ok()) return fault;
  if (!r.ok()) {
    flush();
    return r.status();
  }
  if (!flush()) return fault;
  if (got != len) return Invalid(kUnexpectedEof);
  return Status::OK();
}

Result<int64_t> Updater::downloadResume(const net::Client& client, const std::string& url, const std::string& path,
                                        const std::string& name) {
  int64_t present = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) present = st.st_size;
  net::Request req;
  req.url = url;
  if (present > 0) req.headers.set("Range", "bytes=" + std::to_string(present) + "-");
  Status fault;
  std::unique_ptr<PositionedFile> file;
  int64_t written = 0, total = 0;
  std::string block;
  block.reserve(kStreamBlock);
  auto flush = [&]() -> bool {
    if (block.empty() || !file) return true;
    if (Status s = file->writeAt(static_cast<uint64_t>(present + written), block); !s.ok()) {
      fault = s;
      return false;
    }
    written += static_cast<int64_t>(block.size());
    block.clear();
    setProgress(present + written, total, name, path);
    return true;
  };
  auto onHead = [&](const net::Response& head) {
    if (head.status == 200) {
      // A 200 means the server sent the package from its start despite the Range, so the offset
      // goes back to zero.
      present = 0;
    } else if (head.status != 206) {
      fault = Invalid("下载失败，HTTP " + std::to_string(head.status));
      return false;
    }
    Result<std::unique_ptr<PositionedFile>> f = PositionedFile::open(path, 0700, present == 0);
    if (!f.ok()) {
      fault = f.status();
      return false;
    }
    file = std::move(*f);
    const int64_t cl = contentLength(head);
    // On a 206 Content-Length covers only the rest: 4 MiB present and 6 MiB to come make a total
    // of 10 MiB.
    total = cl >= 0 ? present + cl : 0;
    return true;
  };
  auto onData = [&](std::string_view chunk) {
    if (stopped()) {
      fault = Internal(kStopped);
      return false;
    }
    return intoBlocks(block, kStreamBlock, chunk, flush);
  };
  Result<net::Response> r = client.stream(req, onHead, onData);
  // What arrived before a break stays on disk for the next resume.
  if (fault.ok()) flush();
  if (!fault.ok()) return fault;
  if (!r.ok()) return r.status();
  if (Status s = file->close(); !s.ok()) return s;
  return present + written;
}

Result<int64_t> Updater::downloadMulti(const std::string& url, const std::string& path, const std::string& name,
                                       const std::string& proxy) {
  net::Client c = client(proxy, kPackageTimeout);
  // The probe: its headers say whether ranges work; the body is never read.
  net::Request probe;
  probe.url = url;
  probe.headers.set("Range", "bytes=0-0");
  net::Response head;
  Result<net::Response> pr = c.stream(
      probe,
      [&](const net::Response& h) {
        // Answering false ends the probe here, so pr may hold an error although the probe worked.
        // head.status decides instead; it is still 0 only if no header was captured.
        head = h;
        return false;
      },
      [](std::string_view) { return false; });
  if (head.status == 0) {
    if (!pr.ok()) return pr.status();
    head = *pr;
  }
  int64_t size = 0;
  bool ranges = false;
  if (head.status == 200) {
    size = contentLength(head);
  } else if (head.status == 206) {
    std::string_view cr = head.headers.get("Content-Range");
    size_t slash = cr.rfind('/');
    int64_t n = 0;
    if (slash != std::string_view::npos && parseInt(cr.substr(slash + 1), n) && n > 0) {
      size = n;
      ranges = true;
    }
  } else {
    return Invalid("探测下载大小失败，HTTP " + std::to_string(head.status));
  }
  if (!ranges || size < 1) return downloadResume(c, url, path, name);

  Result<std::unique_ptr<PositionedFile>> f = PositionedFile::open(path, 0700, true);
  if (!f.ok()) return f.status();
  // The file gets its full length before the parts start, so they can write at their offsets in
  // any order.
  if (Status st = (*f)->setLength(static_cast<uint64_t>(size)); !st.ok()) return st;
  std::atomic<int64_t> counter{0};
  std::mutex errMu;
  Status firstErr;
  std::vector<Part> parts;
  for (auto [first, last] : downloadParts(size)) {
    Part p;
    p.file = f->get();
    p.first = first;
    p.last = last;
    p.size = size;
    p.counter = &counter;
    p.name = name;
    p.path = path;
    parts.push_back(std::move(p));
  }
  {
    // Leaving this scope joins the tasks, so firstErr can be read below without its lock, and the
    // file, counter and parts outlive their use. parts must not grow once tasks hold references
    // into it.
    std::vector<std::jthread> tasks;
    for (Part& p : parts) {
      tasks.emplace_back([&, &p = p] {
        Status last;
        // Three tries, with pauses of 1 s and 2 s between them. A part that gives up does not stop
        // the others; firstErr keeps the first failure recorded.
        for (int t = 1; t <= kPartTries; ++t) {
          last = downloadSegment(c, url, p);
          if (last.ok()) return;
          if (!wait(std::chrono::seconds(t))) break;
        }
        std::lock_guard lock(errMu);
        if (firstErr.ok()) firstErr = last;
      });
    }
  }
  if (!firstErr.ok()) return firstErr;
  // The counter holds each stored byte once, so it equals size only when the parts have filled
  // their ranges.
  if (counter.load() != size) return Invalid(kUnexpectedEof);
  if (Status st = (*f)->close(); !st.ok()) return st;
  return size;
}

void Updater::doDownload(std::string url, std::string version, std::string digest) {
  if (Status st = makeDirs(deps_.updateDir, 0700); !st.ok()) {
    setDlErr(st.message());
    return;
  }
  // Runs once, before the attempts, so a partial file from one attempt is still there for the next
  // to resume.
  cleanOldUpdatePackages(deps_.updateDir);
  const std::string name = kUpdatePackagePrefix + version + ".exe";
  const std::string path = joinPath(deps_.updateDir, name);
  Status last;
  for (int i = 0; i < kDownloadAttempts; ++i) {
    // The pauses of 2, 4, up to 14 s add up to 56 s over eight attempts, and the record stays
    // "downloading" through them.
    if (i > 0 && !wait(std::chrono::seconds(2 * i))) return;
    // The proxy is asked for anew in each of the first four attempts; the later ones pass an empty
    // string.
    const std::string proxy = i < kProxyAttempts && deps_.proxy ? deps_.proxy() : "";
    Result<int64_t> got = downloadMulti(url, path, name, proxy);
    if (got.ok()) {
      Status v = verifyUpdate(path, digest);
      if (v.ok()) {
        DownloadState s;
        s.digest = digest;
        s.status = kDlDone;
        s.progress = 100;
        s.done = s.total = *got;
        s.fileName = name;
        s.path = path;
        // The digest and "done" are stored in one replacement, so no reader sees a finished
        // download without its digest.
        std::lock_guard lock(dlMu_);
        dl_ = std::move(s);
        return;
      }
      // A package with the wrong digest is deleted, or the next attempt could resume from its
      // bytes and fail again.
      if (v.code() == Code::kInvalid) {
        std::error_code ec;
        fs::remove(path, ec);
      }
      last = v;
    } else {
      last = got.status();
    }
    logf("【更新】第 {} 次下载失败：{}", i + 1, last.message());
    if (stopped()) return;
  }
  setDlErr(last.message());
}

}  // namespace kelo::desk
