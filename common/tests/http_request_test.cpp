// Headers, Request helpers and RecordingWriter: the pieces handlers use
// without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/headers.h"
#include "common/http/http.h"

namespace kelo::http {
namespace {

// Lookup takes the first field of a name and needs the whole name to match, so "X-Othe" does not
// find X-Other.
TEST(Headers, NamesIgnoreAsciiCaseAndKeepOrderAndRepeats) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("X-Other", "x");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_TRUE(h.has("x-other"));
  EXPECT_FALSE(h.has("X-Othe"));
  EXPECT_EQ(h.get("Missing"), "");
  ASSERT_EQ(h.all().size(), 3u);

  // set replaces every field of the name by one, where the first one stood.
  h.set("SET-cookie", "c=3");
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].second, "c=3");
  EXPECT_EQ(h.all()[1].first, "X-Other");

  h.del("x-OTHER");
  EXPECT_FALSE(h.has("X-Other"));
  // With no field of that name to replace, set() appends at the end.
  h.set("New", "n");
  EXPECT_EQ(h.all().back(), (Headers::Field{"New", "n"}));
}

TEST(Headers, OnlyAsciiLettersFold) {
  Headers h;
  h.add("\xC3\x84rger", "1");  // "Ärger": bytes above 0x7F are compared as they are
  EXPECT_FALSE(h.has("\xC3\xA4rger"));
  EXPECT_TRUE(h.has("\xC3\x84RGER"));
  // An underscore and a hyphen are different characters here; only letter case is folded.
  h.add("a_b", "2");
  EXPECT_FALSE(h.has("a-b"));
}

// After a malformed escape only the '%' is passed over, and decoding goes on with the next
// character: "%%41" keeps the first '%' and turns "%41" into A. A plus becomes a blank only when
// the flag is set, and a plus that comes out of "%2B" is not converted again.
TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    bool plus;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"},
      {"%E5%95%86", false, "\xE5\x95\x86"},
      {"%e5%95%86", false, "\xE5\x95\x86"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      // Malformed escapes stay as they are.
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"%zz%41", false, "%zzA"},
      {"100%", false, "100%"},
      {"%%41", false, "%A"},
  };
  for (const Case& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(Request, ParamAndQuery) {
  Request r;
  r.params = {{"id", "42"}, {"name", "a b"}};
  EXPECT_EQ(r.param("id"), "42");
  EXPECT_EQ(r.param("name"), "a b");
  EXPECT_EQ(r.param("none"), "");

  // An empty value, a name without '=' and a missing name all read as "", so query() cannot tell
  // them apart. The doubled && makes an empty entry that must not disturb the one after it.
  r.rawQuery = "q=hello+world&x=%E5%95%86&dup=1&dup=2&empty=&flag&a%20b=spaced&&last=%zz";
  EXPECT_EQ(r.query("q"), "hello world");
  EXPECT_EQ(r.query("x"), "\xE5\x95\x86");
  EXPECT_EQ(r.query("dup"), "1");  // the first value
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_EQ(r.query("flag"), "");
  EXPECT_EQ(r.query("a b"), "spaced");  // names are decoded too
  EXPECT_EQ(r.query("last"), "%zz");
  EXPECT_EQ(r.query("missing"), "");
}

// Hands out the body in pieces, counting the calls.
class PieceSource : public BodySource {
 public:
  // piece must be above 0: with data left, read() would otherwise add nothing and keep reporting
  // that more follows.
  explicit PieceSource(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  bool read(std::string& out, size_t max) override {
    ++calls;
    size_t n = std::min({max, piece_, data_.size() - pos_});
    out.append(data_, pos_, n);
    pos_ += n;
    // True means that more bytes remain, so the read that takes the last byte already returns
    // false.
    return pos_ < data_.size();
  }
  int calls = 0;

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// The cap cuts the body without an error: 100 bytes under a cap of 30 give the first 30, and a cap
// of 0 gives none. The source reaches the request by pointer and is declared first, so it outlives
// it.
TEST(Request, BodyIsReadOnceUpToTheCap) {
  struct Case {
    size_t size, piece, cap, want;
  };
  for (const Case& c : std::vector<Case>{{100, 7, 1000, 100}, {100, 7, 30, 30}, {100, 100, 100, 100}, {5, 1, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " piece " << c.piece << " cap " << c.cap);
    std::string data;
    for (size_t i = 0; i < c.size; ++i) data.push_back(static_cast<char>('a' + i % 26));
    PieceSource src(data, c.piece);
    Request r;
    r.setBodySource(&src);
    r.setBodyCap(c.cap);
    EXPECT_EQ(r.body(), data.substr(0, c.want));
    // The count is remembered and not fixed, as it varies with piece size and cap. What matters is
    // that it stays the same after the second call.
    int calls = src.calls;
    EXPECT_EQ(r.body(), data.substr(0, c.want));  // the second call does not read again
    EXPECT_EQ(src.calls, calls);
  }
}

// A body set by hand is returned without a single read from the source, even though the source was
// attached first.
TEST(Request, SetBodyWinsOverTheSource) {
  Request r;
  EXPECT_EQ(r.body(), "");  // no source, no body
  PieceSource src("from the wire", 4);
  Request s;
  s.setBodySource(&src);
  s.setBodyCap(100);
  s.setBody("given");
  EXPECT_EQ(s.body(), "given");
  EXPECT_EQ(src.calls, 0);
}

// Status 0 stands for a header not yet sent. Once it goes out, by writeHeader() or by the first
// write, status and sent fields are frozen.
TEST(RecordingWriter, RecordsStatusHeadersAndBody) {
  RecordingWriter w;
  EXPECT_FALSE(w.headerWritten());
  EXPECT_EQ(w.status(), 0);
  w.header().set("Content-Type", "text/plain");
  EXPECT_TRUE(w.write("ab"));  // the first write sends 200
  EXPECT_EQ(w.status(), 200);
  w.header().set("X-Late", "1");  // after the header went: not among the sent ones
  w.writeHeader(500);             // too late, ignored
  EXPECT_TRUE(w.write("cd"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "abcd");
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain");
  EXPECT_FALSE(w.sentHeaders().has("X-Late"));

  RecordingWriter v;
  v.writeHeader(404);
  // The first status wins, so this 200 does not replace the 404.
  v.writeHeader(200);
  EXPECT_EQ(v.status(), 404);
  EXPECT_EQ(v.body(), "");
}

// The phrases are compared word for word, and a code without an entry gives an empty string.
TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(413), "Request Entity Too Large");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(299), "");
}

}  // namespace
}  // namespace kelo::http
