// The product-file and image-folder imports against the real backend, with
// web images from a loopback host reached through the address guard.
#include "desk/imports/imports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/base/collection_submit.h"
#include "common/base/files.h"
#include "common/image/generated_files.h"
#include "desk/imports/image_download.h"
#include "desk/imports/import_rows.h"
#include "desk/tests/imports/import_fixture.h"

namespace kelo::desk {
namespace {

using testing::DeskClient;
using testing::fileText;
using testing::ImageHost;
using testing::ImportDesk;
using testing::jpegOfSize;
namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, so the file is flushed and closed
// before the path is returned and can be opened at once. Binary mode keeps the "\r\n" and BOM
// bytes as given, and an existing file is truncated, which lets a loop reuse one name.
std::string writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The file name a "/generated/" path names, in the folder.
std::string savedFile(const std::string& folder, const json::Value& path) {
  // Takes the part after the last slash, so "/generated/x.jpg" becomes "x.jpg" inside the folder.
  // The prefix check is an EXPECT, so a wrong path is reported and the lookup still runs.
  std::string p = path.get<std::string>();
  EXPECT_TRUE(p.starts_with("/generated/")) << p;
  return joinPath(folder, p.substr(p.rfind('/') + 1));
}

// Serves the text in pieces of at most step bytes and then answers 0 for the end. With 10 bytes
// and a step of 7 the calls give 7, 3 and 0. A small step forces tokens and lines to be split
// across reads.
ReadFn readerOf(const std::string& text, size_t step = 1u << 20) {
  // The position sits behind a shared pointer so that the lambda can advance it without being
  // mutable, and so that copies of the reader carry on from one common place instead of each
  // starting over.
  auto at = std::make_shared<size_t>(0);
  return [text, at, step](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, text.size() - *at});
    std::memcpy(buf, text.data() + *at, k);
    *at += k;
    return k;
  };
}

TEST(KeloExportImport, RowsReachTheBackendWithTheirImagesSavedAndASecondRunRefreshes) {
  ImageHost images;
  images.serve("/a.jpg");
  images.serve("/b.jpg");
  ImportDesk d;
  // The three rows cover different shapes: a numeric goods_id after a BOM, a row identified by its
  // source alone, and a string goods_id on a last line without a newline. Between them lie a
  // "\r\n" ending, an empty line and one of spaces, none of which may count as a row.
  const std::string file = writeText(
      d.dir.file("export.txt"),
      "\xEF\xBB\xBF{\"goods_id\":123,\"name\":\"一號\",\"price\":10,\"brand_name\":\"牌子\",\"images\":[\"" +
          images.url("/a.jpg") + "\",\"" + images.url("/a.jpg") + "\"],\"models\":[{\"name\":\"m\",\"image\":\"" +
          images.url("/b.jpg") + "\"}]}\r\n" +
          "\r\n   "
          "\n{\"source\":{\"itemId\":\"777\",\"platform\":\"pdd\"},\"name\":\"二號\",\"brand\":\"\",\"brand_name\":"
          "\"牌\",\"images\":[\"" +
          images.url("/b.jpg") + "\"]}\n{\"goods_id\":\"555\",\"name\":\"三號\",\"images\":[]}");
  d.shell.answerFile(file);

  json::Value r = d.call("ImportKeloExportFile");
  EXPECT_EQ(r, json::Value::parse(R"({"imported":3,"updated":0,"failed":0,"total":3})")) << r.dump();
  ASSERT_FALSE(d.shell.dialogs().empty());
  testing::FakeShell::Dialog dialog = d.shell.dialogs().back();
  EXPECT_EQ(dialog.title, "选择Pelu采集库导出的 TXT 文件");
  ASSERT_EQ(dialog.filters.size(), 2u);
  EXPECT_EQ(dialog.filters[0].name, "TXT 文件 (*.txt)");
  EXPECT_EQ(dialog.filters[0].pattern, "*.txt");
  EXPECT_EQ(dialog.filters[1].name, "所有文件 (*.*)");
  // One fetch per address within a row; the second row fetches b again.
  EXPECT_EQ(images.hits("/a.jpg"), 1u);
  EXPECT_EQ(images.hits("/b.jpg"), 2u);

  json::Value list = d.products();
  ASSERT_EQ(list.size(), 3u) << list.dump();
  std::map<std::string, json::Value> byItem;
  // The list serves to find the ids; each product is then fetched in full and keyed by its item
  // id, so the checks below don't depend on the order in which the backend lists them.
  for (const json::Value& p : list) byItem[p["source"]["itemId"].get<std::string>()] = d.product(p["id"]);
  ASSERT_EQ(byItem.count("123"), 1u);
  const json::Value& first = byItem["123"];
  EXPECT_EQ(first["source"]["platform"], "pdd");
  ASSERT_EQ(first["images"].size(), 2u);
  // The row names one address twice. It was fetched once, so both slots must point at the same
  // saved file.
  EXPECT_EQ(first["images"][0], first["images"][1]);
  EXPECT_TRUE(first["images"][0].get<std::string>().ends_with(".jpg"));
  EXPECT_EQ(fileText(savedFile(d.genDir(), first["images"][0])), jpegOfSize(64));
  EXPECT_EQ(fileText(savedFile(d.genDir(), first["models"][0]["image"])), jpegOfSize(64));
  EXPECT_EQ(first["attributes"]["brand"], "牌子");      // no brand key: brand_name taken
  EXPECT_EQ(byItem["777"]["attributes"]["brand"], "");  // an empty brand stays
  EXPECT_EQ(byItem.count("555"), 1u);

  // The same file is imported again. The item ids are already stored, so the three rows count as
  // updated and the product count stays at 3.
  r = d.call("ImportKeloExportFile");
  EXPECT_EQ(r, json::Value::parse(R"({"imported":0,"updated":3,"failed":0,"total":3})")) << r.dump();
  EXPECT_EQ(d.products().size(), 3u);
}

// A peer that records raw requests stands in for the backend, because the check is on the text of
// the numbers. Read into a double and printed again, 1.10 would lose its zero and 1e2 its
// exponent, and the 20-digit stock, which is above the signed 64-bit range, would be rounded.
TEST(KeloExportImport, NumbersReachTheBackendAsWritten) {
  kelo::testing::FakePeer backend;
  backend.on("POST", "/api/v1/collection/submit", kelo::testing::FakePeer::json(200, R"({"updated":false})"));
  DeskClient c(backend.url());
  testing::FakeShell shell;
  c.app.setShell(shell);
  shell.answerFile(writeText(c.dir.file("n.txt"),
                             R"({"goods_id":1,"price":1.10,"stock":12345678901234567890,"weight":{"value":1e2}})"));
  json::Value r = c.call("ImportKeloExportFile");
  EXPECT_EQ(r["imported"], 1) << r.dump();
  ASSERT_EQ(backend.requestCount(), 1u);
  const std::string body = backend.requests()[0].body;
  EXPECT_NE(body.find("\"price\":1.10"), std::string::npos) << body;
  EXPECT_NE(body.find("\"stock\":12345678901234567890"), std::string::npos) << body;
  EXPECT_NE(body.find("\"value\":1e2"), std::string::npos) << body;
  // The id is the exception to numbers staying as written: goods_id 1 is also sent as the string
  // "1" in source.itemId.
  EXPECT_NE(body.find("\"itemId\":\"1\""), std::string::npos) << body;
}

TEST(KeloExportImport, BadFilesFailBeforeAnythingIsSent) {
  ImportDesk d;
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"array on line 3", "{\"goods_id\":\"1\"}\n{\"goods_id\":\"2\"}\n[1,2]\n", "第 3 行必须是有效的商品 JSON 对象"},
      {"empty object", "{\"goods_id\":\"1\"}\n\n{}\n", "第 3 行必须是有效的商品 JSON 对象"},
      {"two values on a line", "{\"a\":1} {\"b\":2}\n", "第 1 行必须是有效的商品 JSON 对象"},
      {"no rows", "\xEF\xBB\xBF\n  \r\n\n", "文件里没有可接收的商品"},
  };
  for (const Case& c : cases) {
    d.shell.answerFile(writeText(d.dir.file("bad.txt"), c.text));
    EXPECT_EQ(d.call("ImportKeloExportFile"), json::Value({{"rejected", c.want}})) << c.name;
  }
  // Checked once after the loop: had one of the files sent its good rows before being refused,
  // they would show up here.
  EXPECT_TRUE(d.products().empty());

  // A path that can't be opened is a rejection carrying the system's reason, so just the prefix is
  // compared. An empty path from the dialog is no error and answers null.
  d.shell.answerFile(d.dir.file("missing.txt"));
  json::Value r = d.call("ImportKeloExportFile");
  EXPECT_TRUE(r["rejected"].get<std::string>().starts_with("读取文件失败：")) << r.dump();
  d.shell.answerFile(std::string());
  EXPECT_TRUE(d.call("ImportKeloExportFile").is_null());
}

TEST(KeloExportImport, ARowWhoseImageFailsTwiceIsCountedWithoutItsFilesAndTheRestGoOn) {
  ImageHost images;
  images.serve("/ok.jpg");
  images.peer.on("GET", "/gone.jpg", kelo::testing::FakePeer::text(404, "text/plain", "no"));
  ImportDesk d;
  std::string text;
  // Seven failing rows are more than the five messages the answer carries, so the cut in the error
  // text is exercised as well. In each row a good image comes first, then the one that answers
  // 404, then one that must not be requested.
  for (int i = 0; i < 7; ++i)
    text += "{\"goods_id\":\"f" + std::to_string(i) + "\",\"name\":\"壞" + std::to_string(i) + "\",\"images\":[\"" +
            images.url("/ok.jpg") + "\",\"" + images.url("/gone.jpg") + "\",\"" + images.url("/never.jpg") + "\"]}\n";
  text += "{\"goods_id\":\"good\",\"name\":\"好\",\"images\":[\"" + images.url("/ok.jpg") + "\"]}\n";
  d.shell.answerFile(writeText(d.dir.file("e.txt"), text));

  json::Value r = d.call("ImportKeloExportFile");
  EXPECT_EQ(r["imported"], 1) << r.dump();
  // The failed count covers the seven rows even though the joined text below stops after 壞4, the
  // fifth of them.
  EXPECT_EQ(r["failed"], 7);
  EXPECT_EQ(r["total"], 8);
  EXPECT_EQ(r["errors"],
            "商品 壞0 的图片未保存，请重试；商品 壞1 的图片未保存，请重试；商品 壞2 的图片未保存，请重试；"
            "商品 壞3 的图片未保存，请重试；商品 壞4 的图片未保存，请重试");
  EXPECT_EQ(images.hits("/gone.jpg"), 14u);  // twice per row
  EXPECT_EQ(images.hits("/never.jpg"), 0u);  // nothing after the failure
  // Only the good row's image is left in the folder.
  size_t files = 0;
  // In each failing row ok.jpg comes before gone.jpg, so what was saved for the row has to be
  // removed once it fails. A leftover would raise this count above the good row's single file.
  for (const auto& e : fs::directory_iterator(d.genDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(d.products().size(), 1u);
}

TEST(KeloExportImport, AReadFailureInTheSecondPassNamesWhatWasDone) {
  ImportDesk d;
  // Two valid lines, so the first pass accepts the file. The first row needs an image, which makes
  // the second pass call the fetch below while the second row is still to be submitted.
  const std::string file = writeText(d.dir.file("grow.txt"),
                                     "{\"goods_id\":\"1\",\"images\":[\"https://x.test/a\"]}\n"
                                     "{\"goods_id\":\"2\"}\n");
  d.shell.answerFile(file);
  bool appended = false;
  ImageFetch fetch = [&](const std::string&, const std::string& folder,
                         const std::string& name) -> Result<std::string> {
    // The file grows between the passes: a bad line the first pass never saw.
    if (!appended) std::ofstream(file, std::ios::app) << "[\"not an object\"]\n";
    // The flag limits the append to one bad line however often the fetch is called, which keeps
    // that line at number 3.
    appended = true;
    // Writes a real file and returns its "/generated/" path, as a download would, so the row goes
    // on to be submitted normally.
    return writeGeneratedFile(folder, name, jpegOfSize(8), "/generated/");
  };
  Result<json::Value> r = importKeloExportFile(d.app, fetch);
  ASSERT_FALSE(r.ok());
  // Rows submitted before the break are not undone. The message therefore gives the counts so far,
  // two new and none updated, ahead of the cause.
  EXPECT_EQ(r.status().message(), "读取中断（已新增 2、更新 0）：第 3 行必须是有效的商品 JSON 对象");
}

// A row whose submitted body, after the normaliser, is exactly bytes long.
std::string rowSubmittedAs(const std::string& id, size_t bytes) {
  // Measures first and pads afterwards: the row is normalised with an empty description, and the
  // missing bytes are then filled with 'x', which JSON doesn't escape, so each adds exactly one
  // byte. The size is taken after normalising because the added source object is part of what is
  // sent. The requested size must be at least that of the unpadded row, or the unsigned
  // subtraction wraps.
  json::Value row{{"goods_id", id}, {"name", "大" + id}, {"description", ""}};
  json::Value sent = row;
  normalizeKeloItem(sent);
  row["description"] = std::string(bytes - json::marshalOrEmpty(sent).size(), 'x');
  return row.dump();
}

TEST(KeloExportImport, ARowLongerThanTheBackendReadsFailsWithItsSizeAndTheRestGoOn) {
  ImportDesk d;
  // The cap is inclusive: a body of exactly kCollectionSubmitCap bytes is stored and one byte more
  // fails. The small row comes after the oversized one to show that the import continues.
  d.shell.answerFile(writeText(d.dir.file("big.txt"), rowSubmittedAs("at-cap", kCollectionSubmitCap) + "\n" +
                                                          rowSubmittedAs("over", kCollectionSubmitCap + 1) +
                                                          "\n{\"goods_id\":\"small\",\"name\":\"小\"}\n"));
  json::Value r = d.call("ImportKeloExportFile");
  EXPECT_EQ(r, json::Value({{"imported", 2},
                            {"updated", 0},
                            {"failed", 1},
                            {"total", 3},
                            {"errors", "商品 大over 的数据超过 8 MB，无法提交"}}))
      << r.dump().substr(0, 400);
  // Sorted before comparing, so the order of the backend's list doesn't matter.
  std::vector<std::string> stored;
  for (const json::Value& p : d.products()) stored.push_back(p["source"]["itemId"].get<std::string>());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"at-cap", "small"}));
}

TEST(KeloRowScan, LinesUpToTheLimitAreReadAndLongerOnesFail) {
  // The object {"a":1} is 7 bytes long, and trailing spaces bring the line to exactly the limit
  // while leaving it valid JSON. The line ending isn't counted: the first case adds "\r\n" to this
  // line and still passes, while one more space is refused.
  const std::string exact = "{\"a\":1}" + std::string(kMaxRowBytes - 7, ' ');
  ASSERT_EQ(exact.size(), kMaxRowBytes);
  struct Case {
    const char* name;
    std::string text;
    int64_t rows;
    std::string error;
  } cases[] = {
      {"exactly the limit, \\r\\n end", "{\"a\":1}\r\n" + exact + "\r\n{\"b\":2}", 3, ""},
      {"one byte more", "{\"a\":1}\n" + exact + " \n", 0, "读取第 2 行失败：行超过 16 MiB"},
      {"one byte more, no end", exact + " ", 0, "读取第 1 行失败：行超过 16 MiB"},
      {"blank lines and a mark", "\xEF\xBB\xBF{\"a\":1}\n\n\t\n{\"b\":2}\n\n", 2, ""},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{7}, size_t{1} << 20}) {
      // Reading a line of the full length 7 bytes at a time would take over two million calls, so
      // the small step is kept for the short texts, where it splits lines between reads.
      if (step == 7 && c.text.size() > 1000) continue;
      std::vector<std::string> seen;
      // The returned count and the number of callbacks are both compared with the expected rows,
      // so a blank line that was counted or handed on would show.
      Result<int64_t> r = scanKeloRows(readerOf(c.text, step), [&](json::Value& row) { seen.push_back(row.dump()); });
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
        EXPECT_EQ(*r, c.rows) << c.name;
        EXPECT_EQ(seen.size(), static_cast<size_t>(c.rows)) << c.name;
      } else {
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.status().message(), c.error) << c.name;
      }
    }
  }
  ReadFn broken = [](char*, size_t) -> Result<size_t> { return IOError("disk gone"); };
  Result<int64_t> r = scanKeloRows(broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "读取第 1 行失败：disk gone");
}

TEST(KeloRowNormaliser, FillsSourceAndBrandAsTheBackendNeedsThem) {
  // Rules the cases pin down: a source that isn't an object is replaced, a numeric item id becomes
  // a string, and a blank item id is filled from goods_id. A missing or blank platform becomes
  // "pdd", while "shopee" stays. The brand is copied from brand_name just when the brand key is
  // absent; an empty string or null counts as present and is kept.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"goods_id":123})", R"({"goods_id":123,"source":{"itemId":"123","platform":"pdd"}})"},
      {R"({"goods_id":"9","source":"x"})", R"({"goods_id":"9","source":{"itemId":"9","platform":"pdd"}})"},
      {R"({"source":{"itemId":456}})", R"({"source":{"itemId":"456","platform":"pdd"}})"},
      {R"({"goods_id":"1","source":{"itemId":" ","platform":"shopee"}})",
       R"({"goods_id":"1","source":{"itemId":"1","platform":"shopee"}})"},
      {R"({"source":{"itemId":"k","platform":" "},"brand":"","brand_name":"B"})",
       R"({"source":{"itemId":"k","platform":"pdd"},"brand":"","brand_name":"B"})"},
      {R"({"source":{"itemId":"k"},"brand_name":"B"})",
       R"({"source":{"itemId":"k","platform":"pdd"},"brand":"B","brand_name":"B"})"},
      {R"({"source":{"itemId":"k"},"brand":null,"brand_name":"B"})",
       R"({"source":{"itemId":"k","platform":"pdd"},"brand":null,"brand_name":"B"})"},
  };
  for (const Case& c : cases) {
    json::Value item = json::Value::parse(c.in);
    // Works in place, so the item itself is compared afterwards, including the original fields
    // that must survive, such as goods_id and brand_name.
    normalizeKeloItem(item);
    EXPECT_EQ(item, json::Value::parse(c.want)) << c.in;
  }
}

TEST(ImageDownload, SendsTheBrowserHeadersAndRefusesWhatIsNoImage) {
  ImageHost images;
  // The two sizes sit on either side of the cap: exactly kImageDownloadCap bytes are accepted and
  // one more is refused. The page below claims image/jpeg but holds HTML, so the content type
  // alone must not be enough.
  images.serve("/exact.jpg", kImageDownloadCap);
  images.serve("/over.jpg", kImageDownloadCap + 1);
  images.peer.on("GET", "/page", kelo::testing::FakePeer::text(200, "image/jpeg", "<!doctype html><p>error</p>"));
  images.peer.on("GET", "/missing", kelo::testing::FakePeer::text(404, "text/plain", "no"));
  testing::TempDir dir;
  const std::string folder = dir.file("gen");

  Result<std::string> ok = downloadImage(images.url("/exact.jpg"), folder, "x.jpg");
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(*ok, "/generated/x.jpg");
  EXPECT_EQ(fileText(joinPath(folder, "x.jpg")).size(), kImageDownloadCap);
  // Both the folder, which the test didn't create, and the saved file must be closed to group and
  // others: 0700 and 0600.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(joinPath(folder, "x.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto sent = images.peer.requests().back();
  EXPECT_EQ(sent.headers.get("User-Agent"), kImageUserAgent);
  EXPECT_EQ(sent.headers.get("Referer"), "https://mobile.yangkeduo.com/");

  // The cases fail at different stages: size, content, HTTP status and the address itself. An
  // unparsable address and a scheme other than HTTP share one message.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {images.url("/over.jpg"), "图片超过 10 MB"},
      {images.url("/page"), "图片响应格式无效"},
      {images.url("/missing"), "下载图片 HTTP 404"},
      {"not a url", "图片地址无效"},
      {"ftp://" + std::string(testing::kImageHost) + "/a.jpg", "图片地址无效"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = downloadImage(c.url, folder, "y.jpg");
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.status().message(), c.error) << c.url;
  }
  // All the failing downloads aimed at the same name, so one check shows that none of them left a
  // partial file.
  EXPECT_FALSE(fs::exists(joinPath(folder, "y.jpg")));
  // Addresses from files never reach the machine's own services.
  Result<std::string> local = downloadImage(images.peer.url() + "/exact.jpg", folder, "z.jpg");
  EXPECT_FALSE(local.ok());
  // The peer does serve this path, so the refusal can't come from a failed connection. The
  // permission code shows that the address itself was rejected.
  EXPECT_EQ(local.status().code(), Code::kPermission) << local.status().message();
}

TEST(ProductsFileImport, DataUrlImagesAreSavedAndEachItemSubmitted) {
  ImportDesk d;
  // The eight bytes of the PNG signature followed by filler. It is enough to compare the saved
  // file byte for byte; nothing here decodes a picture.
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string(20, 'p');
  const std::string jpg = jpegOfSize(30);
  json::Value items = json::Value::array();
  // Data URLs are placed in the three spots the import has to visit: the product's images, the
  // images of a variation and the image of a model. Beside them are one that isn't valid base64
  // and one plain path, which must come through unchanged.
  items.push_back(
      {{"source", {{"platform", "pdd"}, {"itemId", "p1"}}},
       {"name", "甲"},
       {"images", {"data:image/png;base64," + encodeBase64(png), "data:image/jpeg;base64,%%%", "/keep.png"}},
       {"variations", {{{"name", "色"}, {"images", {"data:image/webp;base64," + encodeBase64("RIFF")}}}}},
       {"models", {{{"name", "m"}, {"image", "data:;base64," + encodeBase64(jpg)}}}}});
  items.push_back({{"source", {{"platform", "pdd"}, {"itemId", "p2"}}}, {"name", "乙"}});
  d.shell.answerFile(writeText(d.dir.file("phone.json"), json::Value{{"items", items}}.dump()));

  json::Value r = d.call("ImportProductsFile");
  EXPECT_EQ(r, json::Value::parse(R"({"imported":2,"updated":0,"failed":0,"total":2})")) << r.dump();
  EXPECT_EQ(d.shell.dialogs().back().title, "选择手机端导出的采集文件");
  EXPECT_EQ(d.shell.dialogs().back().filters[0].name, "JSON 文件 (*.json)");
  EXPECT_EQ(d.shell.dialogs().back().filters[0].pattern, "*.json");

  json::Value list = d.products();
  ASSERT_EQ(list.size(), 2u);
  // The backend's order isn't assumed; p1 is picked by its item id from whichever of the two
  // places it holds.
  json::Value p = d.product(list[0]["source"]["itemId"] == "p1" ? list[0]["id"] : list[1]["id"]);
  ASSERT_EQ(p["images"].size(), 3u) << p.dump();
  EXPECT_TRUE(p["images"][0].get<std::string>().ends_with(".png"));
  EXPECT_EQ(fileText(savedFile(d.genDir(), p["images"][0])), png);
  EXPECT_EQ(p["images"][1], "data:image/jpeg;base64,%%%");  // does not decode: kept
  EXPECT_EQ(p["images"][2], "/keep.png");
  // The payload is just the four letters RIFF, so the extension follows the media type in the URL.
  // The model's image below names no type and still ends in .jpg.
  EXPECT_TRUE(p["variations"][0]["images"][0].get<std::string>().ends_with(".webp"));
  EXPECT_TRUE(p["models"][0]["image"].get<std::string>().ends_with(".jpg"));
  EXPECT_EQ(fileText(savedFile(d.genDir(), p["models"][0]["image"])), jpg);

  // The same items again, as a bare array: both refreshed.
  d.shell.answerFile(writeText(d.dir.file("phone2.json"), items.dump()));
  // The first file wrapped the items in an object and this one is the array itself. Both forms are
  // accepted, and the repeated item ids turn the two rows into updates.
  EXPECT_EQ(d.call("ImportProductsFile")["updated"], 2);
}

TEST(ProductsFileImport, FilesThatHoldNoItemsAreRefused) {
  ImportDesk d;
  // An empty array at the top is a valid file with nothing in it and has its own message. An empty
  // "items" array, a list under another key and elements that aren't objects are refused as the
  // wrong format.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", "文件里没有可导入的商品"},
      {R"({"items":[]})", "无法解析文件内容（不是有效的采集 JSON 数组）"},
      {R"({"list":[{"a":1}]})", "无法解析文件内容（不是有效的采集 JSON 数组）"},
      {"[1,2]", "无法解析文件内容（不是有效的采集 JSON 数组）"},
      {"not json", "无法解析文件内容（不是有效的采集 JSON 数组）"},
  };
  for (const Case& c : cases) {
    d.shell.answerFile(writeText(d.dir.file("p.json"), c.text));
    EXPECT_EQ(d.call("ImportProductsFile"), json::Value({{"rejected", c.want}})) << c.text;
  }
  d.shell.answerFile(d.dir.file("nothing-here.json"));
  EXPECT_TRUE(d.call("ImportProductsFile")["rejected"].get<std::string>().starts_with("读取文件失败："));
  // Sparse: the size alone refuses it, before anything is read.
  const std::string huge = d.dir.file("huge.json");
  // Growing a one-byte file by resizing makes it one byte over the cap without writing its
  // content.
  fs::resize_file(writeText(huge, "["), kProductsFileCap + 1);
  d.shell.answerFile(huge);
  EXPECT_EQ(d.call("ImportProductsFile"), json::Value({{"rejected", "读取文件失败：文件过大"}}));
  d.shell.answerFile(std::string());
  EXPECT_TRUE(d.call("ImportProductsFile").is_null());
  EXPECT_TRUE(d.products().empty());
}

TEST(ProductsFileImport, NothingIsSentFromAFileThatBreaksAfterItsItems) {
  ImportDesk d;
  // Two complete items with the array still open. Each ending added below spoils the document
  // after both could already have been handed on: text behind the end, a comma with nothing after
  // it, and an element that isn't an object.
  const std::string two = R"([{"source":{"platform":"pdd","itemId":"a"},"name":"甲"},)"
                          R"({"source":{"platform":"pdd","itemId":"b"},"name":"乙"})";
  for (const std::string& text : {two + "]x", two + ",", two + ",3]"}) {
    d.shell.answerFile(writeText(d.dir.file("p.json"), text));
    EXPECT_EQ(d.call("ImportProductsFile"), json::Value({{"rejected", "无法解析文件内容（不是有效的采集 JSON 数组）"}}))
        << text;
  }
  // This holds only if the import reads to the end of the file before it submits the first item.
  EXPECT_TRUE(d.products().empty());
}

TEST(PhoneItemScan, ReadsAsTheWholeDocumentParserWould) {
  const char* kNotAList = "无法解析文件内容（不是有效的采集 JSON 数组）";
  // The accepted cases put brackets and escaped quotes inside strings, ignore an "items" key
  // nested in another object, and keep the array when a later "items" is a number. Numbers are
  // converted here, so 1.5e3 prints as 1500.0. A leading BOM is refused, unlike in the TXT import.
  struct Case {
    std::string text;
    std::string want;  // the items as one array, or the error
  } cases[] = {
      {R"( [ {"a":"]},[\"{"} , {"b":[1,{"c":"}"}]} ] )", R"([{"a":"]},[\"{"},{"b":[1,{"c":"}"}]}])"},
      {R"({"note":{"items":[{"x":1}]},"items":[{"a":1}],"after":[1,"]"]})", R"([{"a":1}])"},
      {R"({"items":[{"a":1}],"items":5})", R"([{"a":1}])"},
      {"\n[{\"a\":1.5e3}]\n", R"([{"a":1500.0}])"},
      {"[]", "文件里没有可导入的商品"},
      {R"({"items":[]})", kNotAList},
      {R"({"items":"[{}]"})", kNotAList},
      {R"({"list":[{"a":1}]})", kNotAList},
      {R"([{"a":1},"x"])", kNotAList},
      {R"([{"a":1}] [])", kNotAList},
      {R"([{"a":1})", kNotAList},
      {R"([{"a":1]})", kNotAList},
      {R"([{"a":tru}])", kNotAList},
      {R"({"items":[{"a":1}],})", kNotAList},
      {R"({"items" [{"a":1}]})", kNotAList},
      {"\xEF\xBB\xBF[{\"a\":1}]", kNotAList},
      {"", kNotAList},
  };
  for (const Case& c : cases) {
    // A step of 1 puts a read boundary at each byte, so strings, escapes and numbers get cut in
    // turn; 3 shifts the cuts, and the large step delivers the text in one piece. The outcome must
    // not depend on it.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      json::Value got = json::Value::array();
      Result<int64_t> n = scanImportItems(readerOf(c.text, step), [&](json::Value& item) { got.push_back(item); });
      if (n.ok()) {
        EXPECT_EQ(got.dump(), json::Value::parse(c.want).dump()) << c.text << " step " << step;
        EXPECT_EQ(*n, static_cast<int64_t>(got.size()));
      } else {
        // Items may have been handed to the callback before the fault was met, so what was
        // collected isn't compared. A caller must not act on items until the scan has returned
        // successfully.
        EXPECT_EQ(n.status().message(), c.want) << c.text << " step " << step;
      }
    }
    Result<std::vector<json::Value>> whole = parseImportItems(c.text);
    // Expected results start with "[" and the error messages don't, so the first character tells
    // whether the text should be accepted.
    EXPECT_EQ(whole.ok(), c.want.starts_with("[")) << c.text;
  }
}

// The whole document parsed at once, as the import once read it.
Result<std::vector<json::Value>> parsedWhole(std::string_view bytes) {
  Result<json::Value> doc = json::parse(bytes);
  const Status notAList = Invalid("无法解析文件内容（不是有效的采集 JSON 数组）");
  if (!doc.ok()) return notAList;
  // The list is a pointer into doc, which outlives its use below. For an object it is set just
  // when "items" is a non-empty array, so {"items":[]} ends as a format error while a bare []
  // reaches the message for an empty file.
  json::Value* list = doc->is_array() ? &*doc : nullptr;
  if (doc->is_object()) {
    auto it = doc->find("items");
    if (it != doc->end() && it->is_array() && !it->empty()) list = &*it;
  }
  if (list == nullptr) return notAList;
  std::vector<json::Value> out;
  for (json::Value& e : *list) {
    if (!e.is_object()) return notAList;
    // Moves the elements out of doc. If a later element isn't an object, those already moved are
    // dropped with the result, since one bad element refuses the whole file.
    out.push_back(std::move(e));
  }
  if (out.empty()) return Invalid("文件里没有可导入的商品");
  return out;
}

TEST(PhoneItemScan, EveryCutAndEveryChangedByteReadsAsTheWholeParse) {
  const std::string docs[] = {
      R"([{"a":"x,]}\"{","b":[1,2.5e1,{"c":null}]},{"d":true,"e":"\u00e9"}])",
      R"( {"meta":{"items":[1]},"items":[{"n":-0.5},{"s":"]"}],"z":[false]} )",
  };
  for (const std::string& doc : docs) {
    std::vector<std::string> variants;
    // The bound is inclusive, so the cuts run from the empty text to the complete document.
    for (size_t cut = 0; cut <= doc.size(); ++cut) variants.push_back(doc.substr(0, cut));
    // Each position is overwritten, never inserted, with nine characters that matter to a JSON
    // scanner: the quote, comma, brackets, braces, space, backslash and a digit. Some variants
    // stay valid and others break, so both outcomes get compared.
    for (size_t at = 0; at < doc.size(); ++at)
      for (char c : {'"', ',', ']', '}', '[', '{', ' ', '\\', '1'}) {
        std::string v = doc;
        v[at] = c;
        variants.push_back(v);
      }
    for (const std::string& v : variants) {
      Result<std::vector<json::Value>> want = parsedWhole(v);
      Result<std::vector<json::Value>> got = parseImportItems(v);
      // The scanner and the whole-document parse must first agree on accepting the text; then
      // either the messages or the items are compared. ASSERT stops here because the lines below
      // read whichever side the result has.
      ASSERT_EQ(got.ok(), want.ok()) << v << "\n" << (got.ok() ? want.status().message() : got.status().message());
      if (!want.ok()) {
        EXPECT_EQ(got.status().message(), want.status().message()) << v;
        continue;
      }
      EXPECT_EQ(json::Value(*got).dump(), json::Value(*want).dump()) << v;
    }
  }
}

TEST(PhoneItemScan, OneItemAtATimeIsHeldAndAnOversizedOneIsRefused) {
  // A file of 8 items of 1 MiB each: when an item is handed on, little more
  // than it has been read.
  const std::string filler(1u << 20, 'x');
  std::string doc = "[";
  // ends[i] is the number of bytes up to and including the closing brace of item i, the least that
  // must have been read before that item can be handed on.
  std::vector<size_t> ends;
  for (int i = 0; i < 8; ++i) {
    doc += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"d":")" + filler + "\"}";
    ends.push_back(doc.size());
  }
  doc += "]";
  size_t served = 0;
  ReadFn inner = readerOf(doc);
  // Counts the bytes delivered so far, so the callback can compare them with the position of its
  // item.
  ReadFn counted = [&](char* buf, size_t n) -> Result<size_t> {
    Result<size_t> got = inner(buf, n);
    if (got.ok()) served += *got;
    return got;
  };
  int seen = 0;
  Result<int64_t> n = scanImportItems(counted, [&](json::Value& item) {
    EXPECT_EQ(item["n"], seen);
    // Allows 64 KiB of reading ahead. The reader would hand out up to 1 MiB per call, so this
    // bounds what the scanner asks for as well as what it holds: for item 0 that is about 1 MiB of
    // a document of 8.
    EXPECT_LE(served, ends[static_cast<size_t>(seen)] + (64u << 10)) << seen;
    ++seen;
  });
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 8);

  // Past the limit an item is refused, served as it comes and never whole.
  const size_t over = kMaxItemBytes + 1;
  size_t at = 0;
  const std::string head = R"([{"a":1},{"d":")";
  // Makes its bytes as they are asked for: the head first, then 'x' inside a string that is never
  // closed. The variable at counts both parts, so after head.size() + over bytes the fill becomes
  // 0 and the reader reports the end, which keeps the test finite even if the limit were not
  // applied.
  ReadFn endless = [&](char* buf, size_t len) -> Result<size_t> {
    size_t k = 0;
    for (; k < len && at < head.size(); ++k) buf[k] = head[at++];
    const size_t fill = std::min(len - k, head.size() + over - at);
    std::memset(buf + k, 'x', fill);
    at += fill;
    return k + fill;
  };
  Result<int64_t> big = scanImportItems(endless);
  // Items are numbered from 1 in the message; {"a":1} was the first. Without the limit the
  // unclosed string would end in a format error instead, so the text tells the two apart.
  EXPECT_EQ(big.status().message(), "读取文件失败：第 2 个商品超过 64 MiB");
}

// A FIFO (or a folder) chosen as the file: refused before it is opened,
// instead of a thread waiting for a writer that never comes.
TEST(ImportFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  ImportDesk d;
  const std::string fifo = d.dir.file("x.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, and none exists here, so
  // the file type has to be checked before the open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = d.dir.file("folder.json");
  fs::create_directory(folder);
  for (const char* method : {"ImportKeloExportFile", "ImportProductsFile"}) {
    for (const std::string& path : {fifo, folder}) {
      d.shell.answerFile(path);
      // The call runs on its own thread so that a hang becomes a test failure after five seconds
      // instead of stopping the whole run.
      std::future<json::Value> answer = std::async(std::launch::async, [&] { return d.call(method); });
      if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // If the reader is stuck in its open, a non-blocking writer connects and closes, which
        // releases it with an end of file. With no reader the open fails and w is negative.
        // Without this, get() below would wait forever.
        ADD_FAILURE() << method << " waits on " << path;
        // Let it go: a writer that closes at once.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      json::Value r = answer.get();
      EXPECT_EQ(r, json::Value({{"rejected", "读取文件失败：" + path + " 不是普通文件"}})) << method;
    }
  }
  EXPECT_TRUE(d.products().empty());
}

TEST(ImageFolderImport, CopiesImageFilesFlatOnceAndSkipsThemAfterwards) {
  // No backend is started for this test: the import copies between local folders, so the address
  // is never meant to answer.
  DeskClient c("http://127.0.0.1:1");
  testing::FakeShell shell;
  c.app.setShell(shell);
  const std::string src = c.dir.file("from");
  fs::create_directories(src + "/deep/er");
  writeText(src + "/a_1.png", "AAAA");
  writeText(src + "/deep/b.JPG", "BBBBBB");
  writeText(src + "/deep/er/c.jpeg", "C");
  writeText(src + "/deep/er/d.webp", "DD");
  writeText(src + "/notes.txt", "not an image");
  // What must be left out: a file with another extension, a folder whose name ends like an image,
  // a link to an image outside the chosen folder, and a link to a folder.
  fs::create_directory(src + "/dir.png");  // a folder named like an image
  const std::string outside = writeText(c.dir.file("outside.png"), "outside");
  fs::create_symlink(outside, src + "/link.png");
  fs::create_directory_symlink(c.dir.file("elsewhere"), src + "/linked");
  shell.answerFolder(src);

  json::Value r = c.call("ImportImages");
  const std::string target = c.app.paths().serverDataDir() + "/generated";
  // The bytes add up the four copied files: 4 + 6 + 1 + 2 = 13. The text file, the folder and the
  // links don't count as skipped.
  EXPECT_EQ(r, json::Value({{"imported", 4}, {"skipped", 0}, {"bytes", 13}, {"dir", target}})) << r.dump();
  EXPECT_EQ(shell.dialogs().back().title, "选择要导入的图片文件夹（内含 {商品ID}_{槽位}.png 等生成图）");
  // The file from deep/ lies directly in the target and keeps the case of its name, so the
  // extension is matched without regard to case.
  EXPECT_EQ(fileText(target + "/b.JPG"), "BBBBBB");
  EXPECT_FALSE(fs::exists(target + "/link.png"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 4u);  // no temporary file left behind
  struct stat st {};
  ASSERT_EQ(::stat((target + "/a_1.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = c.call("ImportImages");
  // Skipped means the name already exists in the target. Nothing is copied the second time, so the
  // byte count is 0.
  EXPECT_EQ(r, json::Value({{"imported", 0}, {"skipped", 4}, {"bytes", 0}, {"dir", target}})) << r.dump();
  shell.answerFolder(std::string());
  EXPECT_TRUE(c.call("ImportImages").is_null());
}

TEST(ImageFolderImport, OpenImportDirMakesTheFolderPrivateAndOpensIt) {
  DeskClient c("http://127.0.0.1:1");
  testing::FakeShell shell;
  c.app.setShell(shell);
  // The test doesn't create the folder beforehand; the call has to make it, with access for the
  // owner alone, before handing it to the shell.
  EXPECT_TRUE(c.call("OpenImportDir").is_null());
  const std::string target = c.app.paths().serverDataDir() + "/generated";
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Comparing the whole list also shows that the folder was opened exactly once.
  EXPECT_EQ(shell.opened(), std::vector<std::string>{target});
}

}  // namespace
}  // namespace kelo::desk
