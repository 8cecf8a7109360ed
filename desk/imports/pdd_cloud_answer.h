// Reading the cloud PDD library's answers {code, error, data}: the data of a
// pull, and the lite list as the page gets it. The lite list runs to hundreds
// of megabytes, so it is scanned and its answer written from the body's bytes;
// the tree is built only for bodies the scan cannot vouch for, and gives the
// same answer and the same error texts.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo::desk {

// A code other than 0 in the answer object: the library's refusal, whose
// text is the error member unchanged (possibly empty).
Status cloudRefusal(const json::Value& answer);

// The answer's data ([] when missing); a code other than 0 is the refusal
// with the error text; "解析云端数据失败：…" when the body is no JSON object.
// With keep, only those paths are built.
Result<json::Value> cloudAnswerData(std::string_view body, const json::KeepPaths* keep = nullptr);

// The lite list's records as [{name, source: {itemId}}] JSON text, newest
// first (the body lists them oldest first); the id is `id` when it is a
// non-empty text, else source.itemId.
Result<std::string> liteListAnswer(std::string_view body);

// The two readings behind liteListAnswer, apart for tests: the scan, nothing
// when it cannot vouch for the body; the tree.
std::optional<std::string> liteListByScan(std::string_view body);
Result<std::string> liteListByTree(std::string_view body);

}  // namespace kelo::desk
