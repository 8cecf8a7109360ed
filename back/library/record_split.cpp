// DESIGN: three passes, each over all chunks on the threads, joined before
// the next. In JSON that parses, a quote with an even run of backslashes
// before it starts or ends a text, so the parity of such quotes before a
// chunk says whether it starts inside a text (first pass, memchr-fast). The
// second pass walks each chunk from that state, as the one-pass splitter
// walks (texts skipped, brackets counted), for its change of depth; the
// third walks again from the absolute depth and notes what the list's own
// level holds: record starts and ends, commas, the list's brackets, and
// anything else. The caller's thread then checks those notes in order
// against the list's form and pairs starts with ends. A backslash outside a
// text is where the parity could part from a walk from the start, so it
// refuses the chunked split.
#include "back/library/record_split.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

namespace kelo {
namespace {

constexpr std::string_view kListBOM = "\xEF\xBB\xBF";

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the quote at q ends a text: an even run of backslashes before it.
bool unescaped(const char* data, const char* q) {
  size_t slashes = 0;
  for (const char* b = q - 1; b >= data && *b == '\\'; --b) ++slashes;
  return slashes % 2 == 0;
}

// One past the quote that closes the text being read at p, or null when
// none does before end.
const char* closeText(const char* data, const char* p, const char* end) {
  while (p < end) {
    const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
    if (!q) return nullptr;
    const char* quote = static_cast<const char*>(q);
    if (unescaped(data, quote)) return quote + 1;
    p = quote + 1;
  }
  return nullptr;
}

size_t quotesIn(const char* data, const char* p, const char* end) {
  size_t n = 0;
  while (p < end) {
    const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
    if (!q) break;
    const char* quote = static_cast<const char*>(q);
    if (unescaped(data, quote)) ++n;
    p = quote + 1;
  }
  return n;
}

// What the list's own level holds, in the order of the bytes.
enum class Mark : uint8_t { kListOpen, kRecordStart, kRecordEnd, kComma, kListClose, kOther };
struct Note {
  size_t at;  // the byte's offset; for kRecordEnd one past it
  Mark mark;
};

struct Chunk {
  size_t begin = 0, end = 0;
  bool inText = false;  // at begin, from the parity
  int64_t depth = 0;    // at begin (third pass), or the change over the chunk (second)
  bool endsInText = false;
  bool unsure = false;
  std::vector<Note> notes;
};

// Walks one chunk as the one-pass splitter walks; notes the list's level
// when `notes` is set (depth then absolute).
void walk(const char* data, Chunk& c, bool notes) {
  const char* p = data + c.begin;
  const char* const end = data + c.end;
  int64_t depth = notes ? c.depth : 0;
  auto note = [&](size_t at, Mark m) {
    if (notes) c.notes.push_back({at, m});
  };
  if (c.inText) p = closeText(data, p, end);
  while (p && p < end) {
    const char ch = *p;
    const size_t at = static_cast<size_t>(p - data);
    if (ch == '"') {
      if (depth <= 1) note(at, Mark::kOther);
      p = closeText(data, p + 1, end);
      continue;
    }
    if (ch == '\\') {
      c.unsure = true;
      return;
    }
    if (ch == '{' || ch == '[') {
      if (depth == 0 && ch == '[')
        note(at, Mark::kListOpen);
      else if (depth == 1 && ch == '{')
        note(at, Mark::kRecordStart);
      else if (depth <= 1)
        note(at, Mark::kOther);
      ++depth;
    } else if (ch == '}' || ch == ']') {
      --depth;
      if (depth == 1)
        note(at + 1, Mark::kRecordEnd);
      else if (depth == 0 && ch == ']')
        note(at, Mark::kListClose);
      else if (depth <= 0)
        note(at, Mark::kOther);
    } else if (depth <= 1 && !isBlankByte(ch)) {
      note(at, depth == 1 && ch == ',' ? Mark::kComma : Mark::kOther);
    }
    ++p;
  }
  c.endsInText = p == nullptr;
  if (!notes) c.depth = depth;
}

void onThreads(size_t threads, size_t jobs, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs;) job(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(threads, jobs); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

// The notes against the list's form: "[", then records separated by single
// commas, then "]", and nothing else at the list's level.
bool pairNotes(const std::vector<Chunk>& chunks, const char* data, std::vector<std::string_view>& spans) {
  enum { kBefore, kOpened, kInRecord, kAfterRecord, kAfterComma, kClosed } state = kBefore;
  size_t start = 0;
  for (const Chunk& c : chunks)
    for (const Note& n : c.notes) {
      switch (n.mark) {
        case Mark::kListOpen:
          if (state != kBefore) return false;
          state = kOpened;
          break;
        case Mark::kRecordStart:
          if (state != kOpened && state != kAfterComma) return false;
          start = n.at;
          state = kInRecord;
          break;
        case Mark::kRecordEnd:
          if (state != kInRecord) return false;
          spans.emplace_back(data + start, n.at - start);
          state = kAfterRecord;
          break;
        case Mark::kComma:
          if (state != kAfterRecord) return false;
          state = kAfterComma;
          break;
        case Mark::kListClose:
          if (state != kOpened && state != kAfterRecord) return false;
          state = kClosed;
          break;
        case Mark::kOther:
          return false;
      }
    }
  return state == kClosed;
}

}  // namespace

bool splitRecordsInChunks(std::string_view bytes, std::vector<std::string_view>& spans, size_t threads,
                          size_t chunkBytes) {
  spans.clear();
  if (bytes.starts_with(kListBOM)) bytes.remove_prefix(kListBOM.size());
  const char* const data = bytes.data();
  const size_t size = bytes.size();
  const size_t step = std::max<size_t>(1, chunkBytes);
  std::vector<Chunk> chunks((size + step - 1) / step);
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].begin = i * step;
    chunks[i].end = std::min(size, (i + 1) * step);
  }
  std::vector<size_t> quotes(chunks.size());
  onThreads(threads, chunks.size(),
            [&](size_t i) { quotes[i] = quotesIn(data, data + chunks[i].begin, data + chunks[i].end); });
  size_t seen = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].inText = seen % 2 == 1;
    seen += quotes[i];
  }
  onThreads(threads, chunks.size(), [&](size_t i) { walk(data, chunks[i], false); });
  int64_t depth = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    Chunk& c = chunks[i];
    const bool nextInText = i + 1 < chunks.size() ? chunks[i + 1].inText : false;
    if (c.unsure || c.endsInText != nextInText) return false;
    const int64_t change = c.depth;
    c.depth = depth;
    depth += change;
  }
  onThreads(threads, chunks.size(), [&](size_t i) { walk(data, chunks[i], true); });
  if (!pairNotes(chunks, data, spans)) {
    spans.clear();
    return false;
  }
  return true;
}

}  // namespace kelo
