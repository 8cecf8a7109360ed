// The record-by-record reader of "products.json" against the one-document
// read it replaces: for every awkward file, the same records or the same
// failure, and the same backup.
#include "back/library/snapshot_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "back/library/record_split.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/json/json.h"
#include "common/testing/log_capture.h"

namespace kelo::snapshot_reader_test {
namespace {

using testing::TempDir;

// Brackets alone, opened and closed `levels` times. In the nesting cases the list and the record
// add two levels, so nested(9998) makes 10000 in the whole document. The reader parses each record
// by itself and has to count the list's level too (kElementDepth), or the two reads would part by
// one level at the limit.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A record with strings that hold the list's own punctuation.
std::string tricky(int i) {
  // The name holds an escaped quote followed by what looks like the end of a record, and the
  // description is one escaped backslash right before its closing quote. A splitter that takes
  // that quote for an escaped one runs past the end of the text.
  return R"({"id":"p)" + std::to_string(i) + R"(","name":"a\"]},{\"x\":[","description":"\\","images":["[","]"]})";
}

// Records of many pages each and a last one that does not decode: the
// whole-document path then reads pages the fast path had already released.
std::string largeRecordsThenABadOne() {
  // On one thread, twelve batches of 16 records are done before the batch from record 192 fails at
  // record 200. Pages are released only for a mapped file, so it is the test through
  // readProductsSnapshot that reads them again.
  std::string out = "[";
  for (int i = 0; i < 200; ++i)
    out += R"({"id":"p)" + std::to_string(i) + R"(","description":")" +
           std::string(5000, static_cast<char>('a' + i % 26)) + R"("},)";
  // The syntax is sound, so the split succeeds and the failure comes only when the text in
  // "images" is decoded.
  return out + R"({"id":"z","images":"x"}])";
}

// `gap` follows each comma between records. The ids count up from p0, so records put in the wrong
// slots change the encoded list.
std::string manyRecords(int n, std::string_view gap) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.append(",").append(gap);
    out += tricky(i);
  }
  return out + "]";
}

struct Case {
  std::string name;
  std::string bytes;
};

// No outcome is stored with a case: the tests take it from json::unmarshal, so a new case needs
// only its bytes. Some are refused by the split, such as a null element. Others pass it and fail
// in the record parser: in "brackets of the wrong kind" the depth goes 1, 2, 1, 0 over `{ [ } ]`,
// which yields a span that does not parse.
std::vector<Case> awkwardFiles() {
  return {
      {"empty list", "[]"},
      {"blanks everywhere", " \t\r\n[ \n{\"id\":\"a\"} \r\n,\t{\"id\":\"b\"}\n]\n\t "},
      {"byte order mark", "\xEF\xBB\xBF[{\"id\":\"a\"}]"},
      {"byte order mark alone", "\xEF\xBB\xBF"},
      {"byte order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF[]"},
      {"empty file", ""},
      {"blanks only", " \n\t"},
      {"duplicated ids", R"([{"id":"a","name":"1"},{"id":"a","name":"2"}])"},
      {"duplicated key in a record", R"([{"id":"a","name":"first","name":"second"}])"},
      {"keys in other cases and unknown members", R"([{"ID":"a","Name":"n","id":"b","extra":{"x":[1,2]}}])"},
      {"null members", R"([{"id":"a","name":null,"images":null,"models":null}])"},
      {"invalid UTF-8 in a string", "[{\"id\":\"a\",\"name\":\"x\xff\xfey\",\"description\":\"\xe4\xb8\"}]"},
      {"invalid UTF-8 between records", "[{\"id\":\"a\"},\xff{\"id\":\"b\"}]"},
      {"lone surrogate escape", R"([{"id":"a","name":"\ud83d","description":"\udc00x\ud83d\ude00"}])"},
      {"punctuation inside strings", manyRecords(3, "")},
      {"backslash runs before quotes", R"([{"id":"a","name":"x\\"},{"id":"b","name":"\\\"}{","d":"\\\\"}])"},
      {"a quote escaped at the end of the file", R"([{"id":"a","name":"x\"}])"},
      {"brackets of the wrong kind", R"([{"id":"a","x":[1}],{"id":"b"}])"},
      {"nesting at the limit", R"([{"id":"a","deep":)" + nested(9998) + "}]"},
      {"nesting past the limit", R"([{"id":"a","deep":)" + nested(9999) + "}]"},
      {"largest double", R"([{"id":"a","price":1.7976931348623157e308}])"},
      {"double out of range", R"([{"id":"a","price":1e309}])"},
      {"double underflow", R"([{"id":"a","price":1e-400}])"},
      {"negative zero", R"([{"id":"a","price":-0,"stock":-0}])"},
      {"largest int64", R"([{"id":"a","stock":9223372036854775807}])"},
      {"smallest int64", R"([{"id":"a","stock":-9223372036854775808}])"},
      {"int64 overflow", R"([{"id":"a","stock":9223372036854775808}])"},
      {"fraction into an integer", R"([{"id":"a","stock":1.5}])"},
      {"type mismatch in a record", R"([{"id":1}])"},
      {"type mismatch in a later record", R"([{"id":"a"},{"id":"b","images":"x"}])"},
      {"truncated tail", R"([{"id":"a"},{"id":"b","name":"c)"},
      {"truncated after a comma", R"([{"id":"a"},)"},
      {"no closing bracket", R"([{"id":"a"})"},
      {"trailing comma", R"([{"id":"a"},])"},
      {"leading comma", R"([,{"id":"a"}])"},
      {"missing comma", R"([{"id":"a"}{"id":"b"}])"},
      {"two commas", R"([{"id":"a"},,{"id":"b"}])"},
      {"text after the list", R"([{"id":"a"}] x)"},
      {"second list", "[][]"},
      {"bad syntax inside a record", R"([{"id" "a"}])"},
      {"unbalanced inside a record", R"([{"id":"a","x":[1}])"},
      {"null", "null"},
      {"object", R"({"id":"a"})"},
      {"string", R"("x")"},
      {"number", "42"},
      {"null element", R"([null,{"id":"a"}])"},
      {"number element", R"([1])"},
      {"list element", R"([[]])"},
      {"control character", "[{\"id\":\"x\",\x01 broken"},
      {"many records", manyRecords(500, "\n")},
      {"a record that does not decode after many pages", largeRecordsThenABadOne()},
  };
}

// A list that does not encode becomes its message in angle brackets, which no JSON list can equal.
std::string encoded(const std::vector<Product>& list) {
  Result<std::string> r = json::marshal(list);
  return r.ok() ? *r : "<" + r.status().message() + ">";
}

TEST(SnapshotReader, DecodesEveryAwkwardFileExactlyLikeTheWholeDocument) {
  for (const Case& c : awkwardFiles()) {
    std::vector<Product> expected;
    Status want = json::unmarshal(c.bytes, expected);
    // The reader answers an empty list on failure, so whatever unmarshal left behind must not
    // count as expected.
    if (!want.ok()) expected.clear();
    // Up to 16 records make a single batch, which the caller's thread runs even when 4 are
    // allowed. Only the cases of 500 and 201 records start helpers.
    for (size_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      // A record already in the output shows that the reader replaces the list rather than adding
      // to it, on failure as well.
      std::vector<Product> got = {Product{.id = "left over"}};
      Status st = decodeProductsSnapshot(c.bytes, got, threads);
      EXPECT_EQ(st.ok(), want.ok()) << st.message();
      EXPECT_EQ(st.code(), want.code());
      EXPECT_EQ(st.message(), want.message());
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_EQ(encoded(got), encoded(expected));
    }
  }
}

// Calls the chunked split directly, since the reader uses it only from 8 MB up and with chunks of
// 4 MB. With small chunks, short files put a chunk edge at nearly every kind of byte.
TEST(SnapshotReader, SplittingInChunksFindsTheSpansOfTheOnePassSplitOrRefuses) {
  std::vector<Case> files = awkwardFiles();
  // The one-pass split takes the quote after the backslash as an opening one and ends inside an
  // unclosed text, so the chunked split must refuse this file too.
  files.push_back({"backslash outside a text", R"([{"id":"a","x":\"},{"id":"b"}])"});
  files.push_back({"quote escaped across many chunks", "[" + tricky(1) + "," + tricky(2) + "]"});
  // Texts of every length put quotes and brackets at every offset of the
  // 64-byte blocks the chunks are read in; some escapes send blocks byte by byte.
  std::mt19937 random(7);
  // The two escapes must stay last, because odd files leave them out by dropping the last two
  // pieces. Each escape is complete and no piece is a bare quote, so a generated text cannot close
  // early.
  const std::vector<std::string> pieces = {"a", "]", "}", "[", "{", ",", " ", "\\\\", "\\\""};
  for (int file = 0; file < 20; ++file) {
    std::string bytes = "[";
    for (int r = 0; r < 40; ++r) {
      if (r > 0) bytes += random() % 3 ? "," : " ,\n";
      bytes += R"({"id":"r)" + std::to_string(r) + R"(","name":")";
      // Up to 139 pieces of one or two bytes, so a text can span more than two blocks.
      const size_t length = random() % 140;
      for (size_t k = 0; k < length; ++k) {
        // Escapes only in some files, so whole files take the block path.
        const size_t kinds = file % 2 ? pieces.size() - 2 : pieces.size();
        bytes += pieces[random() % kinds];
      }
      bytes += R"(","n":[[1],{"a":[]}]})";
    }
    files.push_back({"generated texts", bytes + "]"});
  }
  // Runs of backslashes of every length, led by every length of text, so
  // chunk and block edges fall inside them, between a backslash and what it
  // escapes, and just before and after a quote.
  for (size_t run = 1; run <= 9; ++run) {
    std::string bytes = "[";
    for (size_t lead = 0; lead < 70; ++lead) {
      if (lead > 0) bytes += ",";
      const std::string slashes(run, '\\');
      // An odd run escapes the quote after it; an even one may close the text.
      const std::string text = std::string(lead, 'x') + slashes + (run % 2 ? "\"" : "") + (lead % 2 ? "" : "]}{");
      // With a run of 3 and no lead the text is `\\\"]}{`, a backslash and a quote before brackets
      // that must not count. With a run of 2 and a lead of 1 it is `x\\`, and the very next quote
      // closes it.
      bytes += R"({"id":"r)" + std::to_string(lead) + R"(","name":")" + text + R"(","n":[{}]})";
    }
    files.push_back({"backslash runs of " + std::to_string(run), bytes + "]"});
  }
  for (const Case& c : files) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> once;
    const bool split = splitRecordSpans(c.bytes, once);
    // Sizes 64 and 65 put chunk edges on the block edges and drifting off them; 1 << 20 is larger
    // than each of these files, so it makes one chunk.
    for (size_t chunk : {1, 2, 3, 7, 64, 65, 100, 1 << 20}) {
      SCOPED_TRACE(chunk);
      if (chunk < 7 && c.bytes.size() > 4096) continue;  // a thread hand-off a byte is slow, not stronger
      std::vector<std::string_view> chunked;
      const bool ok = splitRecordsInChunks(c.bytes, chunked, 3, chunk);
      // Only a backslash outside a text may send a file the one-pass split
      // reads back to it.
      if (c.bytes.find("\\\"},") == std::string::npos) {
        // The condition looks only at the bytes, so files with the same sequence at the end of a
        // text, such as "backslash runs before quotes", also skip this check. For them a refusal
        // passes, but an answer must still match below.
        EXPECT_EQ(ok, split);
      }
      if (!ok) {
        EXPECT_TRUE(chunked.empty());
        continue;
      }
      // Stops here on a mismatch, because a refused one-pass split can leave the spans it had
      // found so far in `once`.
      ASSERT_TRUE(split);
      ASSERT_EQ(chunked.size(), once.size());
      for (size_t i = 0; i < once.size(); ++i) {
        // Addresses are compared, not contents: a span must lie at the same place in the file, not
        // merely read the same.
        EXPECT_EQ(chunked[i].data(), once[i].data()) << i;
        EXPECT_EQ(chunked[i].size(), once[i].size()) << i;
      }
    }
  }
}

TEST(SnapshotReader, ReadsTheFileLikeTheStoreDidAndBacksUpWhatDoesNotDecode) {
  for (const Case& c : awkwardFiles()) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so the ".bak" of one cannot be taken for that of the next.
    TempDir d;
    const std::string path = d.file("products.json");
    testing::writeFile(path, c.bytes);
    std::vector<Product> expected;
    Status want = json::unmarshal(c.bytes, expected);
    if (!want.ok()) expected.clear();

    // Has to be in place before the read, which is when the damage is logged.
    testing::LogCapture log;
    Result<std::vector<Product>> got = readProductsSnapshot(path);
    // Damaged content still answers ok with an empty list; only the backup and the log tell it
    // from a file that was really empty.
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(encoded(*got), encoded(expected));
    EXPECT_EQ(std::filesystem::exists(path + ".bak"), !want.ok());
    if (!want.ok()) {
      Result<std::string> bak = readFile(path + ".bak");
      ASSERT_TRUE(bak.ok());
      // For the case of many pages this also shows that pages released during decoding come back
      // from the file unchanged, as the backup is written from the same mapping.
      EXPECT_EQ(*bak, c.bytes);
      EXPECT_TRUE(log.contains("【数据损坏】")) << want.message();
      EXPECT_TRUE(log.contains(want.message())) << want.message();
    }
  }
}

TEST(SnapshotReader, AMissingFileIsEmptyAndAnUnreadableOneFails) {
  TempDir d;
  Result<std::vector<Product>> missing = readProductsSnapshot(d.file("products.json"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // A directory can be opened for reading, so it is the check after fstat that turns it into
  // EISDIR. The read returns before any decoding, hence no backup is made.
  std::filesystem::create_directories(d.file("products.json"));
  Result<std::vector<Product>> unreadable = readProductsSnapshot(d.file("products.json"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.status().code(), Code::kIO);
  EXPECT_FALSE(std::filesystem::exists(d.file("products.json.bak")));
}

}  // namespace
}  // namespace kelo::snapshot_reader_test
