// DESIGN: the caller's thread maps the file. The byte span of every element
// of the top-level list is found in chunks on every processor for a large
// file (record_split.cpp, which joins its threads before it answers), else in
// one pass on the caller's thread, strings skipped by memchr. Then one thread
// per processor this process may use, the caller's among them, take batches
// of spans from one counter and read each record (its keys into a lazy
// record, or decoded) into its own slot of the answer, so the list keeps the
// file's order. All threads are joined before the answer is read. Whenever
// the fast path is not sure (the splitter refuses the bytes, a gap between
// records is not a plain comma, a record does not decode), the whole file
// goes through json::unmarshal as one document instead, which gives the exact
// answer of the ordinary path, failure text included.
#include "back/library/snapshot_reader.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "back/library/record_keys.h"
#include "back/library/record_split.h"
#include "common/base/files.h"
#include "common/json/jsonfile.h"
#include "common/json/raw_member.h"

namespace kelo {
namespace {

// Records taken from the counter at once: enough to keep the threads off the
// counter, few enough that the last batches end together.
constexpr size_t kBatch = 16;
// The elements sit one level inside the list.
constexpr size_t kElementDepth = 1;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string whose opening quote is at p: one past its closing
// quote, or null when the bytes end first.
const char* skipString(const char* p, const char* end) {
  const size_t at = json::textEnd(std::string_view(p, static_cast<size_t>(end - p)), 0);
  return at == std::string_view::npos ? nullptr : p + at;
}

// One past the end of the object or list opened at p, by counting brackets
// outside strings; null when the bytes end first. Which bracket closes which
// is the record parser's business: a span this gets wrong does not parse.
const char* skipValue(const char* p, const char* end) {
  size_t depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = skipString(p, end);
      if (!p) return nullptr;
      continue;
    }
    ++p;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return p;
    }
  }
  return nullptr;
}

// The spans of the list's records in `bytes`, or false when the bytes are
// anything but a list of objects separated by commas and blanks (with a byte
// order mark in front, which the whole-document parser accepts too). Each
// span is then parsed as a document of its own, so a split that is wrong
// anywhere fails there and the whole file takes the ordinary path. One pass,
// mostly memchr over the strings, so it runs near the memory's speed.
bool splitRecords(std::string_view bytes, std::vector<std::string_view>& spans) {
  size_t start = bytes.starts_with(kBOM) ? kBOM.size() : 0;
  std::string_view body = bytes.substr(start);
  const char* p = body.data();
  const char* const end = p + body.size();
  auto skipBlanks = [&] {
    while (p < end && blank(*p)) ++p;
  };
  auto expect = [&](char c) {
    skipBlanks();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  };
  if (!expect('[')) return false;
  skipBlanks();
  if (p < end && *p == ']') {
    ++p;
    skipBlanks();
    return p == end;
  }
  for (;;) {
    skipBlanks();
    if (p == end || *p != '{') return false;
    const char* stop = skipValue(p, end);
    if (!stop) return false;
    spans.emplace_back(p, static_cast<size_t>(stop - p));
    p = stop;
    skipBlanks();
    if (p == end) return false;
    if (*p == ']') break;
    if (*p != ',') return false;
    ++p;
  }
  ++p;
  skipBlanks();
  return p == end;
}

// Below this the one pass is as quick as starting threads.
constexpr size_t kChunkedSplitFloor = size_t{8} << 20;
constexpr size_t kSplitChunk = size_t{4} << 20;

// splitRecords, in chunks on up to `threads` threads when the file is large.
bool splitList(std::string_view bytes, std::vector<std::string_view>& spans, size_t threads) {
  if (threads > 1 && bytes.size() >= kChunkedSplitFloor && splitRecordsInChunks(bytes, spans, threads, kSplitChunk))
    return true;
  spans.clear();
  return splitRecords(bytes, spans);
}

// Hands the whole pages inside [from, to) of a file mapping back: they stay
// in the page cache, and a later read (the whole-document path after a
// failure) faults them in again from there. REQUIRES: a private file mapping,
// never anonymous memory, which would read back as zeros.
void releasePagesIn(const char* from, const char* to) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Runs batch(begin, stop) over [0, count) in batches of kBatch on up to
// `threads` threads, the caller's among them; false once a batch answers
// false or throws (out of memory in a record), after which no batch starts.
bool onBatches(size_t count, size_t threads, const std::function<bool(size_t begin, size_t stop)>& batch) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      for (;;) {
        const size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
        if (begin >= count || failed.load(std::memory_order_relaxed)) return;
        if (!batch(begin, std::min(count, begin + kBatch))) failed = true;
      }
    } catch (...) {
      failed = true;
    }
  };
  const size_t wanted = std::min(threads, (count + kBatch - 1) / kBatch);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return !failed;
}

// Decodes spans[i] into out[i] on up to `threads` threads; false when a
// record does not decode (or the decoding fails in any other way; the
// whole-document path then answers as it would).
// `mapped`: the spans lie in a file mapping whose decoded pages are released
// as the decoding goes, so the file and its records are not resident at once.
bool decodeSpans(const std::vector<std::string_view>& spans, std::vector<Product>& out, size_t threads, bool mapped) {
  out.clear();
  out.resize(spans.size());
  return onBatches(spans.size(), threads, [&](size_t begin, size_t stop) {
    for (size_t i = begin; i < stop; ++i) {
      Result<json::Value> v = json::parse(spans[i], json::ParseMode::kDocument, kElementDepth);
      if (!v.ok() || !json::decode(*v, out[i]).ok()) return false;
    }
    if (mapped) releasePagesIn(spans[begin].data(), spans[stop - 1].data() + spans[stop - 1].size());
    return true;
  });
}

// The threads this process may run on (its affinity), at least one.
size_t machineThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

size_t threadCount(size_t asked) { return asked > 0 ? asked : machineThreads(); }

// The file's bytes mapped read-only: mapping costs a fraction of reading
// into fresh memory, and the pages belong to the page cache, so unmapping
// hands them back at once. The store replaces the file by rename only, so the
// mapped file never changes under the reader. Thread-compatible.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  MappedBytes(MappedBytes&& o) noexcept : base_(o.base_), size_(o.size_) { o.base_ = nullptr; }
  ~MappedBytes() {
    if (base_) ::munmap(base_, size_);
  }
  static Result<MappedBytes> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    struct stat st {};
    MappedBytes out;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      err = EISDIR;
    } else if (st.st_size > 0) {
      out.size_ = static_cast<size_t>(st.st_size);
      // Not populated: the split's threads fault the pages in side by side,
      // where populating maps all of them on this thread first (0.2 s of a
      // 2 GB file's start).
      void* base = ::mmap(nullptr, out.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (base == MAP_FAILED)
        err = errno;
      else
        out.base_ = base;
    }
    ::close(fd);
    if (err != 0) return osError(out.size_ > 0 ? "mmap" : "read", path, err);
    return out;
  }
  std::string_view view() const { return base_ ? std::string_view(static_cast<const char*>(base_), size_) : ""; }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

// The mapping undecoded records read from.
class MappedSource : public RecordSource {
 public:
  explicit MappedSource(MappedBytes bytes) : bytes_(std::move(bytes)) {}
  std::string_view view() const { return bytes_.view(); }

 private:
  MappedBytes bytes_;
};

// The record of spans[i] into records[i] on up to `threads` threads: its keys
// scanned and its bytes kept in `source`, or, when the scan cannot vouch for
// the keys, decoded. False when one of those does not decode. The records are
// made on the threads too: one by one on the opening thread, 100,000 of them
// took about 50 ms with the other processors idle.
bool scanSpans(const std::vector<std::string_view>& spans, const std::shared_ptr<const RecordSource>& source,
               std::vector<ProductRef>& records, size_t threads) {
  records.assign(spans.size(), nullptr);
  return onBatches(spans.size(), threads, [&](size_t begin, size_t stop) {
    for (size_t i = begin; i < stop; ++i) {
      RecordKeys keys;
      if (scanRecordKeys(spans[i], keys)) {
        records[i] = ProductRef(std::make_shared<const LazyRecord>(source, spans[i], std::move(keys)));
        continue;
      }
      auto p = std::make_shared<Product>();
      if (!decodeRecordBytes(spans[i], *p).ok()) return false;
      records[i] = std::move(p);
    }
    return true;
  });
}

// The outcome of decodeProductsSnapshot; `mapped` as for decodeSpans.
Status decodeBytes(std::string_view bytes, std::vector<Product>& out, size_t threads, bool mapped) {
  {
    std::vector<std::string_view> spans;
    if (splitList(bytes, spans, threadCount(threads)) && decodeSpans(spans, out, threadCount(threads), mapped))
      return Status::OK();
  }
  out = {};
  Status st = json::unmarshal(bytes, out);
  if (!st.ok()) out = {};
  return st;
}

}  // namespace

size_t processorCount() { return machineThreads(); }

bool splitRecordSpans(std::string_view bytes, std::vector<std::string_view>& spans) {
  spans.clear();
  return splitRecords(bytes, spans);
}

void releaseMappedPages(std::string_view span) { releasePagesIn(span.data(), span.data() + span.size()); }

Result<LazySnapshot> readProductsLazy(const std::string& path, size_t threads) {
  Result<MappedBytes> mapped = MappedBytes::open(path);
  if (!mapped.ok()) {
    if (mapped.status().code() == Code::kNotFound) return LazySnapshot{};
    return mapped.status();
  }
  auto source = std::make_shared<MappedSource>(std::move(*mapped));
  const std::string_view bytes = source->view();
  LazySnapshot out;
  {
    std::vector<std::string_view> spans;
    if (splitList(bytes, spans, threadCount(threads)) && scanSpans(spans, source, out.records, threadCount(threads))) {
      if (!out.records.empty()) {
        out.bytes = bytes;
        out.source = std::move(source);
      }
      return out;
    }
    out.records.clear();
  }
  // What the open-time pass cannot read goes the ordinary way, with its
  // outcome: every record decoded now, or the whole file to ".bak".
  std::vector<Product> decoded;
  Status st = decodeBytes(bytes, decoded, threads, true);
  if (!st.ok()) backupDamaged(path, bytes, st);
  out.records.reserve(decoded.size());
  for (Product& p : decoded) out.records.emplace_back(std::make_shared<const Product>(std::move(p)));
  return out;
}

Status decodeProductsSnapshot(std::string_view bytes, std::vector<Product>& out, size_t threads) {
  return decodeBytes(bytes, out, threads, false);
}

Result<std::vector<Product>> readProductsSnapshot(const std::string& path, size_t threads) {
  Result<MappedBytes> bytes = MappedBytes::open(path);
  if (!bytes.ok()) {
    if (bytes.status().code() == Code::kNotFound) return std::vector<Product>();
    return bytes.status();
  }
  std::vector<Product> out;
  Status st = decodeBytes(bytes->view(), out, threads, true);
  if (!st.ok()) backupDamaged(path, bytes->view(), st);
  return out;
}

}  // namespace kelo
