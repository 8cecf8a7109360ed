// The cloud restore of the Shopee run: one GET, the state taken when newer,
// the memory merged entry by entry.
#include "desk/drivers/shopee_restore.h"

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/scan.h"
#include "common/net/client.h"
#include "desk/drivers/pdd_driver.h"
#include "desk/shell/loose_map.h"

namespace kelo::desk {
namespace {

constexpr auto kRestoreTimeout = std::chrono::seconds(10);

// base + path with "account=<escaped>" as its query; "" when base is no URL.
std::string collectStateUrl(const std::string& base, const std::string& account) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, (base + "/api/v1/collect/state").c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_QUERY, ("account=" + account).c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) !=
          CURLUE_OK)
    return "";
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s = out;
  curl_free(out);
  return s;
}

Status writeStateDocument(const std::string& path, const json::Value& v) {
  Result<std::string> body = json::marshal(v);
  if (!body.ok()) return body.status();
  return replaceFile(path, *body, {.mode = 0600, .temp = TempName::kUnique});
}

// One memory entry, encoded as the file holds it; the tree it came from is
// dropped at once, so a merge holds each memory once as compact bytes.
struct MemoryEntry {
  std::string bytes;
  std::string lastSuccessfulAt;
  bool object = false;
};
using MemoryEntries = std::map<std::string, MemoryEntry>;  // written in this order

Result<MemoryEntry> memoryEntry(const json::Value& v) {
  Result<std::string> bytes = json::marshal(v);
  if (!bytes.ok()) return bytes.status();
  return MemoryEntry{std::move(*bytes), v.is_object() ? mapStr(v, "lastSuccessfulAt") : "", v.is_object()};
}

// The object's entries moved out of the tree one by one; a later duplicate
// key (already folded by the parser) cannot occur here.
Status takeEntries(json::Value& from, MemoryEntries& into) {
  for (auto it = from.begin(); it != from.end(); it = from.erase(it)) {
    Result<MemoryEntry> e = memoryEntry(*it);
    if (!e.ok()) return e.status();
    into.insert_or_assign(it.key(), std::move(*e));
  }
  return Status();
}

// The whole document's one value, with nothing but blanks around it, as
// json::parse takes a document; nothing when the scan cannot vouch for it.
std::optional<std::string_view> scannedDocument(std::string_view doc) {
  json::Scanner s(doc);
  std::string_view whole;
  if (!s.skip(&whole)) return std::nullopt;
  for (char c : doc.substr(whole.data() + whole.size() - doc.data()))
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  return whole;
}

// The object ahead read as entries (a later duplicate key wins, as in the
// parser), each parsed alone at its depth in the document.
bool scanEntries(json::Scanner& s, size_t depth, MemoryEntries& into) {
  return s.object([&](const json::TextSpan& k) {
    std::optional<std::string> key = s.decoded(k);
    std::string_view raw;
    if (!key || !s.skip(&raw)) return false;
    Result<json::Value> v = json::parse(raw, json::ParseMode::kDocument, depth);
    if (!v.ok()) return false;
    Result<MemoryEntry> e = memoryEntry(*v);
    if (!e.ok()) return false;
    into.insert_or_assign(std::move(*key), std::move(*e));
    return true;
  });
}

// The local file: its entries, and its other top-level members as they are.
// A missing or unreadable file, or one that is no object, gives none.
struct LocalMemory {
  json::Value others = json::Value::object();
  MemoryEntries entries;
};

bool scanLocalMemory(std::string_view doc, LocalMemory& out) {
  std::optional<std::string_view> whole = scannedDocument(doc);
  if (!whole) return false;
  if (whole->front() != '{') return true;
  json::Scanner s(*whole);
  return s.object([&](const json::TextSpan& k) {
    std::optional<std::string> key = s.decoded(k);
    if (!key) return false;
    if (*key == "entries") {
      out.entries.clear();
      if (s.peek() == '{') return scanEntries(s, 2, out.entries);
      return s.skip();
    }
    std::string_view raw;
    if (!s.skip(&raw)) return false;
    Result<json::Value> v = json::parse(raw, json::ParseMode::kDocument, 1);
    if (!v.ok()) return false;
    out.others[*key] = std::move(*v);
    return true;
  });
}

Status readLocalMemory(const std::string& path, LocalMemory& out) {
  Result<std::string> text = readFile(path);
  if (!text.ok() || scanLocalMemory(*text, out)) return Status();
  // Text the scan cannot vouch for: the parser decides, as it always did.
  out = LocalMemory();
  Result<json::Value> v = json::parse(*text);
  *text = std::string();
  if (!v.ok() || !v->is_object()) return Status();
  if (auto e = v->find("entries"); e != v->end()) {
    if (e->is_object()) {
      if (Status st = takeEntries(*e, out.entries); !st.ok()) return st;
    }
    v->erase(e);
  }
  out.others = std::move(*v);
  return Status();
}

// Hands the encoder's chunks to the streamed replace; keeps the first failure.
class ChunkAdapter : public json::Sink {
 public:
  explicit ChunkAdapter(const ChunkSink& sink) : sink_(sink) {}
  void write(std::string_view bytes) override {
    if (failed_.ok()) failed_ = sink_(bytes);
  }
  const Status& failed() const { return failed_; }

 private:
  const ChunkSink& sink_;
  Status failed_;
};

// The file as the encoder writes the whole object: members by key bytes,
// "entries" among them.
Status writeLocalMemory(const std::string& path, const LocalMemory& m) {
  return replaceFileStreamed(path,
                             [&](const ChunkSink& sink) -> Status {
                               ChunkAdapter out(sink);
                               Status encoded;
                               {
                                 json::Writer w(out);
                                 bool entriesDone = false;
                                 auto writeEntries = [&] {
                                   w.key("entries");
                                   w.beginObject();
                                   for (const auto& [key, e] : m.entries) {
                                     w.key(key);
                                     w.raw(e.bytes);
                                   }
                                   w.endObject();
                                   entriesDone = true;
                                 };
                                 w.beginObject();
                                 for (const auto& [key, v] : m.others.items()) {
                                   if (!entriesDone && key > "entries") writeEntries();
                                   w.key(key);
                                   json::encode(w, v);
                                 }
                                 if (!entriesDone) writeEntries();
                                 w.endObject();
                                 w.flush();
                                 encoded = w.status();
                               }
                               if (!out.failed().ok()) return out.failed();
                               return encoded;
                             },
                             {.mode = 0600, .temp = TempName::kUnique});
}

// An object entry replaces the local one unless that is an object whose
// lastSuccessfulAt is not smaller; any other entry only fills an absent key.
Status mergeInto(const std::string& path, MemoryEntries& cloud) {
  LocalMemory local;
  if (Status st = readLocalMemory(path, local); !st.ok()) return st;
  for (auto it = cloud.begin(); it != cloud.end(); it = cloud.erase(it)) {
    MemoryEntry& entry = it->second;
    auto mine = local.entries.find(it->first);
    if (!entry.object) {
      if (mine == local.entries.end()) local.entries.emplace(it->first, std::move(entry));
      continue;
    }
    if (mine != local.entries.end() && mine->second.object && mine->second.lastSuccessfulAt >= entry.lastSuccessfulAt)
      continue;
    local.entries.insert_or_assign(it->first, std::move(entry));
  }
  return writeLocalMemory(path, local);
}

// The cloud answer's parts the restore uses: the state as a tree, the
// memory's entries compact.
struct CloudProgress {
  json::Value state;
  bool memoryEmpty = true;
  MemoryEntries entries;
};

// false: the answer is refused (no object, state or memory no object).
// nothing: the scan cannot vouch for the body.
std::optional<bool> scanCloudAnswer(std::string_view body, CloudProgress& out) {
  std::optional<std::string_view> whole = scannedDocument(body);
  if (!whole) return std::nullopt;
  if (whole->front() != '{') return false;
  std::string_view state, memory;
  json::Scanner s(*whole);
  bool walked = s.object([&](const json::TextSpan& k) {
    std::optional<std::string> key = s.decoded(k);
    if (!key) return false;
    if (*key == "state") return s.skip(&state);
    if (*key == "memory") return s.skip(&memory);
    return s.skip();
  });
  if (!walked) return std::nullopt;
  if (state.empty() || state.front() != '{' || memory.empty() || memory.front() != '{') return false;
  Result<json::Value> st = json::parse(state, json::ParseMode::kDocument, 1);
  if (!st.ok()) return std::nullopt;
  out.state = std::move(*st);
  std::string_view entries;
  json::Scanner m(memory);
  walked = m.object([&](const json::TextSpan& k) {
    out.memoryEmpty = false;
    std::optional<std::string> key = m.decoded(k);
    if (!key) return false;
    return *key == "entries" ? m.skip(&entries) : m.skip();
  });
  if (!walked) return std::nullopt;
  if (!entries.empty() && entries.front() == '{') {
    json::Scanner e(entries);
    if (!scanEntries(e, 3, out.entries)) return std::nullopt;
  }
  return true;
}

// The body parsed whole, for what the scan cannot vouch for.
bool parseCloudAnswer(std::string_view body, CloudProgress& out) {
  Result<json::Value> answer = json::parse(body);
  if (!answer.ok() || !answer->is_object()) return false;
  auto state = answer->find("state");
  auto memory = answer->find("memory");
  if (state == answer->end() || !state->is_object() || memory == answer->end() || !memory->is_object()) return false;
  out.state = std::move(*state);
  out.memoryEmpty = memory->empty();
  auto entries = memory->find("entries");
  if (entries != memory->end() && entries->is_object()) return takeEntries(*entries, out.entries).ok();
  return true;
}

}  // namespace

Status mergeShopeeMemory(const std::string& path, json::Value& cloudMemory) {
  MemoryEntries cloud;
  auto entries = cloudMemory.is_object() ? cloudMemory.find("entries") : cloudMemory.end();
  if (entries != cloudMemory.end() && entries->is_object()) {
    if (Status st = takeEntries(*entries, cloud); !st.ok()) return st;
  }
  return mergeInto(path, cloud);
}

void restoreShopeeProgress(const std::string& stateDir, const ShopeeCloudAccess& access) {
  if (access.account.empty() || access.baseUrl.empty()) return;
  net::Request req;
  req.url = collectStateUrl(access.baseUrl, access.account);
  if (req.url.empty()) return;
  req.headers.set("Authorization", "Bearer " + access.token);
  net::ClientOptions o;
  o.timeout = kRestoreTimeout;
  Result<net::Response> r = net::Client(o).send(req, kShopeeCloudCap);
  if (!r.ok() || r->status != 200 || r->truncated) return;
  CloudProgress cloud;
  std::optional<bool> taken = scanCloudAnswer(r->body, cloud);
  if (!taken) {
    cloud = CloudProgress();
    taken = parseCloudAnswer(r->body, cloud);
  }
  r->body = std::string();
  if (!*taken || !makeDirs(stateDir, 0700).ok()) return;

  if (!cloud.state.empty()) {
    const std::string path = joinPath(stateDir, "state.json");
    const std::string mine = mapStr(readStateFile(path), "updatedAt");
    const std::string theirs = mapStr(cloud.state, "updatedAt");
    if (mine.empty() || theirs > mine) {
      if (writeStateDocument(path, cloud.state).ok()) logf("【虾皮】已从云端恢复采集进度（updatedAt={}）", theirs);
    }
  }
  cloud.state = json::Value();
  if (!cloud.memoryEmpty) (void)mergeInto(joinPath(stateDir, "shopee-collected.json"), cloud.entries);
}

}  // namespace kelo::desk
