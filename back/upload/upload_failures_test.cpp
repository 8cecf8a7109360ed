// The upload failure log: the reason sanitiser, the failure tag, the records
// and the two files under "upload-failures".
#include "back/upload/upload_failures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/testing/scoped_tz.h"

namespace kelo::upload_failures_test {
namespace {

using testing::TempDir;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An absent file reads as "<missing>", which keeps it distinct from an empty one; the empty
// archive test depends on that.
std::string fileText(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : "<missing>";
}

// Keeps the permission bits only. A failed stat gives 0, which matches none of the modes expected
// here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

using testing::at;
using testing::ScopedTZ;

// The timestamps are fixed because updatedAt ends up as the "time" of an archived record, and the
// tests compare whole lines.
Product product(const std::string& id, const std::string& status, const std::string& uploadError = "") {
  Product p;
  p.id = id;
  p.owner = "alice";
  p.name = "保温杯 " + id;
  p.status = status;
  p.uploadError = uploadError;
  p.createdAt = "2026-01-02T10:00:00+08:00";
  p.updatedAt = "2026-01-03T11:00:00+08:00";
  return p;
}

TEST(UploadFailureReason, MasksSecretsTrimsAndCuts) {
  // 4096 characters of three bytes each, 12,288 bytes in all: a limit counted in bytes would cut
  // this text.
  const std::string han4096 = repeat("中", 4096);
  // 4000 + 97 = 4097 code points, one too many. The result keeps 4000 + 95 and adds the ellipsis,
  // which makes 4096.
  const std::string mixed4097 = repeat("a", 4000) + repeat("中", 97);
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Header rows lose the rest of their line, while token and password values end at a separator
  // such as "&", "," or "}", and an empty value, as in "token:&x=1", stays as it is. U+212A is the
  // Kelvin sign, which case folding equates with "k". The literal with the invalid byte is split
  // in two because a hex escape would otherwise take in the "bc" after it.
  const Case cases[] = {
      {"empty", "", "上传失败，未收到具体原因"},
      {"only white space", " \t\r\n\u3000\u00a0 ", "上传失败，未收到具体原因"},
      {"trimmed", "  类目不存在 \n", "类目不存在"},
      {"cookie line, later lines kept", "Cookie: SPC_EC=abc; SPC_U=123; csrftoken=x\nHTTP 403\n请重新登录",
       "Cookie: [已隐藏]\nHTTP 403\n请重新登录"},
      {"empty header value takes the next line", "失败\nAuthorization:  \r\nBearer eyJabc\n结束",
       "失败\nAuthorization: [已隐藏]\n结束"},
      {"set-cookie without a space", "set-cookie:SPC_R_T_ID=q1w2; Path=/; HttpOnly", "set-cookie: [已隐藏]"},
      {"proxy header in any case", "PROXY-AUTHORIZATION : Basic dXNlcjpw\nok", "PROXY-AUTHORIZATION: [已隐藏]\nok"},
      {"query token before &", "GET /api/v3/item?token=abc123&page=2&size=10",
       "GET /api/v3/item?token=[已隐藏]&page=2&size=10"},
      {"quoted access_token", R"({"access_token": "eyJ.a.b", "ok": true})",
       R"({"access_token": [已隐藏], "ok": true})"},
      {"single quotes, brace ends a value", "{'api-key': 'sk-1 2', password=hunter2}",
       "{'api-key': [已隐藏], password=[已隐藏]}"},
      {"SPC_ in any case, neighbour kept", "spc_ec=aaa;Spc_F=bbb; SPC_SI=ccc; lang=zh-Hant",
       "spc_ec=[已隐藏];Spc_F=[已隐藏]; SPC_SI=[已隐藏]; lang=zh-Hant"},
      {"white space around the separator kept", "password =\t hunter2;token:&x=1", "password =\t [已隐藏];token:&x=1"},
      {"case folding beyond ASCII", "Coo\u212Aie : SPC_EC=1\nok", "Coo\u212Aie: [已隐藏]\nok"},
      {"refresh token spellings", "refreshToken=a, refresh-token = b",
       "refreshToken=[已隐藏], refresh-token = [已隐藏]"},
      {"invalid byte inside a cookie",
       "Cookie: SPC_EC=a\xff"
       "bc\nnext",
       "Cookie: [已隐藏]\nnext"},
      {"4096 code points unchanged", han4096, han4096},
      {"4097 code points cut", mixed4097, repeat("a", 4000) + repeat("中", 95) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(uploadFailureReason(c.in), c.want) << c.name;
}

TEST(UploadFailureReason, MasksAloneKeepWhiteSpaceAndLength) {
  // The diagnostics reuse the masks without the trimming and the cut.
  std::string longText = " token=x " + repeat("字", 5000);
  std::string masked = maskSecrets(longText);
  EXPECT_EQ(masked, " token=[已隐藏] " + repeat("字", 5000));
  EXPECT_EQ(maskSecrets(""), "");
}

TEST(StripFailSuffix, RemovesOnlyTheTrailingTag) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Of two tags only the last one goes, and a tag with other text behind it stays. A tag with an
  // empty reason still counts, and a name that is nothing but a tag becomes empty. The surrounding
  // white space is trimmed even where no tag matches.
  const Case cases[] = {
      {"保温杯【上传失败：类目错误】 ", "保温杯"},
      {"保温杯【上传失败：a】【上传失败：b】", "保温杯【上传失败：a】"},
      {"保温杯【上传失败：a】 大号", "保温杯【上传失败：a】 大号"},
      {"保温杯【上传失败：】\n", "保温杯"},
      {"  保温杯  ", "保温杯"},
      {"【上传失败：整条】", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripFailSuffix(c.in), c.want) << c.in;
}

TEST(FailureRecord, KeysInOrderCategoryOmittedWhenEmptyReasonSanitised) {
  Product p = product("p1", "failed");
  p.name = "A&B <杯>";
  Result<std::string> bare = json::marshal(failureRecord(p, "listing", "token=abc&x=1", "2026-01-05T08:09:10.25Z"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, R"({"time":"2026-01-05T08:09:10.25Z","stage":"listing","owner":"alice","productId":"p1",)"
                   R"("product":"A\u0026B \u003c杯\u003e","reason":"token=[已隐藏]\u0026x=1"})");

  // With both values set, the two category members appear between "product" and "reason".
  p.attributes.categoryName = "水壺";
  p.attributes.categoryId = "100436";
  // The time text "t" comes out unchanged: failureRecord stores what it is given and does not
  // parse it.
  Result<std::string> full = json::marshal(failureRecord(p, "claim-check", "", "t"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            R"({"time":"t","stage":"claim-check","owner":"alice","productId":"p1","product":"A\u0026B \u003c杯\u003e",)"
            R"("category":"水壺","categoryId":"100436","reason":"上传失败，未收到具体原因"})");
}

// A store over a temporary folder; products.json written beforehand.
struct Fixture {
  TempDir dir;
  std::shared_ptr<Store> store;
  // Copied into the options by open(), so a test has to set it before that call.
  int decodeThreads = 0;  // StoreOptions::decodeThreads

  // Can be called again to play a restart: the old store is let go before a new one opens on the
  // same folder. The real import function is installed as the hook, so each open runs it.
  Status open() {
    store.reset();
    StoreOptions o;
    o.archiveFailedQueue = importFailedQueue;
    o.decodeThreads = decodeThreads;
    Result<std::shared_ptr<Store>> s = Store::NewStore(dir.path(), o);
    if (!s.ok()) return s.status();
    store = *s;
    return Status::OK();
  }
  // Ends the open store first: its decoder threads read the file it mapped,
  // which the store only ever replaces by rename, never rewrites in place.
  void writeProducts(const std::vector<Product>& ps) {
    store.reset();
    Result<std::string> bytes = json::marshal(ps);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(writeFilePlain(dir.file("products.json"), *bytes).ok());
  }
  std::string failures(const std::string& name) const { return dir.file("upload-failures/" + name); }
  // recordFailedAttempt belongs to LockedStore, so it is reached through WithLock. The stage is
  // always "listing" here.
  Status record(const Product& p, SysTime t, std::string_view reason = "HTTP 500") {
    return store->WithLock([&](LockedStore& l) { return l.recordFailedAttempt(p, "listing", reason, t); });
  }
};

TEST(RecordFailedAttempt, AppendsToTheUtcMonthFileWithPrivateModes) {
  // Local time is eight hours ahead of UTC, so a file name built from the local month would be
  // 2026-12 for the first record and the test would notice.
  ScopedTZ tz("Asia/Taipei");
  Fixture f;
  ASSERT_TRUE(f.open().ok());
  // 2026-12-01T00:30:00.25+08:00 is still November in UTC.
  const SysTime justAfterMidnight = at(1796083200 - 8 * 3600 + 1800, 250'000'000);
  Product p = product("p1", "uploading");
  ASSERT_TRUE(f.record(p, justAfterMidnight, "Cookie: SPC_EC=abc").ok());
  // A blank reason is still logged, with the default text in its place, and the whole second is
  // written without a fraction.
  ASSERT_TRUE(f.record(p, at(1796083200), " ").ok());

  EXPECT_EQ(fileText(f.failures("2026-11.jsonl")),
            R"({"time":"2026-11-30T16:30:00.25Z","stage":"listing","owner":"alice","productId":"p1",)"
            R"("product":"保温杯 p1","reason":"Cookie: [已隐藏]"})"
            "\n");
  EXPECT_EQ(fileText(f.failures("2026-12.jsonl")),
            R"({"time":"2026-12-01T00:00:00Z","stage":"listing","owner":"alice","productId":"p1",)"
            R"("product":"保温杯 p1","reason":"上传失败，未收到具体原因"})"
            "\n");
  EXPECT_EQ(modeOf(f.failures("2026-11.jsonl")), 0600u);
  EXPECT_EQ(modeOf(f.dir.file("upload-failures")), 0700u);

  // Later attempts go to the end of the month's file.
  ASSERT_TRUE(f.record(p, justAfterMidnight, "second").ok());
  std::string text = fileText(f.failures("2026-11.jsonl"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(R"("reason":"second"})"
                      "\n"),
            std::string::npos);
  // The first "second" starts where the last reason of the file starts, so the new record is at
  // the end.
  EXPECT_EQ(text.find(R"("reason":"second")"), text.rfind(R"("reason":")"));
}

TEST(RecordFailedAttempt, UnwritableLogReturnsAnError) {
  Fixture f;
  ASSERT_TRUE(f.open().ok());
  Product p = product("p1", "uploading");
  // The month's file is a folder: the open fails.
  ASSERT_TRUE(makeDirs(f.failures("2026-12.jsonl")).ok());
  Status st = f.record(p, at(1796083200));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("2026-12.jsonl"), std::string::npos) << st.message();

  // The log folder is a plain file: creating it fails.
  std::filesystem::remove_all(f.dir.file("upload-failures"));
  ASSERT_TRUE(writeFilePlain(f.dir.file("upload-failures"), "x").ok());
  EXPECT_FALSE(f.record(p, at(1796083200)).ok());
  EXPECT_EQ(f.store->Count(), 0u);  // never adds a product
}

TEST(ImportFailedQueue, FirstStartArchivesLiveFailedProductsOnce) {
  Fixture f;
  Product failed = product("a", "failed", "token=abc&page=2");
  // Has the failed status but is in the trash, so it must not be archived.
  Product trashed = product("b", "failed", "x");
  trashed.deletedAt = "2026-01-04T00:00:00+08:00";
  Product queued = product("c", "ready");
  Product noReason = product("d", "failed");
  noReason.attributes.categoryName = "水壺";
  noReason.attributes.categoryId = "100436";
  f.writeProducts({failed, trashed, queued, noReason});
  ASSERT_TRUE(f.open().ok());

  const std::string path = f.failures("existing-queue.jsonl");
  // Only "a" and "d" qualify, in the order of the store. "d" has no upload error and gets the
  // default reason; its category is set, so those two members appear for it alone.
  const std::string want =
      R"({"time":"2026-01-03T11:00:00+08:00","stage":"existing-queue","owner":"alice","productId":"a",)"
      R"("product":"保温杯 a","reason":"token=[已隐藏]\u0026page=2"})"
      "\n"
      R"({"time":"2026-01-03T11:00:00+08:00","stage":"existing-queue","owner":"alice","productId":"d",)"
      R"("product":"保温杯 d","category":"水壺","categoryId":"100436","reason":"上传失败，未收到具体原因"})"
      "\n";
  EXPECT_EQ(fileText(path), want);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(f.dir.file("upload-failures")), 0700u);

  // A later start leaves it alone, even with other failures now.
  f.writeProducts({product("e", "failed", "new")});
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(fileText(path), want);

  // Deleted: the next start writes it again from what is failed then.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(fileText(path),
            R"({"time":"2026-01-03T11:00:00+08:00","stage":"existing-queue","owner":"alice","productId":"e",)"
            R"("product":"保温杯 e","reason":"new"})"
            "\n");
}

TEST(ImportFailedQueue, OnlyTheLiveFailedRecordsAreDecodedForIt) {
  Fixture f;
  f.decodeThreads = -1;  // nothing decodes what the archive does not read
  Product trashed = product("b", "failed", "x");
  trashed.deletedAt = "2026-01-04T00:00:00+08:00";
  f.writeProducts({product("a", "failed", "x"), trashed, product("c", "ready"), product("d", "failed")});
  ASSERT_TRUE(f.open().ok());
  std::string undecoded;
  // Collects the ids of products whose raw bytes are still waiting to be decoded after the start.
  f.store->WithLock([&](LockedStore& l) {
    for (const ProductRef& p : l.products())
      if (!p.undecodedBytes().empty()) undecoded += p.id();
  });
  // "b" was ruled out by its deletedAt and "c" by its status, both read without decoding the
  // record; "a" and "d" were decoded to build their lines.
  EXPECT_EQ(undecoded, "bc");
}

TEST(ImportFailedQueue, NoFailedProductStillWritesAnEmptyFile) {
  // The first round has no products.json at all; the second has products, none of them failed.
  for (bool withProducts : {false, true}) {
    Fixture f;
    if (withProducts) f.writeProducts({product("a", "collected"), product("b", "uploaded")});
    ASSERT_TRUE(f.open().ok());
    // An empty string proves that the file exists, since fileText gives "<missing>" for an absent
    // one.
    EXPECT_EQ(fileText(f.failures("existing-queue.jsonl")), "") << withProducts;
    EXPECT_EQ(modeOf(f.failures("existing-queue.jsonl")), 0600u);
  }
}

TEST(ImportFailedQueue, FailureIsLoggedAndTheStoreStillOpens) {
  Fixture f;
  f.writeProducts({product("a", "failed", "x")});
  // A plain file takes the name of the log folder, so makeDirs fails and the import returns an
  // error.
  ASSERT_TRUE(writeFilePlain(f.dir.file("upload-failures"), "not a folder").ok());
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Status st = f.open();
  // The sink captures the local vector by reference, so it is removed before the first ASSERT that
  // could leave the test early.
  setLogSink(nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(f.store->Get("a").has_value());
  // Exactly one line: the failed archive is reported once, and the start logs nothing else.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(hasPrefix(lines[0], "上传失败队列归档未完成：")) << lines[0];
}

TEST(ImportFailedQueue, AnInjectedHookReplacesIt) {
  TempDir d;
  int calls = 0;
  StoreOptions o;
  // Stands in for importFailedQueue and writes nothing, so the missing folder below shows that
  // opening a store does not create it by itself.
  o.archiveFailedQueue = [&](LockedStore&, const std::string&) {
    ++calls;
    return Status::OK();
  };
  ASSERT_TRUE(Store::NewStore(d.path(), o).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(std::filesystem::exists(d.file("upload-failures")));
}

}  // namespace
}  // namespace kelo::upload_failures_test
