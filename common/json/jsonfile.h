// Reading the store files. Writing is writeFileAtomic (common/base/file_write.h).
#pragma once

#include <string>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo {

// Copies damaged bytes to path + ".bak" (mode 0600) and logs the 【数据损坏】
// line; returns whether the backup was written.
bool backupDamaged(const std::string& path, std::string_view bytes, const Status& why);

// Fills target from the file. A missing file gives Code::kNotFound (callers
// start empty); a file that does not decode is backed up to ".bak", logged, and
// gives "解析 <path> 失败：<cause>" with the cause's kind kept.
template <class T>
Status loadJSON(const std::string& path, T& target) {
  Result<std::string> bytes = readFile(path);
  if (!bytes.ok()) return bytes.status();
  Status st = json::unmarshal(*bytes, target);
  if (st.ok()) return st;
  backupDamaged(path, *bytes, st);
  return st.wrap("解析 " + path + " 失败：");
}

// Lenient reading of a whole object member by member: a member whose value does
// not fit its field is skipped and the rest still apply. Returns the first
// failure (parse or member), OK when everything fitted.
template <class T>
Status decodeEachMember(std::string_view bytes, T& target) {
  Result<json::Value> v = json::parse(bytes, json::ParseMode::kDocument);
  if (!v.ok()) return v.status();
  if (!v->is_object()) return json::decode(*v, target);
  Status first;
  for (auto it = v->begin(); it != v->end(); ++it) {
    json::Value one = json::Value::object();
    one[it.key()] = it.value();
    Status st = json::decode(one, target);
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

}  // namespace kelo
