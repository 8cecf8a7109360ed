// DESIGN: the caller's thread reads the file and finds the byte span of every
// element of the top-level list (simdjson, which indexes the bytes without
// building values); then up to kMaxSnapshotThreads threads, the caller's
// among them, take batches of spans from one counter and decode each record
// into its own slot of the answer, so the list keeps the file's order. All
// threads are joined before the answer is read. Whenever the fast path is not
// sure (the splitter refuses the bytes, a gap between records is not a plain
// comma, a record does not decode), the whole file goes through
// json::unmarshal as one document instead, which gives the exact answer of
// the ordinary path, failure text included.
#include "back/library/snapshot_reader.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "common/base/files.h"
#include "common/json/jsonfile.h"

namespace kelo {
namespace {

// Records taken from the counter at once: enough to keep the threads off the
// counter, few enough that the last batches end together.
constexpr size_t kBatch = 16;
// The elements sit one level inside the list.
constexpr size_t kElementDepth = 1;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The spans of the list's records in `bytes`, or false when the bytes are
// anything but a list of objects separated by commas and blanks (with a byte
// order mark in front, which the whole-document parser accepts too). The
// text between the spans is checked here, so a record that then parses on
// its own parses the same inside the list.
// REQUIRES: simdjson::SIMDJSON_PADDING readable bytes after bytes.end().
bool splitRecords(std::string_view bytes, std::vector<std::string_view>& spans) {
  size_t start = bytes.starts_with(kBOM) ? kBOM.size() : 0;
  std::string_view body = bytes.substr(start);
  {
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(body.data(), body.size(), body.size() + simdjson::SIMDJSON_PADDING).get(doc)) return false;
    simdjson::ondemand::array list;
    if (doc.get_array().get(list)) return false;
    for (auto element : list) {
      simdjson::ondemand::object record;
      std::string_view raw;
      if (element.get_object().get(record) || record.raw_json().get(raw)) return false;
      spans.push_back(raw);
    }
  }  // the parser's index is released here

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
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0 && !expect(',')) return false;
    skipBlanks();
    if (p != spans[i].data() || spans[i].size() > static_cast<size_t>(end - p)) return false;
    p += spans[i].size();
  }
  if (!expect(']')) return false;
  skipBlanks();
  return p == end;
}

// Decodes spans[i] into out[i] on up to `threads` threads; false when a
// record does not decode (or the decoding fails in any other way).
bool decodeSpans(const std::vector<std::string_view>& spans, std::vector<Product>& out, size_t threads) {
  out.clear();
  out.resize(spans.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      for (;;) {
        const size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
        if (begin >= spans.size() || failed.load(std::memory_order_relaxed)) return;
        const size_t stop = std::min(spans.size(), begin + kBatch);
        for (size_t i = begin; i < stop; ++i) {
          Result<json::Value> v = json::parse(spans[i], json::ParseMode::kDocument, kElementDepth);
          if (!v.ok() || !json::decode(*v, out[i]).ok()) {
            failed = true;
            return;
          }
        }
      }
    } catch (...) {
      // Out of memory in a record: the whole-document path answers as it would.
      failed = true;
    }
  };
  const size_t wanted = std::min(threads, (spans.size() + kBatch - 1) / kBatch);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return !failed;
}

size_t threadCount(size_t asked) {
  if (asked > 0) return std::min(asked, kMaxSnapshotThreads);
  const size_t machine = std::thread::hardware_concurrency();
  return std::clamp<size_t>(machine, 1, kMaxSnapshotThreads);
}

// The file's bytes with simdjson's padding after them; `size` says how many.
struct PaddedBytes {
  simdjson::padded_string buffer;
  size_t size = 0;
  std::string_view view() const { return {buffer.data(), size}; }
};

Result<PaddedBytes> readPadded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  struct stat st {};
  const size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  PaddedBytes out{simdjson::padded_string(expected), 0};
  if (expected > 0 && out.buffer.data() == nullptr) {
    ::close(fd);
    return Status(Code::kInternal, "out of memory reading " + path);
  }
  for (;;) {
    // One byte past the expected size tells a file that grew since fstat.
    char spare;
    char* at = out.size < expected ? out.buffer.data() + out.size : &spare;
    const size_t room = out.size < expected ? expected - out.size : 1;
    ssize_t n = ::read(fd, at, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    if (at == &spare) {
      // Changed under us: take it the ordinary way.
      ::close(fd);
      Result<std::string> whole = readFile(path);
      if (!whole.ok()) return whole.status();
      return PaddedBytes{simdjson::padded_string(*whole), whole->size()};
    }
    out.size += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

// The outcome of decodeProductsSnapshot. REQUIRES: padding after `bytes`.
Status decodePadded(std::string_view bytes, std::vector<Product>& out, size_t threads) {
  {
    std::vector<std::string_view> spans;
    if (splitRecords(bytes, spans) && decodeSpans(spans, out, threadCount(threads))) return Status::OK();
  }
  out = {};
  Status st = json::unmarshal(bytes, out);
  if (!st.ok()) out = {};
  return st;
}

}  // namespace

Status decodeProductsSnapshot(std::string_view bytes, std::vector<Product>& out, size_t threads) {
  // The splitter reads past the end, and a caller's view has no room there.
  simdjson::padded_string padded(bytes);
  return decodePadded(padded, out, threads);
}

Result<std::vector<Product>> readProductsSnapshot(const std::string& path, size_t threads) {
  Result<PaddedBytes> bytes = readPadded(path);
  if (!bytes.ok()) {
    if (bytes.status().code() == Code::kNotFound) return std::vector<Product>();
    return bytes.status();
  }
  std::vector<Product> out;
  Status st = decodePadded(bytes->view(), out, threads);
  if (!st.ok()) backupDamaged(path, bytes->view(), st);
  return out;
}

}  // namespace kelo
