// The local image worker against a scripted backend and fake relays on
// loopback: the slot run, the relays in order, the saver, the done report's
// retries and the relay-connection diagnostic.
#include "desk/images/gen_local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "common/base/files.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"
#include "common/testing/reserved_port.h"
#include "common/testing/test_images.h"
#include "desk/tests/client_test_support.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using kelo::testing::dataURLOf;
using kelo::testing::encodeImage;
using kelo::testing::FakePeer;

// Builds the JSON of a relay's image answer: one entry in "data" whose "b64_json" holds the bytes
// in base64. The bytes need not be an image.
std::string b64Answer(const std::string& bytes) {
  return json::Value{{"data", json::Value::array({{{"b64_json", encodeBase64(bytes)}}})}}.dump();
}

// The backend's side of one call, scripted: creation, the task, the claim and
// the done reports (their answers in order; the last repeats).
struct ScriptedBackend {
  // Held inside operator() and count() only. The tests set and read the fields below directly, so
  // they do that between calls to the worker, not during one.
  std::mutex mu;
  std::string createAnswer = R"({"ok":true,"taskId":"t1"})";
  // Sent wrapped as {"task": ...}. Its "id" has to equal the taskId in createAnswer, or the worker
  // answers kTaskNotFound.
  json::Value task;
  // Must hold at least one entry: operator() indexes it with size() - 1, which wraps round when
  // the vector is empty.
  std::vector<ApiStatus> doneAnswers{ApiStatus{}};
  std::vector<std::string> calls;  // "METHOD path"
  std::vector<std::string> doneBodies;
  std::string createBody;

  // Picks the answer by the end of the path. Whatever is not a creation, claim or done call gets
  // the task, so a mistyped path shows up in calls rather than as an error here.
  ApiStatus operator()(const std::string& method, const std::string& path, const std::string* body,
                       std::string& answer) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(method + " " + path);
    if (path.ends_with("/optimize") || path.ends_with("/optimize-suite")) {
      createBody = body ? *body : "";
      answer = createAnswer;
    } else if (path.ends_with("/claim")) {
      answer = R"({"ok":true})";
    } else if (path.ends_with("/done")) {
      doneBodies.push_back(body ? *body : "");
      // Report n gets answer n - 1, held at the last entry. With five answers the fifth report
      // gets index 4; with a single answer every report gets index 0. The index comes from
      // doneBodies, so clearing that vector restarts the script.
      size_t i = std::min(doneBodies.size() - 1, doneAnswers.size() - 1);
      return doneAnswers[i];
    } else {
      answer = json::Value{{"task", task}}.dump();
    }
    return ApiStatus{};
  }
  // Matches by prefix, method included, so a task path also counts longer paths that begin with
  // it. Give the full path up to the part that matters.
  size_t count(std::string_view prefix) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
};

// Runs a real GenLocal with its backend, clock, waits and diagnostics replaced by recorders. Only
// the relays are reached over HTTP. A test adjusts the task and the relay handlers, calls
// generate(), then reads the recorded fields.
class GenLocalTest : public ::testing::Test {
 protected:
  GenLocalTest() {
    EXPECT_TRUE(makeDirs(genDir()).ok());
    EXPECT_TRUE(makeDirs(dir_.file("server-data/generated")).ok());
    EXPECT_TRUE(
        writeFileAtomic(genDir() + "/ab_img-0.png", encodeImage(8, 8, 3, kelo::testing::solid({9, 9, 9, 255}))).ok());
    // The default task: one relay and one slot, whose reference is the file written just above.
    // Tests that need other slots or relays call taskWith again, which replaces the whole task.
    taskWith({relay(a_)}, {{{"slot", "cover"}, {"prompt", "p"}, {"refs", {"/generated/ab_img-0.png"}}}});
  }

  // Evaluated on each call, also through the worker's genDir callback, so a test can set
  // genFolder_ after the constructor has already filled the default folder.
  std::string genDir() { return genFolder_.empty() ? dir_.file("gen") : genFolder_; }
  // The key follows the name: the default "r" gives "sk-r", which a test can look for in the
  // Authorization header.
  static json::Value relay(const FakePeer& p, const std::string& name = "r") {
    return {{"name", name}, {"baseUrl", p.url()}, {"apiKey", "sk-" + name}};
  }
  static json::Value relayAt(const std::string& url) { return {{"name", "x"}, {"baseUrl", url}, {"apiKey", "sk"}}; }
  void taskWith(json::Value relays, json::Value slots) {
    backend_.task = {{"id", "t1"}, {"productId", "ab"}, {"slots", slots}, {"relays", relays}, {"model", ""}};
  }

  // Builds the worker on first use and keeps it for the rest of the test, so state such as the
  // diagnostic window carries over between generate() calls. session_ is copied at that moment and
  // must be set earlier; backend_, genFolder_ and now_ are read through this and may change later.
  GenLocal& worker() {
    if (!worker_) {
      GenLocalDeps d;
      d.backend = [this](const std::string& m, const std::string& p, const std::string* b, std::string& a) {
        return backend_(m, p, b, a);
      };
      d.genDir = [this] { return genDir(); };
      d.serverDataDir = dir_.file("server-data");
      d.proxy = [] { return std::string(); };
      d.session = session_;
      d.reportConn = [this](const std::string& base, const std::string& proxy, const std::string& err) {
        std::lock_guard<std::mutex> lock(mu_);
        diagnostics_.push_back(base + "|" + proxy + "|" + err);
      };
      // Notes the requested wait and returns false at once, so the thirty-second recovery waits
      // cost the test no time.
      d.waitRecover = [this](std::chrono::milliseconds t) {
        std::lock_guard<std::mutex> lock(mu_);
        recoverWaits_.push_back(t);
        return false;
      };
      d.sleep = [this](std::chrono::milliseconds t) {
        std::lock_guard<std::mutex> lock(mu_);
        slept_.push_back(t);
      };
      // Time stands still at the starting value of one hour unless a test moves now_, which makes
      // window limits exact.
      d.clock = [this] { return std::chrono::steady_clock::time_point(now_.load()); };
      // These are real limits, unlike the recorded sleeps: a reference or relay result that stalls
      // ends after five seconds.
      d.refTimeout = d.resultTimeout = std::chrono::seconds(5);
      worker_ = std::make_unique<GenLocal>(std::move(d), pool_);
    }
    return *worker_;
  }
  // These arguments only shape the creation request. The slots that actually run, with their
  // prompts and references, come from backend_.task, so a test with three slots in the task still
  // calls this.
  Result<GenAnswer> generate() { return worker().generate("ab", "p", {"/generated/ab_img-0.png"}, "cover", 4); }

  kelo::testing::LogCapture log_;
  testing::ScratchDir dir_;
  FakePeer a_, b_;
  ScriptedBackend backend_;
  BoundedPool pool_{"test", 8, 1000};
  std::mutex mu_;
  std::vector<std::string> diagnostics_;
  std::vector<std::chrono::milliseconds> slept_, recoverWaits_;
  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
  std::function<AppSession()> session_;
  // Declared after pool_ and backend_, so it is destroyed before them, while what its callbacks
  // use there still exists.
  std::unique_ptr<GenLocal> worker_;
  std::string genFolder_;  // the image folder when not "gen"
};

TEST_F(GenLocalTest, CreatesFetchesClaimsRunsSavesAndReports) {
  // A noise image matters here: the saver stores this PNG as .jpg, while the flat-colour PNGs in
  // the other tests keep .png.
  const std::string png = encodeImage(64, 64, 3, kelo::testing::noise());
  a_.on("POST", "/images/edits", FakePeer::json(200, b64Answer(png)));
  Result<GenAnswer> got = generate();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->status, "done");
  EXPECT_EQ(got->results, (std::map<std::string, std::string>{{"cover", "/generated/ab_cover.jpg"}}));
  EXPECT_TRUE(got->errors.empty());
  EXPECT_EQ(got->error, "");
  EXPECT_EQ(json::Value::parse(backend_.createBody),
            json::Value::parse(
                R"({"prompt":"p","refs":["/generated/ab_img-0.png"],"slot":"cover","concurrency":4,"local":true})"));
  // Compares the whole list, so an extra call, a missing claim or a changed order fails the test.
  EXPECT_EQ(backend_.calls,
            (std::vector<std::string>{"POST /api/v1/products/ab/optimize", "GET /api/v1/worker/task/t1",
                                      "POST /api/v1/worker/task/t1/claim", "POST /api/v1/worker/task/t1/done"}));
  EXPECT_EQ(json::Value::parse(backend_.doneBodies.at(0)),
            json::Value::parse(R"({"results":{"cover":"/generated/ab_cover.jpg"},"errors":{}})"));
  struct stat st;
  ASSERT_EQ(::stat((genDir() + "/ab_cover.jpg").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode; what is left must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The reference went to the relay as a file part.
  ASSERT_EQ(a_.requestCount(), 1u);
  const auto req = a_.requests()[0];
  EXPECT_EQ(req.headers.get("Authorization"), "Bearer sk-r");
  // The relay sees a name made from the reference's position, not the local file name
  // ab_img-0.png.
  EXPECT_NE(req.body.find("filename=\"ref1.png\""), std::string::npos);
}

TEST_F(GenLocalTest, RelaysAreTriedInListOrderEachOnce) {
  const std::string png = encodeImage(16, 16, 3, kelo::testing::solid({1, 2, 3, 255}));
  struct Case {
    const char* name;
    int firstStatus;
    std::string firstBody;
    int secondStatus;
    std::string secondBody;
    std::string result;  // "" when the slot fails
    std::string error;
  };
  // In each row the first relay yields no image, so the second must be asked, even after a 200
  // with empty data. In the second row a 500 would give the "temporary problem" text seen in the
  // suite test; expecting the text for the 401 shows that the last relay's error wins.
  const Case cases[] = {
      {"quota then success", 429, R"({"error":{"message":"quota exhausted"}})", 200, b64Answer(png),
       "/generated/ab_cover.png", ""},
      {"both failing: the second's text", 500, "{}", 401, R"({"error":{"message":"bad key"}})", "",
       "生图服务已关闭，请联系管理员开通。"},
      {"empty data", 200, R"({"data":[]})", 200, R"({"data":[]})", "", kGenNoImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all rows, so without clearing, the counts checked below would be 2
    // in the second row.
    a_.clearRequests();
    b_.clearRequests();
    a_.on("POST", "/images/edits", FakePeer::json(c.firstStatus, c.firstBody));
    b_.on("POST", "/images/edits", FakePeer::json(c.secondStatus, c.secondBody));
    taskWith({relay(a_, "a"), relay(b_, "b")},
             {{{"slot", "cover"}, {"prompt", "p"}, {"refs", {"/generated/ab_img-0.png"}}}});
    Result<GenAnswer> got = generate();
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(a_.requestCount(), 1u);
    EXPECT_EQ(b_.requestCount(), 1u);
    if (!c.result.empty()) {
      EXPECT_EQ(got->results["cover"], c.result);
      EXPECT_EQ(got->status, "done");
    } else {
      EXPECT_EQ(got->errors["cover"], c.error);
      EXPECT_EQ(got->status, "failed");
      EXPECT_EQ(got->error, c.error);
    }
  }
}

TEST_F(GenLocalTest, SlotsThatNeverReachARelay) {
  a_.on("POST", "/images/edits", FakePeer::json(200, b64Answer("x")));
  struct Case {
    const char* name;
    json::Value relays;
    json::Value refs;
    std::string error;
  };
  // A slot needs both a relay and at least one loaded reference. The middle row gives two
  // references, a missing file and a path of "..", and neither may count as loaded.
  const Case cases[] = {
      {"no relays", json::Value::array(), {"/generated/ab_img-0.png"}, kGenNotOpen},
      {"no reference loads",
       json::Value::array({relay(a_)}),
       {"/generated/missing.png", "/generated/.."},
       kGenRefsFailed},
      {"no references", json::Value::array({relay(a_)}), json::Value::array(), kGenRefsFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskWith(c.relays, {{{"slot", "cover"}, {"prompt", "p"}, {"refs", c.refs}}});
    Result<GenAnswer> got = generate();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->errors["cover"], c.error);
    EXPECT_EQ(got->status, "failed");
  }
  // The requests are not cleared between rows, so this one check covers all three.
  EXPECT_EQ(a_.requestCount(), 0u);
}

TEST_F(GenLocalTest, BackendImagesAreReadFromTheSecondFolderAsReferences) {
  // The file is put only in the server data folder and session_ is left unset, so the slot can
  // succeed only by reading this copy from disk.
  ASSERT_TRUE(writeFileAtomic(dir_.file("server-data") + "/generated/ab_sizechart.png",
                              encodeImage(8, 8, 3, kelo::testing::solid({5, 5, 5, 255})))
                  .ok());
  a_.on("POST", "/images/edits",
        FakePeer::json(200, b64Answer(encodeImage(8, 8, 3, kelo::testing::solid({1, 1, 1, 255})))));
  taskWith({relay(a_)},
           {{{"slot", "cover"}, {"prompt", "p"}, {"refs", {"/api/v1/images/generated/ab_sizechart.png"}}}});
  Result<GenAnswer> got = generate();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "done") << got->error;
}

TEST_F(GenLocalTest, ASlotThatThrowsFailsAloneInsteadOfHangingTheCall) {
  a_.on("POST", "/images/edits",
        FakePeer::json(200, b64Answer(encodeImage(8, 8, 3, kelo::testing::solid({1, 1, 1, 255})))));
  // Only the second slot's reference reaches the backend-image lookup, which throws.
  session_ = []() -> AppSession { throw std::runtime_error("lookup failed"); };
  taskWith({relay(a_)}, {{{"slot", "cover"}, {"prompt", "p"}, {"refs", {"/generated/ab_img-0.png"}}},
                         {{"slot", "img-1"}, {"prompt", "p"}, {"refs", {"/api/v1/images/generated/gone.png"}}}});
  Result<GenAnswer> got = generate();
  ASSERT_TRUE(got.ok());
  // The caller gets the general retry text; the exception's own message goes to the log only.
  EXPECT_EQ(got->errors["img-1"], kGenFailedRetry);
  EXPECT_EQ(got->results.count("cover"), 1u);
  EXPECT_TRUE(log_.contains("lookup failed"));
}

TEST_F(GenLocalTest, UnreachableRelaysGiveOneDiagnosticPerWindow) {
  const int closed = kelo::testing::closedLoopbackPort();
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed);
  json::Value slots = json::Value::array();
  // Three slots fail on the same dead address in one run, which would give three diagnostics if
  // they were not limited per window.
  for (const char* s : {"cover", "sizechart", "0"})
    slots.push_back({{"slot", s}, {"prompt", "p"}, {"refs", {"/generated/ab_img-0.png"}}});
  taskWith({relayAt(dead)}, slots);
  Result<GenAnswer> got = generate();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "failed");
  for (const char* s : {"cover", "sizechart", "0"}) EXPECT_EQ(got->errors[s], kGenConnectFailed) << s;
  EXPECT_TRUE(log_.contains("【生图失败】连接中转站 " + dead + " 失败：")) << log_.all();
  EXPECT_EQ(diagnostics_.size(), 1u);
  // The window is 15 seconds and its end is inclusive: at 14 seconds the count stays at 1, and one
  // second later, at exactly 15, a second diagnostic goes out.
  now_ = now_.load() + std::chrono::seconds(14);
  ASSERT_TRUE(generate().ok());
  EXPECT_EQ(diagnostics_.size(), 1u);
  now_ = now_.load() + std::chrono::seconds(1);
  ASSERT_TRUE(generate().ok());
  ASSERT_EQ(diagnostics_.size(), 2u);
  // The recorder joins address, proxy and error with "|". The proxy callback returns an empty
  // string, hence the two bars in a row.
  EXPECT_TRUE(diagnostics_[1].starts_with(dead + "||")) << diagnostics_[1];
}

TEST_F(GenLocalTest, TaskCreationAndLookupFailures) {
  backend_.createAnswer = R"({"ok":true})";
  Result<GenAnswer> noId = generate();
  ASSERT_FALSE(noId.ok());
  EXPECT_EQ(noId.status().message(), kNoTaskId);

  backend_.createAnswer = R"({"ok":true,"taskId":"t1"})";
  backend_.task["id"] = "t2";
  Result<GenAnswer> other = generate();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.status().message(), kTaskNotFound);
  // All three lookups belong to the second call, since the first had no task id to ask for. A task
  // with the wrong id is fetched three times before the worker gives up, and it is not claimed.
  EXPECT_EQ(backend_.count("GET /api/v1/worker/task/t1"), 3u);
  EXPECT_EQ(backend_.count("POST /api/v1/worker/task/t1/claim"), 0u);
}

TEST_F(GenLocalTest, DoneReportRetriesThenFailsKeepingTheImages) {
  a_.on("POST", "/images/edits",
        FakePeer::json(200, b64Answer(encodeImage(8, 8, 3, kelo::testing::solid({1, 1, 1, 255})))));
  // The two failures take different waits: a refusal from the backend goes through sleep, a lost
  // connection through waitRecover.
  ApiStatus refused{503, Status(Code::kInvalid, "积分结算未确认，请重试同一任务")};
  ApiStatus down{0, Status(Code::kNetwork, "无法连接服务器")};

  backend_.doneAnswers = {refused, refused, refused, refused, ApiStatus{}};
  ASSERT_TRUE(generate().ok());
  // After failed report n the worker sleeps 2n seconds: 2, 4, 6 and 8. The fifth report succeeds,
  // so there is no fifth sleep.
  EXPECT_EQ(slept_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4),
                                                            std::chrono::seconds(6), std::chrono::seconds(8)}));
  EXPECT_TRUE(log_.contains("【生图回报】写回失败（第 4 次）：积分结算未确认")) << log_.all();

  slept_.clear();
  // Also restarts the answer script, because operator() picks the answer by the size of this
  // vector.
  backend_.doneBodies.clear();
  backend_.doneAnswers = {down};
  Result<GenAnswer> failed = generate();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "无法连接服务器");
  // Five reports are the limit. Four waits of 30 seconds lie between them, and the fifth failure
  // is returned to the caller with its own text instead of being waited on.
  EXPECT_EQ(backend_.doneBodies.size(), 5u);
  EXPECT_EQ(recoverWaits_, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(30)));
  EXPECT_TRUE(slept_.empty());
  EXPECT_TRUE(log_.contains("【生图回报】后端掉线，等待恢复后重试（第 1 次）"));
  EXPECT_FALSE(log_.contains("后端掉线，等待恢复后重试（第 5 次）"));
  struct stat st;
  EXPECT_EQ(::stat((genDir() + "/ab_cover.png").c_str(), &st), 0);
}

TEST_F(GenLocalTest, AnImageThatCannotBeSavedIsASlotError) {
  a_.on("POST", "/images/edits",
        FakePeer::json(200, b64Answer(encodeImage(8, 8, 3, kelo::testing::solid({1, 1, 1, 255})))));
  // The slot name becomes part of the file name, so "../x" must be refused when saving. The good
  // slot keeps its result, and the error has to reach both the caller and the done report.
  taskWith({relay(a_)}, {{{"slot", "cover"}, {"prompt", "p"}, {"refs", {"/generated/ab_img-0.png"}}},
                         {{"slot", "../x"}, {"prompt", "p"}, {"refs", {"/generated/ab_img-0.png"}}}});
  Result<GenAnswer> got = generate();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->results.count("cover"), 1u);
  EXPECT_EQ(got->errors["../x"], "本地生成图路径非法：ab_../x");
  EXPECT_EQ(json::Value::parse(backend_.doneBodies.back())["errors"]["../x"], "本地生成图路径非法：ab_../x");
}

// The relay's image is paid for: when the image folder cannot be written the
// slot's result is its data URL (the backend moves it into a file), and the
// save error is only logged, once.
TEST_F(GenLocalTest, AnImageTheFolderCannotTakeIsAnsweredAsItsDataURL) {
  const std::string png = encodeImage(8, 8, 3, kelo::testing::solid({1, 1, 1, 255}));
  ASSERT_TRUE(writeFileAtomic(dir_.file("server-data/generated/ab_ref.png"), png).ok());
  // An ordinary file where a parent folder is needed makes creating "not-a-folder/gen" fail,
  // whatever rights the test runs with.
  ASSERT_TRUE(writeFileAtomic(dir_.file("not-a-folder"), "x").ok());
  genFolder_ = dir_.file("not-a-folder/gen");
  a_.on("POST", "/images/edits", FakePeer::json(200, b64Answer(png)));
  // The reference must come from the server data folder, because the image folder set above cannot
  // hold one.
  taskWith({relay(a_)}, {{{"slot", "cover"}, {"prompt", "p"}, {"refs", {"/api/v1/images/generated/ab_ref.png"}}}});
  Result<GenAnswer> got = generate();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->status, "done") << got->error;
  EXPECT_TRUE(got->errors.empty());
  EXPECT_EQ(got->results["cover"], dataURLOf("image/png", png));
  json::Value done = json::Value::parse(backend_.doneBodies.back());
  EXPECT_EQ(done["results"]["cover"], dataURLOf("image/png", png));
  // Accepts a report that leaves "errors" out as well as one that sends it empty.
  EXPECT_FALSE(done.contains("errors") && !done["errors"].empty()) << done.dump();
  EXPECT_EQ(log_.matching("【生图失败】").size(), 1u) << log_.all();
  EXPECT_TRUE(log_.contains("创建目录")) << log_.all();
}

TEST_F(GenLocalTest, SuiteAnswersDoneWithOneFailureAndFailedWithAll) {
  const std::string png = encodeImage(8, 8, 3, kelo::testing::solid({1, 1, 1, 255}));
  a_.on("POST", "/images/edits", [&](http::Request& r, http::ResponseWriter& w) {
    // Searching the whole body is enough here: "prompt-bad" has letters that are not hex digits,
    // so a UUID used as form boundary cannot contain it.
    bool fail = r.body().find("prompt-bad") != std::string::npos;
    FakePeer::json(fail ? 500 : 200, fail ? "{}" : b64Answer(png))(r, w);
  });
  // Builds the task and the request from the same prompts, so slot i means the same in both. Three
  // prompts give slots "0", "1" and "2".
  auto suite = [&](std::vector<std::string> prompts) {
    json::Value slots = json::Value::array();
    std::vector<SuiteSlotRequest> reqs;
    for (size_t i = 0; i < prompts.size(); ++i) {
      slots.push_back({{"slot", std::to_string(i)}, {"prompt", prompts[i]}, {"refs", {"/generated/ab_img-0.png"}}});
      reqs.push_back({prompts[i], {"/generated/ab_img-0.png"}, int64_t(i)});
    }
    taskWith({relay(a_)}, slots);
    return worker().generateSuite("ab", reqs, 3, true);
  };
  Result<GenAnswer> one = suite({"prompt-ok", "prompt-bad", "prompt-ok"});
  ASSERT_TRUE(one.ok());
  // One finished slot is enough for "done"; "failed" needs every slot to fail. The error text is
  // filled in both cases, so it does not by itself mean that the call failed.
  EXPECT_EQ(one->status, "done");
  EXPECT_EQ(one->results.size(), 2u);
  EXPECT_EQ(one->errors, (std::map<std::string, std::string>{{"1", "生图服务暂时出问题了，请稍后再试。"}}));
  EXPECT_EQ(one->error, "生图服务暂时出问题了，请稍后再试。");
  json::Value body = json::Value::parse(backend_.createBody);
  EXPECT_EQ(body["coverOnly"], true);
  EXPECT_EQ(body["local"], true);
  EXPECT_EQ(body["concurrency"], 3);
  // The slot travels as a number in the creation body, although the results and errors are keyed
  // by its text, "1".
  EXPECT_EQ(body["slots"][1]["slot"], 1);

  Result<GenAnswer> all = suite({"prompt-bad", "prompt-bad"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->status, "failed");
  EXPECT_TRUE(all->results.empty());
  EXPECT_EQ(all->error, "生图服务暂时出问题了，请稍后再试。");
  // The backend is told even when no slot produced an image.
  EXPECT_EQ(backend_.calls.back(), "POST /api/v1/worker/task/t1/done");
}

// ---- the saver

TEST(GeneratedSaver, NamesExtensionsAndModes) {
  testing::ScratchDir dir;
  const std::string folder = dir.file("g");
  const std::string noisy = encodeImage(64, 64, 3, kelo::testing::noise());
  const std::string flat = encodeImage(64, 64, 3, kelo::testing::solid({7, 7, 7, 255}));
  const std::string jpeg = encodeImage(16, 16, 3, kelo::testing::solid({7, 7, 7, 255}), true);
  struct Case {
    const char* id;
    const char* slot;
    std::string url;
    std::string want;  // the URL, or the error text
    bool ok;
  };
  // The extension follows the content: a noisy PNG becomes .jpg, a flat one stays .png, a JPEG
  // gets .wm.jpg. The webp row holds just four bytes, so that type must be stored without
  // decoding. The id is checked as well as the slot: "xyz" is refused with an otherwise good slot.
  const Case cases[] = {
      {"ab-12", "cover", dataURLOf("image/png", noisy), "/generated/ab-12_cover.jpg", true},
      {"ab", "sku-3", dataURLOf("image/png", flat), "/generated/ab_sku-3.png", true},
      {"ab", "cover", dataURLOf("image/jpeg", jpeg), "/generated/ab_cover.wm.jpg", true},
      {"ab", "7", dataURLOf("image/webp", "RIFF"), "/generated/ab_7.webp", true},
      {"ab", "a/b", dataURLOf("image/png", flat), "本地生成图路径非法：ab_a/b", false},
      {"ab", "a\\b", dataURLOf("image/png", flat), "本地生成图路径非法：ab_a\\b", false},
      {"ab", "..", dataURLOf("image/png", flat), "本地生成图路径非法：ab_..", false},
      {"xyz", "cover", dataURLOf("image/png", flat), "本地生成图路径非法：xyz_cover", false},
      {"ab", "cover", "http://x/a.png", "图片数据不是 data URL", false},
      {"ab", "cover", "data:image/png;base64", "data URL 格式非法（缺逗号）", false},
      {"ab", "cover", "data:image/png;base64,@@@", "base64 解码失败", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.slot);
    Result<std::string> got = saveGeneratedImageToDirErr(folder, c.id, c.slot, c.url, "/generated/");
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want);
    if (c.ok) {
      struct stat st;
      // "/generated" is 10 characters, so substr(10) keeps the slash: "/generated/ab_7.webp"
      // becomes "/ab_7.webp", ready to append to the folder.
      ASSERT_EQ(::stat((folder + c.want.substr(10)).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_FALSE(saveGeneratedImageToDirErr("", "ab", "cover", dataURLOf("image/png", flat), "/generated/").ok());
}

TEST(GeneratedSaver, WriteFailuresReadAsSellersTexts) {
  struct Case {
    std::string in, want;
  };
  // The second row contains both a disk-full and an access cue, and the disk text must win. The
  // system's own message is kept after the colon, and a message with no known cue passes through
  // unchanged.
  const Case cases[] = {
      {"No space left on device", "磁盘空间不足（请清理电脑磁盘后重试）：No space left on device"},
      {"disk full, access denied", "磁盘空间不足（请清理电脑磁盘后重试）：disk full, access denied"},
      {"Permission denied", "没有写入权限（目录被占用或无权限）：Permission denied"},
      {"拒绝访问", "没有写入权限（目录被占用或无权限）：拒绝访问"},
      {"Input/output error", "Input/output error"},
  };
  for (const Case& c : cases) EXPECT_EQ(friendlyWriteErr(c.in), c.want);
}

}  // namespace
}  // namespace kelo::desk

// ---- through the real backend

namespace kelo::desk {
namespace {

// A member account on a real backend, driven through the desk client, with one product and its
// reference image on disk. Only the relay is fake.
struct RealMember {
  RealMember() : client(backend.url()) {
    json::Value setup = client.call("Setup", json::Value::array({"admin", "secret1", backend.url()}));
    EXPECT_FALSE(setup.contains("rejected")) << setup.dump();
    // These calls need the administrator that Setup created, so they come before the login as m1;
    // everything after that login runs as the member.
    EXPECT_EQ(api("POST", "/api/v1/users", {{"username", "m1"}, {"password", "secret1"}})["status"], 200);
    // Ten points at one point per image: each paid image lowers the balance by exactly 1, which
    // the tests read as 9.
    EXPECT_EQ(api("PUT", "/api/v1/users/m1/points", {{"add", 10}, {"pointsPerImage", 1}})["status"], 200);
    json::Value relays = json::Value::array({{{"name", "r"}, {"baseUrl", relay.url()}, {"apiKey", "sk-m1"}}});
    json::Value ai = api("PUT", "/api/v1/users/m1/ai", {{"relays", relays}});
    EXPECT_EQ(ai["status"], 200) << ai.dump();
    json::Value login = client.call("Login", json::Value::array({"m1", "secret1", backend.url()}));
    EXPECT_FALSE(login.contains("rejected")) << login.dump();
    json::Value r = api("POST", "/api/v1/collection/submit",
                        {{"source", {{"platform", "shopee"}, {"itemId", "1"}, {"link", "https://shopee.tw/p-i.1.1"}}},
                         {"name", "杯子"},
                         {"price", 199},
                         {"currency", "TWD"},
                         {"stock", 3}});
    EXPECT_EQ(r["status"], 200) << r.dump();
    id = r["data"]["id"].get<std::string>();
    // The file name contains the product id, so the product has to be submitted before the image
    // can be written.
    ref = "/generated/" + id + "_img-0.png";
    EXPECT_TRUE(makeDirs(client.app.currentGenDir()).ok());
    EXPECT_TRUE(writeFileAtomic(client.app.currentGenDir() + "/" + id + "_img-0.png",
                                encodeImage(8, 8, 3, kelo::testing::solid({3, 3, 3, 255})))
                    .ok());
  }
  json::Value api(const std::string& method, const std::string& path, json::Value body = nullptr) {
    return client.call("ApiRequest", json::Value::array({method, path, body}));
  }
  int64_t points() { return api("GET", "/api/v1/ai/balance")["data"]["points"].get<int64_t>(); }

  FakePeer relay;
  // Must stay above client, whose constructor takes this backend's address; members are built in
  // the order they are declared.
  testing::RealBackend backend;
  testing::DeskClient client;
  std::string id, ref;
};

TEST(GenLocalRoad, GenerateSetsTheCoverAndChargesOnce) {
  RealMember m;
  m.relay.on("POST", "/images/edits", FakePeer::json(200, b64Answer(encodeImage(64, 64, 3, kelo::testing::noise()))));
  json::Value got =
      m.client.call("Generate", json::Value::array({m.id, "白底主图", json::Value::array({m.ref}), "cover", 4}));
  const std::string cover = "/generated/" + m.id + "_cover.jpg";
  // Compares the entire answer: "errors" must be an empty object, not null or absent.
  EXPECT_EQ(
      got, (json::Value{
               {"status", "done"}, {"results", {{"cover", cover}}}, {"errors", json::Value::object()}, {"error", ""}}));
  json::Value product = m.api("GET", "/api/v1/products/" + m.id);
  EXPECT_EQ(product["data"]["optimized"]["cover"], cover) << product.dump();
  // One image was made, so 10 - 1 = 9. A second charge for the same task would leave 8.
  EXPECT_EQ(m.points(), 9);
  EXPECT_TRUE(readFile(m.client.app.currentGenDir() + "/" + m.id + "_cover.jpg").ok());
}

TEST(GenLocalRoad, SuiteWithAFailedPositionAndWithAllFailed) {
  RealMember m;
  const std::string png = encodeImage(8, 8, 3, kelo::testing::solid({1, 1, 1, 255}));
  m.relay.on("POST", "/images/edits", [&](http::Request& r, http::ResponseWriter& w) {
    // The form's boundary is a random UUID, which can hold "bad" too; match the prompt field itself.
    bool fail = r.body().find("name=\"prompt\"\r\n\r\nbad\r\n") != std::string::npos;
    FakePeer::json(fail ? 429 : 200, fail ? R"({"error":{"message":"slow down"}})" : b64Answer(png))(r, w);
  });
  auto slots = [&](std::vector<std::string> prompts) {
    json::Value out = json::Value::array();
    for (size_t i = 0; i < prompts.size(); ++i)
      out.push_back({{"prompt", prompts[i]}, {"refs", {m.ref}}, {"slot", int(i)}});
    return out;
  };
  json::Value one = m.client.call("GenerateSuite", json::Value::array({m.id, slots({"ok", "bad"}), 2, false}));
  EXPECT_EQ(one["status"], "done") << one.dump();
  EXPECT_EQ(one["results"].size(), 1u);
  EXPECT_EQ(one["errors"], (json::Value{{"1", "生成太频繁了，请稍等一会儿再试。"}}));
  // Two positions were asked for and one failed; only the finished one is charged, 10 - 1 = 9.
  EXPECT_EQ(m.points(), 9);

  json::Value all = m.client.call("GenerateSuite", json::Value::array({m.id, slots({"bad", "bad"}), 2, false}));
  EXPECT_EQ(all["status"], "failed") << all.dump();
  EXPECT_EQ(all["error"], "生成太频繁了，请稍等一会儿再试。");
  // Unchanged from the check above: a suite in which every position fails costs nothing.
  EXPECT_EQ(m.points(), 9);
}

}  // namespace
}  // namespace kelo::desk
