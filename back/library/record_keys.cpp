#include "back/library/record_keys.h"

#include <array>
#include <optional>
#include <string>

#include "common/base/text.h"
#include "common/json/json.h"
#include "common/json/raw_member.h"

namespace kelo {
namespace {

// The value the decoder takes for one member. Members reach it from a map
// sorted by key in which a repeated key keeps its last value.
struct Pick {
  std::optional<std::string_view> exact, folded;
  std::string foldedKey;
  void offer(std::string_view wanted, const std::string& key, std::string_view value) {
    if (key == wanted) {
      exact = value;
    } else if (iequalsASCII(key, wanted) && (!folded || key <= foldedKey)) {
      folded = value;
      foldedKey = key;
    }
  }
  std::optional<std::string_view> value() const { return exact ? exact : folded; }
};

template <size_t N>
bool pickMembers(std::string_view object, const std::array<std::string_view, N>& names, std::array<Pick, N>& picks) {
  return json::forEachRawMember(object, [&](const std::string& key, std::string_view value) {
    for (size_t i = 0; i < N; ++i) picks[i].offer(names[i], key, value);
  });
}

bool isNull(std::string_view v) { return v == "null"; }

// A text member's value as decoded; false when it is not a text.
bool textValue(std::string_view raw, std::string& out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  bool plain = true;
  for (char c : inner) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '\\' || c == '"') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(inner);
    return true;
  }
  // Escapes, non-ASCII (invalid UTF-8 reads as U+FFFD) or a control byte:
  // the parser's own reading.
  Result<json::Value> v = json::parse(raw);
  if (!v.ok() || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Absent and null leave the decoder's default, "".
bool textMember(const Pick& pick, std::string& out) {
  std::optional<std::string_view> v = pick.value();
  if (!v || isNull(*v)) return true;
  return textValue(*v, out);
}

constexpr std::array<std::string_view, 8> kTop = {"id",        "owner",     "status",    "folderId",
                                                  "createdAt", "updatedAt", "deletedAt", "source"};
constexpr std::array<std::string_view, 2> kSource = {"platform", "itemId"};

}  // namespace

bool scanRecordKeys(std::string_view bytes, RecordKeys& out) {
  out = {};
  std::array<Pick, kTop.size()> top;
  if (!pickMembers(bytes, kTop, top)) return false;
  std::string* texts[] = {&out.id,        &out.owner,     &out.status,   &out.folderId,
                          &out.createdAt, &out.updatedAt, &out.deletedAt};
  for (size_t i = 0; i < std::size(texts); ++i)
    if (!textMember(top[i], *texts[i])) return false;
  std::optional<std::string_view> source = top.back().value();
  if (!source || isNull(*source)) return true;
  if (source->empty() || source->front() != '{') return false;
  std::array<Pick, kSource.size()> inner;
  if (!pickMembers(*source, kSource, inner)) return false;
  return textMember(inner[0], out.platform) && textMember(inner[1], out.itemId);
}

}  // namespace kelo
