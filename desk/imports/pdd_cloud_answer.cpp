/*
 * Turns a cloud answer body into its data value or into the lite list's JSON text. For the list, a
 * scan first notes where each name and id lies in the body and writes the output from those spans.
 * Whenever the scan meets something it would have to interpret, it gives nothing, and the tree
 * reading parses the same body again and decides, refusals and error texts included. The spans
 * point into the body, so it must stay alive and unchanged until the output is written.
 */
#include "desk/imports/pdd_cloud_answer.h"

#include <algorithm>
#include <vector>

#include "common/json/scan.h"
#include "desk/shell/loose_map.h"

namespace kelo::desk {

namespace {

// A lite record as the scan found it: spans of the body, empty for "".
struct LiteSpans {
  json::TextSpan name, id;
};

// A member read once: a text's span, any other value passed over (it reads
// as ""). The tree keeps the last of repeated members; the scan leaves them
// to it.
bool liteTextOnce(json::Scanner& s, bool& seen, json::TextSpan& text) {
  if (seen) return false;
  seen = true;
  return s.peek() == '"' ? s.text(text) : s.skip();
}

// False gives up the whole scan, not just this record. An escaped key does so because it could
// spell one of the names compared here.
bool scanLiteRecord(json::Scanner& s, std::vector<LiteSpans>& out) {
  json::TextSpan name, id, itemId;
  bool seenName = false, seenId = false, seenSource = false, seenItemId = false;
  const bool ok = s.object([&](const json::TextSpan& k) {
    if (k.escaped) return false;
    const std::string_view key = s.view(k);
    if (key == "name") return liteTextOnce(s, seenName, name);
    if (key == "id") return liteTextOnce(s, seenId, id);
    if (key != "source") return s.skip();
    // A source that is no object the tree reads in ways of its own.
    if (seenSource || s.peek() != '{') return false;
    seenSource = true;
    return s.object([&](const json::TextSpan& k2) {
      if (k2.escaped) return false;
      return s.view(k2) == "itemId" ? liteTextOnce(s, seenItemId, itemId) : s.skip();
    });
  });
  if (!ok) return false;
  // An id that is absent, empty or not a text has an empty span, so
  // {"id":"","source":{"itemId":"7"}} yields 7. The tree reading falls back in the same cases.
  out.push_back({name, id.end > id.begin ? id : itemId});
  return true;
}

bool writeLiteText(json::Writer& w, const json::Scanner& s, const json::TextSpan& t) {
  if (!t.escaped) {
    w.string(s.view(t));  // the writer mends invalid UTF-8 as the reader does
    return true;
  }
  std::optional<std::string> v = s.decoded(t);
  if (!v) return false;
  w.string(*v);
  return true;
}

}  // namespace

// The refusal's text may be empty, so callers must test the status and not its message.
Status cloudRefusal(const json::Value& answer) {
  Found<int64_t> code = mapInt(answer, "code");
  if (!code.found || code.value == 0) return Status::OK();
  auto e = answer.find("error");
  return Status(Code::kInvalid, e != answer.end() && e->is_string() ? e->get<std::string>() : "");
}

Result<json::Value> cloudAnswerData(std::string_view body, const json::KeepPaths* keep) {
  Result<json::Value> doc = keep ? json::parseSifted(body, *keep, json::ParseMode::kFirstValue)
                                 : json::parse(body, json::ParseMode::kFirstValue);
  // Putting the status into doc lets a body of the wrong kind and a parse failure share the
  // prefixed error below.
  if (doc.ok() && !doc->is_object()) doc = Status(Code::kCorrupt, "not a JSON object");
  if (!doc.ok()) return Status(Code::kCorrupt, "解析云端数据失败：" + doc.status().message());
  if (Status refused = cloudRefusal(*doc); !refused.ok()) return refused;
  auto data = doc->find("data");
  if (data == doc->end()) return json::Value::array();
  return std::move(*data);
}

std::optional<std::string> liteListByScan(std::string_view body) {
  json::Scanner s(body);
  std::vector<LiteSpans> records;
  bool seenCode = false, seenData = false;
  const bool ok = s.object([&](const json::TextSpan& k) {
    if (k.escaped) return false;
    const std::string_view key = s.view(k);
    if (key == "code") {
      // Any other code is the library's refusal, which the tree reads.
      std::string_view raw;
      // The digits are compared as sent, so 0.0 or "0" also goes to the tree.
      if (seenCode || !s.skip(&raw) || raw != "0") return false;
      seenCode = true;
      return true;
    }
    if (key != "data") return s.skip();
    if (seenData || s.peek() != '[') return false;
    seenData = true;
    return s.array([&] { return scanLiteRecord(s, records); });
  });
  if (!ok) return std::nullopt;

  size_t size = 2;
  for (const LiteSpans& r : records) size += 32 + (r.name.end - r.name.begin) + (r.id.end - r.id.begin);
  std::string out;
  out.reserve(size);
  {
    json::Writer w(out);
    w.beginArray();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      w.beginObject();
      w.key("name");
      // A text that cannot be decoded drops the partly written output, and the tree reads the body
      // instead.
      if (!writeLiteText(w, s, it->name)) return std::nullopt;
      w.key("source");
      w.beginObject();
      w.key("itemId");
      if (!writeLiteText(w, s, it->id)) return std::nullopt;
      w.endObject();
      w.endObject();
    }
    w.endArray();
  }
  return out;
}

Result<std::string> liteListByTree(std::string_view body) {
  // Everything outside these paths is left out of the tree, so a member read below must also be
  // listed here.
  static const json::KeepPaths kLiteMembers = {
      {"code"}, {"error"}, {"data", "*", "name"}, {"data", "*", "id"}, {"data", "*", "source", "itemId"}};
  Result<json::Value> data = cloudAnswerData(body, &kLiteMembers);
  if (!data.ok()) return data.status();
  // Rewritten in place: a second tree beside the first would double the peak.
  json::Value out = json::Value::array();
  if (data->is_array()) {
    std::reverse(data->begin(), data->end());
    for (json::Value& rec : *data) {
      std::string name, id;
      if (rec.is_object()) {
        if (auto n = rec.find("name"); n != rec.end() && n->is_string()) name = std::move(n->get_ref<std::string&>());
        if (auto i = rec.find("id"); i != rec.end() && i->is_string() && !i->get_ref<const std::string&>().empty())
          id = std::move(i->get_ref<std::string&>());
        else if (auto src = rec.find("source"); src != rec.end() && src->is_object())
          if (auto si = src->find("itemId"); si != src->end() && si->is_string())
            id = std::move(si->get_ref<std::string&>());
      }
      // A record that is no object still becomes an entry with two empty texts, so the list keeps
      // its length.
      rec = json::Value{{"name", std::move(name)}, {"source", {{"itemId", std::move(id)}}}};
    }
    // Data that is not an array, null included, leaves out as [].
    out = std::move(*data);
  }
  return json::marshal(out);
}

Result<std::string> liteListAnswer(std::string_view body) {
  // Nothing from the scan means undecided, not failed; only the tree reading reports errors.
  if (std::optional<std::string> scanned = liteListByScan(body)) return std::move(*scanned);
  return liteListByTree(body);
}

}  // namespace kelo::desk
