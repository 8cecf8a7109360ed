/*
 * Saves bytes that loadJSON could not decode beside their file, logging either outcome.
 */
#include "common/json/jsonfile.h"

namespace kelo {

bool backupDamaged(const std::string& path, std::string_view bytes, const Status& why) {
  std::string bak = path + ".bak";
  Status st = writeFilePlain(bak, bytes);
  if (!st.ok()) {
    // Names the write error only; loadJSON still returns the decode error.
    logf("【数据损坏】{} 解析失败且备份失败：{}", path, st.message());
    return false;
  }
  logf("【数据损坏】{} 解析失败，已备份到 {}：{}", path, bak, why.message());
  return true;
}

}  // namespace kelo
