// The cloud restore of the Shopee run: one GET, the state taken when newer,
// the memory merged entry by entry.
#include "desk/shopee_restore.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/net/client.h"
#include "desk/loose_map.h"
#include "desk/pdd_driver.h"

namespace kelo::desk {
namespace {

constexpr auto kRestoreTimeout = std::chrono::seconds(10);

// base + path with "account=<escaped>" as its query; "" when base is no URL.
std::string collectStateUrl(const std::string& base, const std::string& account) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // With these two flags curl escapes the value but leaves the first "=" alone: the account "a&b"
  // gives "account=a%26b" and cannot add a parameter of its own.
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

// The text is made in full before the file is touched, so a value that cannot be marshalled leaves
// the old file in place.
Status writeStateDocument(const std::string& path, const json::Value& v) {
  Result<std::string> body = json::marshal(v);
  if (!body.ok()) return body.status();
  return replaceFile(path, *body, {.mode = 0600, .temp = TempName::kUnique});
}

}  // namespace

// Starts from the local file and adds or replaces single entries, so local entries the cloud lacks
// survive. A local file that is unreadable or not a JSON object counts as empty. Entries taken
// over are moved out of cloudMemory, which should not be read afterwards.
Status mergeShopeeMemory(const std::string& path, json::Value& cloudMemory) {
  json::Value local = json::Value::object();
  if (Result<std::string> text = readFile(path); text.ok()) {
    Result<json::Value> v = json::parse(*text);
    if (v.ok() && v->is_object()) local = std::move(*v);
  }
  json::Value& entries = local["entries"];
  if (!entries.is_object()) entries = json::Value::object();
  auto cloud = cloudMemory.is_object() ? cloudMemory.find("entries") : cloudMemory.end();
  if (cloud != cloudMemory.end() && cloud->is_object()) {
    for (auto& [key, entry] : cloud->items()) {
      auto mine = entries.find(key);
      // An entry that is no object has no time to compare, so it only fills a gap.
      if (!entry.is_object()) {
        if (mine == entries.end()) entries[key] = std::move(entry);
        continue;
      }
      // Compared as text, which orders times correctly only if both sides write one sortable form
      // ("9" sorts after "10"). A tie keeps the local entry; a local value that is no object gives
      // way to the cloud's.
      if (mine != entries.end() && mine->is_object() &&
          mapStr(*mine, "lastSuccessfulAt") >= mapStr(entry, "lastSuccessfulAt"))
        continue;
      entries[key] = std::move(entry);
    }
  }
  return writeStateDocument(path, local);
}

// Best effort: a failed request, a status other than 200 or an unexpected answer returns silently
// with the local files untouched.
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
  Result<json::Value> answer = json::parse(r->body);
  // Drops the raw text so that it is not held beside the parsed tree during the merge.
  r->body = std::string();
  if (!answer.ok() || !answer->is_object()) return;
  auto state = answer->find("state");
  auto memory = answer->find("memory");
  // Both parts must be objects before either is used, so a half-formed answer changes nothing.
  if (state == answer->end() || !state->is_object() || memory == answer->end() || !memory->is_object()) return;
  if (!makeDirs(stateDir, 0700).ok()) return;

  if (!state->empty()) {
    const std::string path = joinPath(stateDir, "state.json");
    const std::string mine = mapStr(readStateFile(path), "updatedAt");
    const std::string theirs = mapStr(*state, "updatedAt");
    // The state is replaced as a whole, not merged. Without a local updatedAt the cloud's is taken
    // whatever its time; otherwise it must be strictly later, again compared as text.
    if (mine.empty() || theirs > mine) {
      if (writeStateDocument(path, *state).ok()) logf("【虾皮】已从云端恢复采集进度（updatedAt={}）", theirs);
    }
  }
  // Runs whether or not the state was replaced, since entries carry their own times.
  if (!memory->empty()) (void)mergeShopeeMemory(joinPath(stateDir, "shopee-collected.json"), *memory);
}

}  // namespace kelo::desk
