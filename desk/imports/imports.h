// Outside material brought into the seller's library: the phone collector's
// JSON file and the collection library's line-per-product export, submitted
// item by item like the extension's collections, and a folder of image files
// copied into the backend's own image folder. Each call runs on the calling
// thread to its end; calls share no state.
#pragma once

#include "common/base/status.h"
#include "common/json/json.h"
#include "desk/imports/import_rows.h"

namespace kelo::desk {

class App;
class BackendClient;

// A phone export larger than this is refused (it is read item by item, twice).
inline constexpr size_t kProductsFileCap = 512u << 20;

// The import result {imported, updated, failed, total[, errors]}, null when
// the dialog was cancelled, or the error.
Result<json::Value> importProductsFile(App& app);
Result<json::Value> importKeloExportFile(App& app, const ImageFetch& fetch);
Result<json::Value> importKeloExportFile(App& app);  // with downloadImage

// {imported, skipped, bytes, dir}, null when cancelled, or the error.
Result<json::Value> importImages(App& app);
// Makes the image import's folder and opens it.
Status openImportDir(App& app);
// server-data/generated, where the image server looks after the image folder.
std::string importImagesDir(const App& app);

// POST /api/v1/collection/submit of the item: true when an earlier copy was
// refreshed; the backend's refusal or the transport's error otherwise. An
// item longer than the backend reads (kCollectionSubmitCap) is not sent:
// "商品 %s 的数据超过 8 MB，无法提交".
Result<bool> submitCollected(BackendClient& backend, const json::Value& item);

}  // namespace kelo::desk
