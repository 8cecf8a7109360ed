/*
 * Lists, pulls and deletes the products a signed-in user keeps in the cloud library, and reads the
 * pdd item ids the local backend holds. Cloud requests go through sendProxyFirst with the
 * session's bearer token. A pull fetches the full records in chunks, then worker threads save each
 * record's images, reshape it and submit it through submitCollected. Listing and pulling publish
 * their state in two process-wide progress cells that other threads can read meanwhile; calls of
 * the same kind running at once write the same cell.
 */
#include "desk/imports/pdd_cloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include "common/base/text.h"
#include "common/net/client.h"
#include "desk/app/app.h"
#include "desk/backend/serverapi.h"
#include "desk/backend/util.h"
#include "desk/imports/image_download.h"
#include "desk/imports/imports.h"
#include "desk/imports/pdd_cloud_answer.h"
#include "desk/shell/cloud_base.h"
#include "desk/shell/loose_map.h"

namespace kelo::desk {

namespace {

constexpr std::chrono::milliseconds kCloudTimeout{90000};
constexpr const char* kNoUser = "当前没有登录Ventu账号";
constexpr const char* kNoToken = "请重新登录Ventu";

// Status, counts and message change together under the lock, so a reader never sees the counts of
// one step with the text of another.
class ProgressCell {
 public:
  void set(std::string status, int64_t current, int64_t total, std::string message = "") {
    std::lock_guard lock(mu_);
    p_ = PullProgress{std::move(status), current, total, std::move(message)};
  }
  PullProgress get() const {
    std::lock_guard lock(mu_);
    return p_;
  }

 private:
  mutable std::mutex mu_;
  PullProgress p_;
};

ProgressCell& pullCell() {
  static ProgressCell cell;
  return cell;
}
ProgressCell& refreshCell() {
  static ProgressCell cell;
  return cell;
}

struct Caller {
  std::string username, token;
};
Caller caller(const App& app) {
  AppSession s = app.session();
  return {trim(s.username), s.token};
}

// Sends through the fast proxy, once more directly when that fails at the
// transport level: with the body too, which the client's own retry leaves out.
// onData sees the body as it arrives; the answer keeps at most cap bytes.
Result<net::Response> sendProxyFirst(const App& app, const net::Request& req, size_t cap,
                                     const std::function<void(int64_t read, int64_t total)>& onRead = nullptr) {
  net::ClientOptions o = proxyDownloadOptions(app.resolveFastProxy(), kCloudTimeout);
  o.directAfterProxyFailure = false;
  auto attempt = [&](const net::ClientOptions& opts) -> Result<net::Response> {
    std::string body;
    // -1 stands for an unknown length and reaches onRead as it is when Content-Length is missing
    // or not a number.
    int64_t total = -1;
    bool over = false;
    Result<net::Response> r = net::Client(opts).stream(
        req,
        [&](const net::Response& head) {
          if (head.status != 200) return false;
          std::string_view len = head.headers.get("Content-Length");
          int64_t n = 0;
          if (!len.empty() && std::from_chars(len.data(), len.data() + len.size(), n).ec == std::errc()) total = n;
          // Grown by doubling, a large body would briefly be held twice.
          if (total > 0 && static_cast<size_t>(total) <= cap) body.reserve(static_cast<size_t>(total));
          return true;
        },
        [&](std::string_view chunk) {
          // Tested before appending, so the body never passes cap: with cap 10 and 8 bytes held, a
          // chunk of 2 fits and one of 3 ends the stream.
          if (body.size() + chunk.size() > cap) {
            over = true;
            return false;
          }
          body.append(chunk);
          if (onRead) onRead(static_cast<int64_t>(body.size()), total);
          return true;
        });
    // Looked at before r, since the stream was stopped from this side. The kInvalid code also
    // keeps an oversized answer from being requested again directly.
    if (over) return Status(Code::kInvalid, fmt::format("answer over {} bytes", cap));
    if (r.ok()) r->body = std::move(body);
    return r;
  };
  Result<net::Response> r = attempt(o);
  // An HTTP error status is a received answer, so it is not retried; a second attempt needs a
  // transport error and a proxy that was set.
  if (r.ok() || r.status().code() != Code::kNetwork || o.proxy.empty()) return r;
  o.proxy.clear();
  o.direct = true;
  return attempt(o);
}

// GET /pdd/api/pull with the query: the answer's body.
Result<std::string> cloudPullBody(const App& app, const std::string& query,
                                  const std::function<void(int64_t, int64_t)>& onRead = nullptr) {
  // The session is read again for each request, so a chunked pull uses the token current at each
  // chunk.
  std::string token = caller(app).token;
  if (token.empty()) return Status(Code::kPermission, kNoToken);
  net::Request req;
  req.url = app.cloudBaseUrl() + "/pdd/api/pull" + query;
  req.headers.set("Authorization", "Bearer " + token);
  Result<net::Response> r = sendProxyFirst(app, req, kCloudListCap, onRead);
  if (!r.ok()) return Status(Code::kNetwork, "拉取失败：" + r.status().message());
  if (r->status != 200) return Status(Code::kNetwork, fmt::format("拉取失败：HTTP {}", r->status));
  return std::move(r->body);
}

// The answer's data of GET /pdd/api/pull with the query.
Result<json::Value> cloudPullJSON(const App& app, const std::string& query) {
  Result<std::string> body = cloudPullBody(app, query);
  if (!body.ok()) return body.status();
  return cloudAnswerData(*body);
}

std::string ownerQuery(const std::string& user) { return "?owner=" + pathSegment(user); }

// Gives "" for a missing id and also for one stored as a number; the chunked pull drops such
// records.
std::string pddItemID(const json::Value& record) {
  if (!record.is_object()) return "";
  auto src = record.find("source");
  if (src == record.end() || !src->is_object()) return "";
  auto id = src->find("itemId");
  if (id == src->end() || !id->is_string()) return "";
  return trim(id->get_ref<const std::string&>());
}

// The full records of ids, 200 at a time; a slice is asked twice at most.
Result<std::vector<json::Value>> cloudPullItemsChunked(const App& app, const std::string& user,
                                                       const std::vector<std::string>& ids,
                                                       const std::function<void(size_t done, size_t all)>& step) {
  std::vector<json::Value> kept;
  for (size_t from = 0; from < ids.size(); from += kPullChunk) {
    // Slices are half-open: at 200 per slice, 450 ids give 0 to 200, 200 to 400 and 400 to 450.
    const size_t to = std::min(ids.size(), from + kPullChunk);
    std::set<std::string> asked(ids.begin() + static_cast<ptrdiff_t>(from), ids.begin() + static_cast<ptrdiff_t>(to));
    std::string joined;
    for (size_t i = from; i < to; ++i) joined += (i > from ? "," : "") + ids[i];
    const std::string query = ownerQuery(user) + "&itemIds=" + pathSegment(joined);
    Result<json::Value> data = cloudPullJSON(app, query);
    if (!data.ok()) data = cloudPullJSON(app, query);
    // A slice that fails twice ends the whole pull before any record is imported.
    if (!data.ok()) return data.status();
    if (data->is_array())
      for (json::Value& rec : *data)
        if (std::string id = pddItemID(rec); !id.empty() && asked.count(id)) kept.push_back(std::move(rec));
    step(to, ids.size());
  }
  return kept;
}

// Numbers in plain decimal (1e20 → "100000000000000000000").
std::string plainNumber(const json::Value& v) {
  // 400 characters hold any finite double in fixed form: the largest needs 309 digits and the
  // smallest about 326 characters, so the conversion's error code is not looked at.
  char buf[400];
  std::to_chars_result r{};
  // Unsigned is tested first so that a value such as 18446744073709551615 is not squeezed into
  // int64_t.
  if (v.is_number_unsigned())
    r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
  else if (v.is_number_integer())
    r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
  else
    r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Status importOne(App& app, json::Value& record, const std::string& folder, const std::string& folderId,
                 const ImageFetch& fetch) {
  // Images come first: if one cannot be fetched, the record is not submitted. An empty folderId
  // leaves the record's own folderId as it is.
  if (Status st = downloadKeloImages(record, folder, fetch); !st.ok()) return st;
  if (!folderId.empty()) record["folderId"] = folderId;
  prepareMobileListing(record);
  Result<bool> r = submitCollected(*app.backendClient(), record);
  return r.ok() ? Status::OK() : r.status();
}

}  // namespace

PullProgress pullProgress() { return pullCell().get(); }
PullProgress refreshProgress() { return refreshCell().get(); }

// Moves the source's category, brand and attributes into sourceAttributes and blanks them at the
// top level. The copying must come before the blanking, and normalizeKeloItem before both, because
// it may fill the brand that is copied. Anything but an object is left untouched.
void prepareMobileListing(json::Value& record) {
  if (!record.is_object()) return;
  normalizeKeloItem(record);
  json::Value attrs = json::Value::object();
  if (auto it = record.find("sourceAttributes"); it != record.end() && it->is_object()) attrs = *it;
  // A non-null value already in sourceAttributes wins; otherwise the record's is copied, or null
  // when it has none, so all five keys exist afterwards. With brand "A" in the record and null in
  // sourceAttributes, the result is "A".
  for (const char* key : {"categoryId", "categoryName", "categoryPath", "brand", "attrs"}) {
    auto have = attrs.find(key);
    if (have != attrs.end() && !have->is_null()) continue;
    auto it = record.find(key);
    attrs[key] = it != record.end() ? *it : json::Value();
  }
  if (json::Value& id = attrs["categoryId"]; id.is_number()) id = plainNumber(id);
  record["sourceAttributes"] = std::move(attrs);
  record["currency"] = "TWD";
  record["categoryId"] = "";
  record["categoryName"] = "";
  record["categoryPath"] = json::Value::array();
  record["brand"] = "";
  record["attrs"] = json::Value::object();
}

Result<std::string> listPddCloudProducts(App& app) {
  if (app.cloudBaseUrl().empty()) return Invalid(kNoCloudServer);
  const std::string user = caller(app).username;
  if (user.empty()) return Status(Code::kPermission, kNoUser);
  refreshCell().set("running", 0, 0);
  // The counts here are bytes of the answer, not products.
  Result<std::string> body = cloudPullBody(app, ownerQuery(user) + "&lite=1", [](int64_t read, int64_t total) {
    refreshCell().set("running", read, total);
  });
  Result<std::string> answer = body.ok() ? liteListAnswer(*body) : body.status();
  if (!answer.ok()) {
    refreshCell().set("error", 0, 0, answer.status().message());
    return answer.status();
  }
  refreshCell().set("done", 0, 0);
  return answer;
}

Result<json::Value> pullPddProducts(App& app, const std::vector<std::string>& itemIds, const std::string& folderId) {
  return pullPddProducts(app, itemIds, folderId, downloadImage);
}

Result<json::Value> pullPddProducts(App& app, const std::vector<std::string>& itemIds, const std::string& folderId,
                                    const ImageFetch& fetch) {
  if (app.cloudBaseUrl().empty()) return Invalid(kNoCloudServer);
  if (itemIds.empty()) return Invalid("请先勾选要拉取的商品");
  const std::string user = caller(app).username;
  if (user.empty()) return Status(Code::kPermission, kNoUser);
  const int64_t asked = static_cast<int64_t>(itemIds.size());
  // Progress runs twice, over the ids asked and then over the records received: with 10 ids and 8
  // records it reaches 10 of 10, restarts at 0 of 8, and the result's total is 8.
  pullCell().set("running", 0, asked);
  Result<std::vector<json::Value>> records =
      cloudPullItemsChunked(app, user, itemIds, [](size_t done, size_t all) { pullCell().set("running", done, all); });
  if (!records.ok()) {
    pullCell().set("error", 0, asked, records.status().message());
    return records.status();
  }
  const int64_t m = static_cast<int64_t>(records->size());
  pullCell().set("running", 0, m);
  const std::string folder = app.currentGenDir();

  std::mutex mu;
  size_t next = 0;  // guarded by mu
  int64_t pulled = 0, done = 0;
  std::vector<std::string> errors;
  // Each thread claims the next index under the lock and does the slow import outside it. An index
  // is handed out once, so no two threads touch the same record.
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (next >= records->size()) return;
        i = next++;
      }
      json::Value& rec = (*records)[i];
      std::string name;
      if (auto n = rec.find("name"); n != rec.end() && n->is_string()) name = n->get<std::string>();
      Status st = importOne(app, rec, folder, folderId, fetch);
      // Drops the record's content as soon as it is done instead of holding every record until the
      // pull ends.
      rec = json::Value();
      int64_t doneNow;
      {
        std::lock_guard lock(mu);
        if (st.ok())
          ++pulled;
        else
          errors.push_back(st.message());
        doneNow = ++done;
      }
      pullCell().set("running", doneNow, m, name);
    }
  };
  {
    // The jthreads join when this block ends. After it no worker touches the counters and errors,
    // which is why they are read without the lock.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kPullWorkers; ++w) workers.emplace_back(work);
  }
  pullCell().set("done", m, m);
  json::Value out{{"pulled", pulled}, {"total", m}};
  if (!errors.empty()) out["errors"] = joinFirstErrors(errors);
  return out;
}

namespace {
// This type and the two after it mirror the path products[].source in the answer, naming just the
// two fields needed.
struct ListedSource {
  std::string platform, itemId;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("platform", s.platform);
    f("itemId", s.itemId);
  }
};
struct ListedProduct {
  ListedSource source;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("source", s.source);
  }
};
struct ListedPage {
  std::vector<ListedProduct> products;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("products", s.products);
  }
};
}  // namespace

Result<std::vector<std::string>> pulledPddItemIds(App& app) {
  // The page form holds the source as the list form does, at a fraction of
  // its size, and only the sources are built from it: at 50,000 products the
  // plain list decoded whole held several times its hundreds of megabytes.
  static const std::string kPath = "/api/v1/products?view=page";
  static const json::KeepPaths kSources = {{"products", "*", "source", "platform"},
                                           {"products", "*", "source", "itemId"}};
  BackendClient& backend = *app.backendClient();
  std::string answer;
  BackendClient::Exchange ex;
  ApiStatus st = backend.send("GET", kPath, nullptr, answer, ex);
  if (!st.ok()) return st.error;
  ListedPage page;
  if (!answer.empty()) {
    Result<json::Value> doc = json::parseSifted(answer, kSources, json::ParseMode::kFirstValue);
    Status d = doc.ok() ? json::decode(*doc, page) : doc.status();
    if (!d.ok()) return backend.decodeFailed("GET", kPath, ex, answer, d).error;
  }
  answer = std::string();
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const ListedProduct& p : page.products) {
    if (p.source.platform != "pdd") continue;
    std::string id = trim(p.source.itemId);
    // insert reports false for an id seen before, so the first place is kept: "5", " 5", "7" gives
    // "5", "7".
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

Result<json::Value> deletePddCloudProducts(App& app, const std::vector<std::string>& itemIds) {
  if (app.cloudBaseUrl().empty()) return Invalid(kNoCloudServer);
  if (itemIds.empty()) return Invalid("没有要删除的商品");
  Caller who = caller(app);
  if (who.username.empty()) return Status(Code::kPermission, kNoUser);
  if (who.token.empty()) return Status(Code::kPermission, kNoToken);
  net::Request req;
  req.method = "POST";
  req.url = app.cloudBaseUrl() + "/pdd/api/goods/delete" + ownerQuery(who.username);
  req.headers.set("Authorization", "Bearer " + who.token);
  req.headers.set("Content-Type", "application/json");
  req.body = json::marshalOrEmpty(json::Value{{"itemIds", itemIds}});
  Result<net::Response> r = sendProxyFirst(app, req, kCloudDeleteCap);
  // Other failures, such as an answer over kCloudDeleteCap, carry no response and pass on to the
  // parse-error text below.
  if (!r.ok() && r.status().code() == Code::kNetwork)
    return Status(Code::kNetwork, "删除云端商品失败：" + r.status().message());
  if (r.ok() && r->status != 200)
    return Status(Code::kNetwork, fmt::format("采集库删除失败（HTTP {}），请检查登录状态", r->status));
  Result<json::Value> doc =
      r.ok() ? json::parse(r->body, json::ParseMode::kFirstValue) : Result<json::Value>(r.status());
  // A body such as [] parses but has no named fields, so it is made an error before cloudRefusal
  // looks at it.
  if (doc.ok() && !doc->is_object()) doc = Status(Code::kCorrupt, "not a JSON object");
  if (!doc.ok()) return Status(Code::kCorrupt, "解析删除结果失败：" + doc.status().message());
  // A 200 answer can still carry a refusal in its body.
  if (Status refused = cloudRefusal(*doc); !refused.ok()) return refused;
  return json::Value{{"deleted", mapInt(*doc, "deleted").value}};
}

}  // namespace kelo::desk
