#include "common/base/timeutil.h"

#include <fmt/format.h>

#include <ctime>

namespace kelo {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Stateless; thread-safe.
class SystemClock : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
};

int64_t toNanos(SysTime t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

SysTime fromNanos(int64_t n) { return SysTime(duration_cast<SysTime::duration>(nanoseconds(n))); }

// "2026-12-15T16:28:29" in the local zone, then the fraction (may be empty),
// then the offset: "Z" for zero, "+08:00" otherwise (seconds of an offset are
// dropped).
std::string formatLocal(std::chrono::seconds secs, std::string_view fraction) {
  time_t tt = static_cast<time_t>(secs.count());
  struct tm lt {};
  localtime_r(&tt, &lt);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.tm_year + 1900, lt.tm_mon + 1,
                                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  out.append(fraction);
  long offsetMinutes = lt.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out.push_back('Z');
  } else {
    char sign = offsetMinutes < 0 ? '-' : '+';
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    out += fmt::format("{}{:02d}:{:02d}", sign, offsetMinutes / 60, offsetMinutes % 60);
  }
  return out;
}

// Appends the low `prec` decimal digits of v to the reversed text `rev` as a
// fraction: trailing zeros left out, no point when every digit is zero.
// Returns v without those digits.
uint64_t putFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) rev.push_back(digit);
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void putInt(std::string& rev, uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(SysTime start) : nanos_(toNanos(start)) {}

SysTime FakeClock::now() const { return fromNanos(nanos_.load()); }

void FakeClock::set(SysTime t) { nanos_.store(toNanos(t)); }

void FakeClock::advance(std::chrono::nanoseconds d) { nanos_.fetch_add(d.count()); }

int64_t unixMillis(SysTime t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

SysTime fromUnixMillis(int64_t ms) { return SysTime(duration_cast<SysTime::duration>(std::chrono::milliseconds(ms))); }

std::string formatRFC3339(SysTime t) {
  return formatLocal(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()), "");
}

std::string formatRFC3339Nano(SysTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto frac = static_cast<uint64_t>(duration_cast<nanoseconds>(since - secs).count());
  std::string rev;
  putFraction(rev, frac, 9);
  return formatLocal(secs, std::string(rev.rbegin(), rev.rend()));
}

std::string formatRFC3339NanoUTC(SysTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto frac = static_cast<uint64_t>(duration_cast<nanoseconds>(since - secs).count());
  std::string rev;
  putFraction(rev, frac, 9);
  time_t tt = static_cast<time_t>(secs.count());
  struct tm ut {};
  gmtime_r(&tt, &ut);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", ut.tm_year + 1900, ut.tm_mon + 1,
                                ut.tm_mday, ut.tm_hour, ut.tm_min, ut.tm_sec);
  out.append(rev.rbegin(), rev.rend());
  out.push_back('Z');
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  // Unsigned so that the most negative value negates without overflow.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) u = ~u + 1;
  if (u == 0) return "0s";

  // Built right to left, then reversed.
  std::string rev = "s";
  if (u < 1'000'000'000) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5 reversed, so it reads C2 B5 at the end
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = putFraction(rev, u, prec);
    putInt(rev, u);
  } else {
    u = putFraction(rev, u, 9);
    putInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      putInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        putInt(rev, u);
      }
    }
  }
  if (n < 0) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace kelo
