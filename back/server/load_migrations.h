// Repairs of products written by older builds, run once on the freshly loaded
// list each time the product store opens (before it is shared, so no lock):
// old shipping channel lists, leftover watermark addresses, the partial
// status and failure tags in names. The store runs each record by record
// and replaces only the records it repairs; the list forms below edit a list
// in place and answer whether they changed any product. None changes
// anything when run on its own output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
#include "back/library/store.h"

namespace kelo {

// The seven channels of the old default list become the current eight.
bool migrateLogisticsTW(std::vector<Product>& products);
// A list that holds "新竹物流" twice and no "蝦皮店到店" (an old faulty copy)
// becomes the current eight.
bool migrateLogisticsFixDuplicate(std::vector<Product>& products);
// Generated cover, suite and size chart entries that are empty or point at a
// watermarked copy are pointed at the plain generated file in folder when it
// exists, else watermarked ones are emptied; watermarked and imagesReplaced
// follow.
bool migrateWatermarkPollution(std::vector<Product>& products, const std::string& folder);
// "optimized"/"partial" recomputed by coverageStatus.
bool migratePartialStatus(std::vector<Product>& products);
// stripFailSuffix on every name.
bool migrateStripFailSuffix(std::vector<Product>& products);

// Lower-case form ends with ".wm.jpg".
bool isWatermarkURL(std::string_view u);
// A watermark URL served from a generated folder.
bool isLocalJPG(std::string_view u);
// Any gallery, size chart, variation or model image is a local watermark image.
bool hasLocalJPG(const Product& p);

// The five as load migrations, in their order (the folder of generated
// images is listed once per opening).
std::vector<LoadMigration> productRepairMigrations();

// The load migrations of this build, in their order: images inlined in the
// records move out first (addressed as generatedURLPrefix + file name), then
// the five repairs.
std::vector<LoadMigration> defaultLoadMigrations(std::string_view generatedURLPrefix = "/api/v1/images/generated/");

}  // namespace kelo
