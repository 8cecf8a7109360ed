// DESIGN: two passes, each over all chunks on the threads, joined before
// the next. In JSON that parses, a quote with an even run of backslashes
// before it starts or ends a text, so the parity of such quotes before a
// chunk says whether it starts inside a text. The first pass reads each
// chunk 64 bytes at a time as bit masks of quotes, backslashes and brackets
// and finds, for either state it may start in (inside or outside a text),
// its change of depth and whether a backslash falls outside a text; the
// parities and changes of the chunks before then pick each chunk's state and
// absolute depth. The second walks each chunk from those, as the one-pass
// splitter walks (texts skipped, brackets counted), and notes what the
// list's own level holds: record starts and ends, commas, the list's
// brackets, and anything else. The caller's thread then checks that every
// walk ends in the state and depth the next one started from, so the first
// pass only proposes and a chunk it got wrong refuses, and checks the notes
// in order against the list's form and pairs starts with ends. A backslash
// outside a text is where the parity could part from a walk from the start,
// so it refuses the chunked split.
#include "back/library/record_split.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "common/json/text_masks.h"

namespace kelo {
namespace {

constexpr std::string_view kListBOM = "\xEF\xBB\xBF";
constexpr size_t kBlock = json::kMaskBlock;

using json::bitCount;
using json::BlockMasks;
using json::escapedBytes;
using json::prefixXor;

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the byte at p is escaped: an odd run of backslashes before it.
bool escapedAt(const char* data, const char* p) {
  size_t slashes = 0;
  for (const char* b = p - 1; b >= data && *b == '\\'; --b) ++slashes;
  return slashes % 2 == 1;
}

// What the list's own level holds, in the order of the bytes.
enum class Mark : uint8_t { kListOpen, kRecordStart, kRecordEnd, kComma, kListClose, kOther };
struct Note {
  size_t at;  // the byte's offset; for kRecordEnd one past it
  Mark mark;
};

// What the first pass finds of a chunk for one state it may start in.
struct Proposal {
  int64_t depthChange = 0;
  bool unsure = false;  // a backslash outside a text
};

struct Chunk {
  size_t begin = 0, end = 0;
  // First pass: [0] starting outside a text, [1] inside one.
  Proposal from[2];
  bool flipsText = false;  // an odd number of unescaped quotes
  // Picked from the chunks before: the state and depth at begin.
  bool inText = false;
  int64_t depth = 0;
  // Second pass: the walk's state at end.
  bool endsInText = false;
  int64_t endDepth = 0;
  bool unsure = false;  // it met a backslash outside a text, or what the list may not hold
  std::vector<Note> notes;
};

// The walk's state between bytes, as the one-pass splitter's.
struct Walker {
  const char* data;
  Chunk& c;
  bool inText = false;
  bool escaped = false;
  int64_t depth = 0;
  bool other = false;  // met what the list may not hold: the split refuses

  void note(size_t at, Mark m) {
    if (m == Mark::kOther)
      other = true;
    else
      c.notes.push_back({at, m});
  }
  void bracket(size_t at, char ch) {
    if (ch == '{' || ch == '[') {
      if (depth == 0 && ch == '[')
        note(at, Mark::kListOpen);
      else if (depth == 1 && ch == '{')
        note(at, Mark::kRecordStart);
      else if (depth <= 1)
        note(at, Mark::kOther);
      ++depth;
      return;
    }
    --depth;
    if (depth == 1)
      note(at + 1, Mark::kRecordEnd);
    else if (depth == 0 && ch == ']')
      note(at, Mark::kListClose);
    else if (depth <= 0)
      note(at, Mark::kOther);
  }
  // A byte outside the brackets at the list's level, outside texts.
  void level(size_t at) {
    const char ch = data[at];
    if (!isBlankByte(ch)) note(at, depth == 1 && ch == ',' ? Mark::kComma : Mark::kOther);
  }
  // One byte; false on a backslash outside a text.
  bool step(size_t at) {
    const char ch = data[at];
    if (inText) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        inText = false;
      return true;
    }
    if (ch == '"') {
      if (depth <= 1) note(at, Mark::kOther);
      inText = true;
    } else if (ch == '\\') {
      return false;
    } else if (ch == '{' || ch == '[' || ch == '}' || ch == ']') {
      bracket(at, ch);
    } else if (depth <= 1) {
      level(at);
    }
    return true;
  }
  // 64 bytes without a backslash, outside an escape: texts follow the quotes.
  void block(size_t at, const BlockMasks& m) {
    const uint64_t inside = prefixXor(m.quote) ^ (inText ? ~uint64_t{0} : 0);
    const uint64_t opens = m.open & ~inside, closes = m.close & ~inside;
    // Quotes at the list's level only matter when it is reached.
    const int64_t closed = bitCount(closes);
    if (depth - closed >= 2) {
      depth += bitCount(opens) - closed;
    } else {
      size_t from = at;
      for (uint64_t s = opens | closes; s != 0; s &= s - 1) {
        const size_t j = at + static_cast<size_t>(__builtin_ctzll(s));
        if (depth <= 1) levelRange(from, j, inside, at);
        bracket(j, data[j]);
        from = j + 1;
      }
      if (depth <= 1) levelRange(from, at + kBlock, inside, at);
    }
    inText = (inside >> 63) & 1;
  }
  // The bytes of [from, to) in the block at `at`, at the list's level.
  void levelRange(size_t from, size_t to, uint64_t inside, size_t at) {
    for (size_t j = from; j < to; ++j) {
      const bool text = (inside >> (j - at)) & 1;
      if (data[j] == '"') {
        // A text at the list's level is not the list's form.
        if (text) note(j, Mark::kOther);
      } else if (!text) {
        level(j);
      }
    }
  }
};

// The first pass over one chunk: its change of depth and whether a
// backslash falls outside a text, for either state it may start in. The
// last bytes are read padded with blanks, which change neither.
void propose(const char* data, Chunk& c) {
  bool pending = escapedAt(data, data + c.begin);
  uint64_t text = 0;  // all ones while inside a text, starting outside
  int64_t outside = 0, all = 0;
  bool slashOutside = false, slashInside = false;
  auto block = [&](const char* p) {
    const BlockMasks m = json::classifyBlock(p);
    const uint64_t escaped = m.backslash != 0 || pending ? escapedBytes(m.backslash, pending) : 0;
    const uint64_t inside = prefixXor(m.quote & ~escaped) ^ text;
    text = uint64_t{0} - (inside >> 63);
    if ((m.open | m.close) != 0) {
      all += bitCount(m.open) - bitCount(m.close);
      outside += bitCount(m.open & ~inside) - bitCount(m.close & ~inside);
    }
    if (m.backslash != 0) {
      slashOutside |= (m.backslash & ~inside) != 0;
      slashInside |= (m.backslash & inside) != 0;
    }
  };
  size_t i = c.begin;
  for (; i + kBlock <= c.end; i += kBlock) block(data + i);
  if (i < c.end) {
    char tail[kBlock];
    std::memset(tail, ' ', kBlock);
    std::memcpy(tail, data + i, c.end - i);
    block(tail);
  }
  c.flipsText = text != 0;
  c.from[0] = {outside, slashOutside};
  c.from[1] = {all - outside, slashInside};
}

// Walks one chunk as the one-pass splitter walks, from the picked state and
// depth, and notes the list's level; stops at anything that is not the
// list's form.
void walk(const char* data, Chunk& c) {
  Walker w{data, c};
  w.inText = c.inText;
  w.escaped = c.inText && c.begin < c.end && escapedAt(data, data + c.begin);
  w.depth = c.depth;
  // Byte by byte over [from, to); false on a backslash outside a text or
  // anything else the list may not hold.
  auto bytes = [&](size_t from, size_t to) {
    for (size_t j = from; j < to; ++j)
      if (!w.step(j)) return false;
    return !w.other;
  };
  bool sure = true;
  size_t i = c.begin;
  for (; sure && i + kBlock <= c.end; i += kBlock) {
    const BlockMasks m = json::classifyBlock(data + i);
    if (!w.escaped && m.backslash == 0) {
      w.block(i, m);
      sure = !w.other;
    } else {
      sure = bytes(i, i + kBlock);
    }
  }
  if (!sure || !bytes(i, c.end)) {
    c.unsure = true;
    return;
  }
  c.endsInText = w.inText;
  c.endDepth = w.depth;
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
  onThreads(threads, chunks.size(), [&](size_t i) { propose(data, chunks[i]); });
  bool inText = false;
  int64_t depth = 0;
  for (Chunk& c : chunks) {
    const Proposal& p = c.from[inText ? 1 : 0];
    if (p.unsure) return false;
    c.inText = inText;
    c.depth = depth;
    inText = inText != c.flipsText;
    depth += p.depthChange;
  }
  onThreads(threads, chunks.size(), [&](size_t i) { walk(data, chunks[i]); });
  // Each walk started where the one before it ended, so together they are
  // the walk from the start.
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const bool nextInText = i + 1 < chunks.size() ? chunks[i + 1].inText : false;
    const int64_t nextDepth = i + 1 < chunks.size() ? chunks[i + 1].depth : c.endDepth;
    if (c.unsure || c.endsInText != nextInText || c.endDepth != nextDepth) return false;
  }
  if (!pairNotes(chunks, data, spans)) {
    spans.clear();
    return false;
  }
  return true;
}

}  // namespace kelo
