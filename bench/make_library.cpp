// Writes a "products.json" of N realistic products for load runs against the
// real server:
//   kelo-make-library --products N --out DIR [--owner NAME] [--queued K] [--folder NAME [--folder-size M]]
//                     [--platform NAME]
// The first K products (default 0) are ready for upload (queued), in a
// category of the listing catalog, so that a claim takes them. With --folder
// every product is in one top-level folder of that name (id kBenchFolderId),
// written to "folders.json", as the pages that work on one folder need;
// --folder-size M puts only the last M there, the others in no folder.
// --platform sets every product's source platform (default the realistic
// one, "shopee").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "back/library/product_status.h"
#include "back/risk/catalog_findings.h"
#include "back/upload/upload_queue.h"
#include "back/upload/upload_validate.h"
#include "bench/realistic_product.h"
#include "common/base/files.h"
#include "common/catalog/tw_catalog.h"
#include "common/json/json.h"

namespace {

// Fixed, so a driving script can pick the folder without asking for it.
constexpr const char* kBenchFolderId = "f0000000-0000-4000-8000-000000000001";

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = path.find('/', from)) != std::string::npos; from = at + 1)
    parts.push_back(path.substr(from, at - from));
  parts.push_back(path.substr(from));
  return parts;
}

// The first leaf of the compiled-in catalog that the listing check accepts;
// false when there is none.
bool listableCategory(kelo::Attributes& out) {
  for (const auto& [id, path] : kelo::twListingNames()) {
    kelo::Attributes a = out;
    a.categoryId = id;
    a.categoryPath = splitPath(path);
    a.categoryName = a.categoryPath->back();
    if (kelo::listingCategoryIssues(a).empty()) {
      out = a;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 0, queued = 0, folderSize = UINT64_MAX;
  std::string out, owner = "seller", folder, platform;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--products")
      count = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--queued")
      queued = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--out")
      out = argv[i + 1];
    else if (flag == "--owner")
      owner = argv[i + 1];
    else if (flag == "--folder")
      folder = argv[i + 1];
    else if (flag == "--folder-size")
      folderSize = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--platform")
      platform = argv[i + 1];
  }
  if (out.empty()) {
    std::fprintf(stderr,
                 "usage: kelo-make-library --products N --out DIR [--owner NAME] [--queued K] [--folder NAME "
                 "[--folder-size M]] [--platform NAME]\n");
    return 2;
  }
  if (kelo::Status st = kelo::makeDirs(out, 0700); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  kelo::Attributes listable;
  if (queued > 0 && !listableCategory(listable)) {
    std::fprintf(stderr, "no category of the listing catalog passes the listing check\n");
    return 1;
  }
  if (!folder.empty()) {
    kelo::Folder f;
    f.id = kBenchFolderId;
    f.owner = owner;
    f.name = folder;
    f.createdAt = "2026-01-01T00:00:00+08:00";
    kelo::Result<std::string> bytes = kelo::json::marshal(std::vector<kelo::Folder>{f});
    kelo::Status written =
        bytes.ok() ? kelo::writeFileAtomic(kelo::joinPath(out, "folders.json"), *bytes) : bytes.status();
    if (!written.ok()) {
      std::fprintf(stderr, "%s\n", written.message().c_str());
      return 1;
    }
  }
  // Streamed record by record in the store's compact form, so a 2 GB file
  // never sits in memory whole.
  kelo::Status st = kelo::replaceFileStreamed(kelo::joinPath(out, "products.json"), [&](const kelo::ChunkSink& sink) {
    if (count == 0) return sink("[]");
    if (kelo::Status s = sink("["); !s.ok()) return s;
    for (uint64_t n = 0; n < count; ++n) {
      kelo::Product p = kelo::bench::realisticProduct(n, owner);
      if (!folder.empty() && count - n <= folderSize) p.folderId = kBenchFolderId;
      if (!platform.empty()) p.source.platform = platform;
      if (n < queued) {
        p.status = std::string(kelo::kStatusReady);
        p.attributes.categoryId = listable.categoryId;
        p.attributes.categoryName = listable.categoryName;
        p.attributes.categoryPath = listable.categoryPath;
        // A seller's review of the screening's pending findings, as a
        // product carries it before it is queued.
        for (const kelo::UploadIssue& i : kelo::validateProduct(p))
          if (i.pending && !i.reviewKey.empty()) p.riskApproval = i.reviewKey;
        if (kelo::Status block = kelo::uploadBlock(p); !block.ok()) return block;
      }
      kelo::Result<std::string> bytes = kelo::json::marshal(p);
      if (!bytes.ok()) return bytes.status();
      std::string chunk = (n == 0 ? "" : ",") + *bytes;
      if (kelo::Status s = sink(chunk); !s.ok()) return s;
    }
    return sink("]");
  });
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
