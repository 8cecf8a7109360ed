// DESIGN: three passes, each over all chunks on the threads, joined before
// the next. In JSON that parses, a quote with an even run of backslashes
// before it starts or ends a text, so the parity of such quotes before a
// chunk says whether it starts inside a text (first pass). Each pass reads
// 64 bytes at a time as bit masks of quotes, backslashes and brackets; a
// block with a backslash goes byte by byte. The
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelo {
namespace {

constexpr std::string_view kListBOM = "\xEF\xBB\xBF";
constexpr size_t kBlock = 64;

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the byte at p is escaped: an odd run of backslashes before it.
bool escapedAt(const char* data, const char* p) {
  size_t slashes = 0;
  for (const char* b = p - 1; b >= data && *b == '\\'; --b) ++slashes;
  return slashes % 2 == 1;
}

// Bit i of each mask: byte i of the 64 at p is that kind.
struct BlockMasks {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

// Quotes and backslashes alone, for the first pass.
inline BlockMasks classifyQuotes(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m.quote |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)))) << (16 * k);
    m.backslash |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, slash))))
                   << (16 * k);
  }
#else
  for (size_t i = 0; i < kBlock; ++i) {
    if (p[i] == '"') m.quote |= uint64_t{1} << i;
    if (p[i] == '\\') m.backslash |= uint64_t{1} << i;
  }
#endif
  return m;
}

inline BlockMasks classify(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  const __m128i brace = _mm_set1_epi8('{'), bracket = _mm_set1_epi8('[');
  const __m128i braceEnd = _mm_set1_epi8('}'), bracketEnd = _mm_set1_epi8(']');
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i eq) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * k);
    };
    m.quote |= bits(_mm_cmpeq_epi8(x, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(x, slash));
    m.open |= bits(_mm_or_si128(_mm_cmpeq_epi8(x, brace), _mm_cmpeq_epi8(x, bracket)));
    m.close |= bits(_mm_or_si128(_mm_cmpeq_epi8(x, braceEnd), _mm_cmpeq_epi8(x, bracketEnd)));
  }
#else
  for (size_t i = 0; i < kBlock; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    const char c = p[i];
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == '{' || c == '[') m.open |= bit;
    if (c == '}' || c == ']') m.close |= bit;
  }
#endif
  return m;
}

// Without a popcnt instruction in the baseline target, the builtin is a call.
inline int64_t bitCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int64_t>((x * 0x0101010101010101ULL) >> 56);
}

// Bit i: the number of bits set at 0..i is odd.
uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Unescaped quotes in [begin, end): a backslash escapes the byte after it.
size_t quotesIn(const char* data, size_t begin, size_t end) {
  size_t n = 0;
  bool pending = begin < end && escapedAt(data, data + begin);
  auto byte = [&](size_t j) {
    if (pending)
      pending = false;
    else if (data[j] == '\\')
      pending = true;
    else if (data[j] == '"')
      ++n;
  };
  size_t i = begin;
  for (; i + kBlock <= end; i += kBlock) {
    const BlockMasks m = classifyQuotes(data + i);
    if (!pending && m.backslash == 0) {
      n += static_cast<size_t>(bitCount(m.quote));
      continue;
    }
    for (size_t j = i; j < i + kBlock; ++j) byte(j);
  }
  for (; i < end; ++i) byte(i);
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

// The walk's state between bytes, as the one-pass splitter's.
struct Walker {
  const char* data;
  Chunk& c;
  bool notes;
  bool inText = false;
  bool escaped = false;
  int64_t depth = 0;

  void note(size_t at, Mark m) {
    if (notes) c.notes.push_back({at, m});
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

// Walks one chunk as the one-pass splitter walks; notes the list's level
// when `notes` is set (depth then absolute).
void walk(const char* data, Chunk& c, bool notes) {
  Walker w{data, c, notes};
  w.inText = c.inText;
  w.escaped = c.inText && c.begin < c.end && escapedAt(data, data + c.begin);
  w.depth = notes ? c.depth : 0;
  // Byte by byte over [from, to); false on a backslash outside a text.
  auto bytes = [&](size_t from, size_t to) {
    for (size_t j = from; j < to; ++j)
      if (!w.step(j)) return false;
    return true;
  };
  size_t i = c.begin;
  for (; i + kBlock <= c.end; i += kBlock) {
    const BlockMasks m = classify(data + i);
    if (!w.escaped && m.backslash == 0) {
      w.block(i, m);
    } else if (!bytes(i, i + kBlock)) {
      c.unsure = true;
      return;
    }
  }
  if (!bytes(i, c.end)) {
    c.unsure = true;
    return;
  }
  c.endsInText = w.inText;
  if (!notes) c.depth = w.depth;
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
  onThreads(threads, chunks.size(), [&](size_t i) { quotes[i] = quotesIn(data, chunks[i].begin, chunks[i].end); });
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
