/*
 * Checks a response writer that sits in front of another one and gzips JSON answers on the way.
 * The choice falls when the header goes out, from content type, existing encoding and status, and
 * the header fields are changed or left alone to match. Body bytes then come through write(), or
 * as pieces deflated beforehand through writePieces(), and close() ends the stream. The tests
 * unzip what arrived below and compare it with what went in; the last one does so through a
 * running server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/http/gzip.h"
#include "common/testing/background_server.h"
#include "common/testing/gunzip.h"
#include "common/testing/raw_http.h"

namespace kelo::http {
namespace {

using kelo::testing::gunzip;

// Builds a compact array of n objects: jsonList(2) gives [{"i":0},{"i":1}]. The repetition makes
// it compress well.
std::string jsonList(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s.push_back(',');
    s.append("{\"i\":").append(std::to_string(i)).push_back('}');
  }
  return s + "]";
}

// Counts what reaches the writer below.
class CountingWriter : public RecordingWriter {
 public:
  bool write(std::string_view data) override {
    ++writes;
    return RecordingWriter::write(data);
  }
  int writes = 0;
};

TEST(Gzip, JsonWrittenInSmallPiecesDecompressesToTheSameBytes) {
  // About 229 kB, handed over below in some 32,700 writes of 7 bytes, so state has to carry across
  // many tiny calls.
  const std::string body = jsonList(20000);
  RecordingWriter under;
  GzipResponseWriter w(under);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  for (size_t i = 0; i < body.size(); i += 7) ASSERT_TRUE(w.write(std::string_view(body).substr(i, 7)));
  w.close();
  w.close();  // a second close adds nothing

  EXPECT_EQ(under.status(), 200);
  EXPECT_EQ(under.sentHeaders().get("Content-Encoding"), "gzip");
  EXPECT_NE(under.sentHeaders().get("Vary").find("Accept-Encoding"), std::string_view::npos);
  // The handler set the length of the plain body. Sent along with the shorter gzip body, it would
  // leave a client waiting for bytes that do not come.
  EXPECT_FALSE(under.sentHeaders().has("Content-Length"));
  EXPECT_LT(under.body().size(), body.size() / 4);
  auto plain = gunzip(under.body());
  ASSERT_TRUE(plain.has_value());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of this size.
  EXPECT_TRUE(*plain == body);
}

// Mixes streamed bytes with pieces deflated earlier and expects one valid gzip stream. Each piece
// brings its CRC because the gzip trailer holds a checksum over the whole plain body, which has to
// include bytes the writer did not compress itself. Using the same piece twice shows that it does
// not depend on what stands before it.
TEST(Gzip, PiecesCompressedAheadJoinTheStream) {
  const std::string big = jsonList(3000);
  const DeflatedPiece a = deflatePiece("{\"a\":1}"), b = deflatePiece(big), comma = deflatePiece(",");
  auto ahead = [](std::string_view bytes, const DeflatedPiece& d) { return BodyPiece{bytes, d.deflated, d.crc}; };
  struct Step {
    std::string written;            // by write() when not empty
    std::vector<BodyPiece> pieces;  // then by writePieces()
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string bs = big;
  // Only bytes are compared, so the joined text need not be JSON: the third case puts a comma
  // after the first 5000 bytes of the list. Its empty {} piece must add nothing. In the last case
  // the middle piece has plain bytes only and is compressed on the way through.
  const std::vector<Case> cases = {
      {"pieces only", {{"", {ahead("{\"a\":1}", a), ahead(",", comma), ahead(bs, b)}}}},
      {"the same piece twice", {{"[", {ahead(bs, b), ahead(",", comma), ahead(bs, b)}}, {"]", {}}}},
      {"between streamed bytes",
       {{"[" + big.substr(0, 5000), {ahead(",", comma)}},
        {big.substr(5000) + ",", {}},
        {"", {ahead("{\"a\":1}", a), {}}},
        {"]", {}}}},
      {"a piece without its compressed form",
       {{"[", {ahead(bs, b), {"{\"plain\":true}"}, ahead(",", comma)}}, {"0]", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter under;
    GzipResponseWriter w(under);
    w.header().set("Content-Type", "application/json");
    // Sent explicitly because the header settles whether the answer is compressed, and
    // takesDeflated() is asked right after it.
    w.writeHeader(200);
    EXPECT_TRUE(w.takesDeflated());
    std::string want;
    for (const Step& s : c.steps) {
      if (!s.written.empty()) {
        ASSERT_TRUE(w.write(s.written));
      }
      want += s.written;
      if (s.pieces.empty()) continue;
      ASSERT_TRUE(w.writePieces(s.pieces));
      // The expected text grows by the plain bytes, also for pieces that go in deflated.
      for (const BodyPiece& p : s.pieces) want += p.bytes;
    }
    w.close();
    EXPECT_FALSE(w.takesDeflated());
    EXPECT_EQ(under.sentHeaders().get("Content-Encoding"), "gzip");
    std::optional<std::string> plain = gunzip(under.body());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), want.size());
    EXPECT_TRUE(*plain == want);
  }

  // An answer that is not compressed takes the pieces' bytes.
  RecordingWriter under;
  GzipResponseWriter w(under);
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(200);
  EXPECT_FALSE(w.takesDeflated());
  // The first piece carries both forms and the second only plain bytes. With text/plain the
  // deflated form is ignored.
  const BodyPiece pieces[] = {ahead("{\"a\":1}", a), {"!"}};
  ASSERT_TRUE(w.writePieces(pieces));
  w.close();
  EXPECT_EQ(under.body(), "{\"a\":1}!");
}

// Blocks compressed side by side, each with the window of the bytes before
// it, joined into one piece that goes in by its length alone: the bytes come
// back, and the piece is about as small as one stream over them.
TEST(Gzip, BlocksCompressedAfterTheirBytesJoinIntoOnePiece) {
  const std::string text = jsonList(60000);
  constexpr size_t kBlock = 50000;  // not a multiple of the 32 KiB window
  std::vector<DeflatedPiece> blocks;
  std::vector<uint64_t> sizes;
  // The list is 708,891 bytes long, which gives 14 full blocks and a last one of 8,891 bytes. Each
  // block is given the text before it as history, and the first gets an empty view.
  for (size_t at = 0; at < text.size(); at += kBlock) {
    const std::string_view before = std::string_view(text).substr(0, at);
    blocks.push_back(deflatePieceAfter(before, std::string_view(text).substr(at, kBlock)));
    // Plain lengths, not deflated ones: the checksum of two joined blocks can be worked out from
    // their own checksums only if the length of the second is known.
    sizes.push_back(std::min(kBlock, text.size() - at));
  }
  ASSERT_GT(blocks.size(), 3u);
  const DeflatedPiece joined = joinPieces(blocks, sizes);
  // Allows less than ten percent over a single stream. Blocks compressed without the text before
  // them would lose matches at each start.
  EXPECT_LT(joined.deflated.size(), deflatePiece(text).deflated.size() * 11 / 10);

  RecordingWriter under;
  GzipResponseWriter w(under);
  w.header().set("Content-Type", "application/json");
  // This write sends the header and so settles compression before the next piece, which has no
  // plain bytes to fall back on.
  ASSERT_TRUE(w.write("["));
  // deflatedSize is the plain length. The writer cannot take it from the missing bytes, and the
  // gzip trailer records the total plain size.
  const BodyPiece piece[] = {{.deflated = joined.deflated, .crc = joined.crc, .deflatedSize = text.size()}};
  ASSERT_TRUE(w.writePieces(piece));
  ASSERT_TRUE(w.write("]"));
  w.close();
  EXPECT_EQ(gunzip(under.body()).value_or("<bad>"), "[" + text + "]");
}

TEST(Gzip, CompressedBytesLeaveBeforeTheEnd) {
  // Poorly compressible JSON: if the writer held the whole answer back, nothing
  // would reach the writer below before close().
  std::string body = "[\"";
  uint32_t x = 12345;
  for (int i = 0; i < (1 << 20); ++i) {
    // A fixed seed gives the same body on each run. The digit comes from bits 16 to 19 because the
    // low bits of such a generator repeat quickly: the lowest four cycle within 16 steps.
    x = x * 1103515245u + 12345u;
    body.push_back("0123456789abcdef"[(x >> 16) & 15]);
  }
  body += "\"]";
  CountingWriter under;
  GzipResponseWriter w(under);
  w.header().set("Content-Type", "application/json");
  for (size_t i = 0; i < body.size(); i += 4096) w.write(std::string_view(body).substr(i, 4096));
  // Each random hex digit holds 4 bits of information in an 8-bit character, so the output comes
  // to about half the input. More than a quarter must therefore have left before close().
  EXPECT_GT(under.body().size(), body.size() / 4);
  EXPECT_GT(under.writes, 1);
  w.close();
  auto plain = gunzip(under.body());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(*plain == body);
}

// The content type is matched by prefix and without regard to case, which is why application/jsonl
// is compressed too. An encoding set by the handler or a status of 204 turns compression off, and
// the answer then passes through with its fields and bytes unchanged.
TEST(Gzip, DecisionAtTheFirstHeaderWrite) {
  struct Case {
    const char* name;
    const char* contentType;
    const char* encoding;  // set by the handler, nullptr for none
    int status;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"json", "application/json", nullptr, 200, true},
      {"json in any case", "Application/JSON", nullptr, 201, true},
      {"html passes", "text/html; charset=utf-8", nullptr, 200, false},
      {"no type passes", nullptr, nullptr, 200, false},
      {"json-like prefix only", "application/jsonl", nullptr, 200, true},
      {"already encoded", "application/json", "br", 200, false},
      {"204 has no body to compress", "application/json", nullptr, 204, false},
  };
  const std::string body = R"({"a":1,"b":[1,2,3]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter under;
    GzipResponseWriter w(under);
    if (c.contentType) w.header().set("Content-Type", c.contentType);
    if (c.encoding) w.header().set("Content-Encoding", c.encoding);
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(c.status);
    // The body is written for 204 as well. The recording writer keeps it, so the same pass-through
    // checks serve each uncompressed case.
    w.write(body);
    w.close();
    EXPECT_EQ(under.status(), c.status);
    if (c.compressed) {
      EXPECT_EQ(under.sentHeaders().get("Content-Encoding"), "gzip");
      EXPECT_FALSE(under.sentHeaders().has("Content-Length"));
      // The fallback text cannot equal the body, so a stream that fails to unzip fails the
      // comparison.
      EXPECT_EQ(gunzip(under.body()).value_or("<bad>"), body);
    } else {
      // get() returns an empty string for an absent field, which covers the cases where the
      // handler set no encoding.
      EXPECT_EQ(under.sentHeaders().get("Content-Encoding"), c.encoding ? c.encoding : "");
      EXPECT_EQ(under.sentHeaders().get("Content-Length"), std::to_string(body.size()));
      EXPECT_FALSE(under.sentHeaders().has("Vary"));
      EXPECT_EQ(under.body(), body);
    }
  }
}

// An existing Vary value is kept and extended, unless it already names Accept-Encoding in whatever
// case; then it stays as written.
TEST(Gzip, VaryIsExtendedOnce) {
  for (auto [before, after] : std::vector<std::pair<const char*, const char*>>{
           {"", "Accept-Encoding"}, {"Origin", "Origin, Accept-Encoding"}, {"accept-encoding", "accept-encoding"}}) {
    RecordingWriter under;
    GzipResponseWriter w(under);
    w.header().set("Content-Type", "application/json");
    // An empty string in the table means that the handler sets no Vary field.
    if (*before) w.header().set("Vary", before);
    w.write("{}");
    w.close();
    EXPECT_EQ(under.sentHeaders().get("Vary"), after);
  }
}

TEST(Gzip, AnswersWithoutBodyWrites) {
  // Only a header: a valid empty stream, since compression was chosen.
  RecordingWriter a;
  {
    GzipResponseWriter w(a);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.close();
  }
  EXPECT_EQ(a.sentHeaders().get("Content-Encoding"), "gzip");
  // Even an empty body needs the gzip header and trailer; zero bytes would not be a valid gzip
  // stream.
  ASSERT_FALSE(a.body().empty());
  EXPECT_EQ(gunzip(a.body()).value_or("<bad>"), "");

  // Nothing at all: nothing decided, nothing written; the server sends its 200.
  RecordingWriter b;
  {
    GzipResponseWriter w(b);
    w.header().set("Content-Type", "application/json");
    w.close();
    EXPECT_FALSE(w.headerWritten());
  }
  EXPECT_FALSE(b.headerWritten());
  EXPECT_EQ(b.body(), "");

  // Destroyed without close(): no write from the destructor, no leak.
  RecordingWriter c;
  {
    GzipResponseWriter w(c);
    w.header().set("Content-Type", "application/json");
    w.write("{\"x\":1}");
  }
  // Only the status is checked: the first write sent the header, but without close() the body is
  // not a finished stream.
  EXPECT_EQ(c.status(), 200);
}

// A quality value after gzip, the old name x-gzip and capitals are accepted.
TEST(Gzip, AcceptsGzip) {
  struct Case {
    std::vector<const char*> values;
    bool accepts;
  };
  for (const Case& c : std::vector<Case>{{{"gzip"}, true},
                                         {{"deflate, gzip;q=1.0, br"}, true},
                                         {{"br", "x-gzip"}, true},
                                         {{"GZIP"}, true},
                                         {{"br, deflate"}, false},
                                         {{}, false}}) {
    Request r;
    // Each value becomes a field of its own, so {"br", "x-gzip"} passes only if the search goes on
    // past the first Accept-Encoding field.
    for (const char* v : c.values) r.headers.add("accept-encoding", v);
    r.headers.add("X-Other", "gzip");  // another field never counts
    // The guard is for the case with no values, where values[0] would read past an empty vector.
    EXPECT_EQ(acceptsGzip(r), c.accepts) << (c.values.empty() ? "" : c.values[0]);
  }
}

TEST(Gzip, ThroughTheServer) {
  const std::string body = jsonList(5000);
  // The handler refers to body, which is declared before the server and therefore outlives it.
  kelo::testing::BackgroundServer server([&](Request& r, ResponseWriter& w) {
    w.header().set("Content-Type", "application/json");
    if (!acceptsGzip(r)) {
      w.write(body);
      return;
    }
    GzipResponseWriter gz(w);
    for (size_t i = 0; i < body.size(); i += 10) gz.write(std::string_view(body).substr(i, 10));
    // Ends the gzip stream before the handler returns. Without it the client would get a body that
    // lacks its trailer.
    gz.close();
  });
  kelo::testing::RawHttpClient c(server.port());
  ASSERT_TRUE(c.send("GET /list HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip, deflate\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(r.headers.has("Content-Length"));
  // The compressed size is unknown when the header goes out, so the body is sent in chunks and not
  // by length.
  EXPECT_EQ(r.headers.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(gunzip(r.body).value_or("<bad>"), body);

  // Same connection, no Accept-Encoding: the previous chunked answer must have ended cleanly for
  // this one to be read.
  ASSERT_TRUE(c.send("GET /list HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto plain = c.read();
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_FALSE(plain.headers.has("Content-Encoding"));
  EXPECT_EQ(plain.body, body);
}

}  // namespace
}  // namespace kelo::http
