// The chat client against a fake OpenAI-compatible service on 127.0.0.1:
// what it sends, how it reads each kind of answer, and the category call's
// one retry.
#include "desk/chat/chat_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/testing/fake_peer.h"
#include "common/testing/reserved_port.h"
#include "desk/app/app.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk::chat_client_test {
namespace {

using kelo::testing::FakePeer;

// The tables below fill this by position, as in {200, body, type, true} for a reply that hangs, so
// a member moved or added in the middle changes what those cases mean.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool hang = false;  // answers only once the test lets go (a time-out)
  // Declared as the Content-Length when not 0; a longer one than the body
  // makes the server close the connection mid-answer.
  size_t declaredLength = 0;
};

// Building the body through the JSON writer escapes the newlines and quotes in content, so a test
// can pass raw text.
std::string answerWith(const std::string& content) {
  return json::Value{{"choices", json::Value::array({{{"message", {{"content", content}}}}})}}.dump();
}

class ChatClientTest : public ::testing::Test {
 protected:
  // app_'s initializer calls dir_.file, so dir_ has to be declared before app_. The fake peer then
  // becomes the default service, so an empty base in the settings also ends up at it, and the
  // retry pause drops to 10 ms to keep the retrying tests quick.
  ChatClientTest() : app_(DataPaths{dir_.file("data")}, "") {
    app_.chatOptions_.defaultBaseUrl = peer_.url();
    app_.chatOptions_.retryPause = std::chrono::milliseconds(10);
    configure("sk-test", peer_.url() + "/v1", "");
  }
  ~ChatClientTest() override {
    {
      // The flag changes under the mutex, so a handler that has just tested it and is about to
      // sleep cannot miss the wake-up. Without this a hanging reply would sit out its full ten
      // seconds.
      std::lock_guard<std::mutex> lock(gateMu_);
      released_ = true;
    }
    gateCv_.notify_all();
  }

  // Passes the three settings on exactly as given, padding included, because some tests check that
  // the client trims them.
  void configure(const std::string& key, const std::string& base, const std::string& model) {
    app_.changeConfig([&](AppConfig& c) {
      c.titleKey = key;
      c.titleBaseUrl = base;
      c.titleModel = model;
    });
  }

  // Call i gets replies[i], the last one for every later call; every path.
  void script(std::vector<Reply> replies) {
    // Each script starts a new count, so its first reply answers the next request. The peer's
    // record of requests is separate, and a test that scripts twice and counts has to call
    // clearRequests itself. The count is atomic because handlers may run off the test's thread.
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    peer_.on("*", "*", [this, calls, replies = std::move(replies)](http::Request&, http::ResponseWriter& w) {
      size_t i = calls->fetch_add(1);
      // With two replies, calls 0, 1 and 2 get replies 0, 1 and 1. The list must hold at least one
      // reply, since size() - 1 wraps on an empty one.
      const Reply& r = replies[std::min(i, replies.size() - 1)];
      if (r.hang) {
        std::unique_lock<std::mutex> lock(gateMu_);
        // The bound must stay well above the client timeouts of the hanging cases (300 ms), or the
        // reply would arrive before the client gives up.
        gateCv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      }
      w.header().set("Content-Type", r.contentType);
      if (r.declaredLength != 0) w.header().set("Content-Length", std::to_string(r.declaredLength));
      w.writeHeader(r.status);
      w.write(r.body);
    });
  }

  // at(i) needs that request to have arrived, so assert the request count before calling this.
  json::Value sentBody(size_t i) const { return json::Value::parse(peer_.requests().at(i).body, nullptr, false); }

  kelo::desk::testing::ScratchDir dir_;
  FakePeer peer_;
  App app_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool released_ = false;  // guarded by gateMu_
};

TEST_F(ChatClientTest, PostsSortedBodyWithBearerKeyToTheBaseWithoutTrailingSlashes) {
  script({{200, answerWith("  好标题 \n")}});
  // Key, base and model each carry something to strip: blanks and a tab, three slashes, blanks.
  // The checks below expect none of it to reach the wire.
  configure("  sk-1 \t", peer_.url() + "/v1///", "  my-model ");

  Result<std::string> got = app_.sendChatCompletion("规则<&>", "商品", false);

  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "好标题");
  ASSERT_EQ(peer_.requestCount(), 1u);
  FakePeer::Received r = peer_.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.rawPath, "/v1/chat/completions");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-1");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"messages\":[{\"content\":\"规则\\u003c\\u0026\\u003e\",\"role\":\"system\"},"
            "{\"content\":\"商品\",\"role\":\"user\"}],\"model\":\"my-model\",\"temperature\":0.7}");
}

TEST_F(ChatClientTest, BlankKeyFailsBeforeAnyRequest) {
  // A good answer is ready, so a request sent in spite of the blank key would succeed and fail the
  // test.
  script({{200, answerWith("x")}});
  for (const char* key : {"", "  \t\n"}) {
    configure(key, peer_.url(), "");
    Result<std::string> got = app_.categoryChatComplete("s", "u");
    ASSERT_FALSE(got.ok());
    // The exact text also shows that the category call did not retry, as a retried failure carries
    // a prefix of its own.
    EXPECT_EQ(got.status().message(), "请先填写标题优化 API Key") << "key " << json::Value(key).dump();
  }
  EXPECT_EQ(peer_.requestCount(), 0u);
}

TEST_F(ChatClientTest, EachKindOfAnswerGivesItsTextOrItsError) {
  // Longer than the 300 bytes an error quotes, so the expected detail is 300 times 'a' and no 'b'
  // may show up.
  const std::string plain1000 = std::string(500, 'a') + std::string(500, 'b');
  // The unavailable column is what decides a retry in the category call. It is true for 503, 504
  // and a 200 without a usable answer, and false where the service gave a definite refusal: an
  // error message at 200, or 400, 401 and 429.
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string want;  // the answer, or the error's message
    bool unavailable;  // the error wraps errAIUnavailable
  } cases[] = {
      {"content trimmed", {200, answerWith(" 答案 ")}, true, "答案", false},
      {"member names in any case", {200, R"({"Choices":[{"MESSAGE":{"Content":"x"}}]})"}, true, "x", false},
      {"empty content falls back to text",
       {200, R"({"choices":[{"message":{"content":""},"text":" w "}]})"},
       true,
       "w",
       false},
      {"only the first choice counts",
       {200, R"({"choices":[{"message":{"content":" "}},{"message":{"content":"second"}}]})"},
       false,
       "AI 服务暂时没有给出可用结果（答案为空）",
       true},
      {"both empty",
       {200, R"({"choices":[{"message":{"content":" "},"text":""}]})"},
       false,
       "AI 服务暂时没有给出可用结果（答案为空）",
       true},
      {"no choices", {200, R"({"choices":[],"id":"x"})"}, false, "AI 服务暂时没有给出可用结果（没有候选答案）", true},
      {"choices missing", {200, "{}"}, false, "AI 服务暂时没有给出可用结果（没有候选答案）", true},
      {"error message at 200",
       {200, R"({"error":{"message":"额度不足"},"choices":[{"message":{"content":"x"}}]})"},
       false,
       "AI 接口报错：额度不足",
       false},
      {"not JSON at 200",
       {200, "<html>oops</html>", "text/html"},
       false,
       "AI 服务暂时没有给出可用结果（响应不完整或格式错误）",
       true},
      {"wrong member type at 200",
       {200, R"({"choices":"x"})"},
       false,
       "AI 服务暂时没有给出可用结果（响应不完整或格式错误）",
       true},
      {"503", {503, "busy", "text/plain"}, false, "AI 服务暂时没有给出可用结果（HTTP 503）", true},
      {"504", {504, R"({"error":{"message":"m"}})"}, false, "AI 服务暂时没有给出可用结果（HTTP 504）", true},
      {"429 with error.message", {429, R"({"error":{"message":"m"}})"}, false, "标题优化 HTTP 429：m", false},
      {"400 plain text: first 300 bytes",
       {400, plain1000, "text/plain"},
       false,
       "标题优化 HTTP 400：" + plain1000.substr(0, 300),
       false},
      {"401 with an empty error.message",
       {401, R"({"error":{"message":""}})"},
       false,
       R"(标题优化 HTTP 401：{"error":{"message":""}})",
       false},
  };
  for (const Case& c : cases) {
    script({c.reply});
    Result<std::string> got = app_.sendChatCompletion("s", "u", false);
    // Has to stop the test on a mismatch, because the next lines read either the answer or the
    // error, and only one of them exists.
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.status().message();
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.status().message(), c.want) << c.name;
      EXPECT_EQ(got.status().is(errAIUnavailable()), c.unavailable) << c.name;
    }
  }
}

TEST_F(ChatClientTest, DetailCutInsideACharacterReachesThePageAsReplacement) {
  // The 300th byte is the first of the three bytes of "中".
  script({{400, std::string(299, 'x') + "中文", "text/plain"}});
  Result<std::string> got = app_.sendChatCompletion("s", "u", false);
  ASSERT_FALSE(got.ok());
  // The cut counts bytes: 299 times 'x' plus E4, the first byte of E4 B8 AD. The status text
  // therefore holds broken UTF-8, and it is marshal that turns the lone byte into U+FFFD (EF BF
  // BD).
  EXPECT_EQ(got.status().message(), "标题优化 HTTP 400：" + std::string(299, 'x') + "\xE4");

  Result<std::string> page = json::marshal(got.status().message());
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_EQ(*page, "\"标题优化 HTTP 400：" + std::string(299, 'x') + "\xEF\xBF\xBD\"");
}

TEST_F(ChatClientTest, AnswerOverEightMebibytesIsReadOnlyToTheCap) {
  // Whole, this answer would be a good one; cut at 8 MiB it no longer parses.
  script({{200, R"({"choices":[{"message":{"content":")" + std::string(9u << 20, 'x') + R"("}}]})"}});
  // The body is a little over 9 MiB, so the cut falls inside the content string and the closing
  // quote and brackets are lost.
  Result<std::string> got = app_.sendChatCompletion("s", "u", false);
  ASSERT_FALSE(got.ok());
  // Same text as for malformed JSON: an answer over the cap has no error of its own.
  EXPECT_EQ(got.status().message(), "AI 服务暂时没有给出可用结果（响应不完整或格式错误）");
  EXPECT_TRUE(got.status().is(errAIUnavailable()));
}

TEST_F(ChatClientTest, AnswerBrokenOffAfterItsHeadIsUnusableAndRetried) {
  Reply cut{200, R"({"choices":[{"message":{"content":"半)"};
  // Far more than the body holds, so the client sees a 200 head and then a connection that ends
  // early.
  cut.declaredLength = 1000;
  script({cut});
  Result<std::string> got = app_.sendChatCompletion("s", "u", false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "AI 服务暂时没有给出可用结果（响应不完整或格式错误）");
  // Although the connection broke, this is not a request failure: once the head has arrived, a
  // broken answer counts as unavailable, which is what lets the category call below retry it.
  EXPECT_TRUE(got.status().is(errAIUnavailable()));

  // Drops the request of the first half, which would otherwise make the count below 3.
  peer_.clearRequests();
  script({cut, {200, answerWith("完整")}});
  got = app_.categoryChatComplete("s", "u");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "完整");
  EXPECT_EQ(peer_.requestCount(), 2u);
}

TEST_F(ChatClientTest, TransportFailureAndTimeOutAreRequestFailures) {
  kelo::testing::ReservedPort closed;  // bound, never listening: refused
  // Only the time-out case meets this reply, as the refused one never reaches the peer.
  script({{200, answerWith("late"), "application/json", true}});
  app_.chatOptions_.timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::string base;
    const char* exactly;  // the whole text when it is ours, not the transport's
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed.port()), nullptr},
      // Read as a time-out by the risk check's retry reasons.
      {"time-out", peer_.url(), "标题优化请求失败：AI 服务响应超时（timeout）"},
  };
  for (const Case& c : cases) {
    configure("k", c.base, "");
    Result<std::string> got = app_.sendChatCompletion("s", "u", false);
    ASSERT_FALSE(got.ok()) << c.name;
    // rfind with position 0 tests only the start of the text, so 0 means it begins with the
    // prefix. The next check wants some detail after it.
    EXPECT_EQ(got.status().message().rfind("标题优化请求失败：", 0), 0u) << c.name << ": " << got.status().message();
    EXPECT_GT(got.status().message().size(), std::string("标题优化请求失败：").size()) << c.name;
    if (c.exactly) {
      EXPECT_EQ(got.status().message(), c.exactly);
    }
    EXPECT_FALSE(got.status().is(errAIUnavailable())) << c.name;
  }
}

TEST_F(ChatClientTest, ThinkingSwitchGoesOnlyToTheDefaultServiceAndItsModels) {
  script({{200, answerWith("ok")}});
  const std::string def = peer_.url();  // the injected default base
  // The same peer under another host name: requests still arrive and are recorded, but the base no
  // longer matches the default as text.
  const std::string other = "http://localhost:" + std::to_string(peer_.port());
  // The switch needs all three: a category call, the default base (bare or with /v1, after
  // trimming) and one of certain models. Most rows break just one of these.
  struct Case {
    const char* name;
    std::string base, model;
    bool category;
    bool wantThinking;
    const char* wantModel;
  } cases[] = {
      {"empty base and model, category call", "", "", true, true, "deepseek-v4-flash"},
      {"empty base and model, title call", "", "", false, false, "deepseek-v4-flash"},
      {"another base, deepseek-v4-pro", other, "deepseek-v4-pro", true, false, "deepseek-v4-pro"},
      {"default base + /v1, deepseek-flash", def + "/v1", "deepseek-flash", true, true, "deepseek-flash"},
      {"default base with slashes, padded model", " " + def + "// ", " deepseek-v4-pro ", true, true,
       "deepseek-v4-pro"},
      {"default base, another model", def, "deepseek-chat", true, false, "deepseek-chat"},
      {"default base + /v2", def + "/v2", "deepseek-flash", true, false, "deepseek-flash"},
  };
  for (const Case& c : cases) {
    peer_.clearRequests();
    configure("k", c.base, c.model);
    Result<std::string> got =
        c.category ? app_.categoryChatComplete("s", "u") : app_.sendChatCompletion("s", "u", false);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    ASSERT_EQ(peer_.requestCount(), 1u) << c.name;
    json::Value body = sentBody(0);
    EXPECT_EQ(body.value("model", ""), c.wantModel) << c.name;
    if (c.wantThinking) {
      EXPECT_EQ(body["thinking"], (json::Value{{"type", "disabled"}})) << c.name;
    } else {
      // The member must be absent altogether, not present with some other value.
      EXPECT_FALSE(body.contains("thinking")) << c.name;
    }
  }
}

TEST_F(ChatClientTest, CategoryCallRetriesOnceAfterUnavailable) {
  script({{502, "bad gateway", "text/plain"}, {200, answerWith("第二次")}});
  app_.chatOptions_.retryPause = std::chrono::milliseconds(350);
  Result<std::string> got = app_.categoryChatComplete("s", "u");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "第二次");
  ASSERT_EQ(peer_.requestCount(), 2u);
  // The retry repeats the first request byte for byte.
  EXPECT_EQ(peer_.requests()[0].body, peer_.requests()[1].body);
}

TEST_F(ChatClientTest, CategoryCallFailingTwiceStillWrapsUnavailable) {
  // The single reply serves both the first call and the retry.
  script({{502, "", "text/plain"}});
  Result<std::string> got = app_.categoryChatComplete("s", "u");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "已自动重试一次：AI 服务暂时没有给出可用结果（HTTP 502）");
  // The added prefix must not hide the cause: is() still finds the wrapped error.
  EXPECT_TRUE(got.status().is(errAIUnavailable()));
  EXPECT_EQ(peer_.requestCount(), 2u);

  // A second failure of another kind is still wrapped, but is no longer unavailable.
  peer_.clearRequests();
  // The first failure allows the retry, and the second alone decides the kind of the final error.
  script({{503, ""}, {429, R"({"error":{"message":"慢点"}})"}});
  got = app_.categoryChatComplete("s", "u");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "已自动重试一次：标题优化 HTTP 429：慢点");
  EXPECT_FALSE(got.status().is(errAIUnavailable()));
  EXPECT_EQ(peer_.requestCount(), 2u);
}

TEST_F(ChatClientTest, CategoryCallDoesNotRetryOtherFailures) {
  struct Case {
    const char* name;
    Reply reply;
    const char* prefix;
  } cases[] = {
      {"time-out", {200, answerWith("late"), "application/json", true}, "标题优化请求失败："},
      {"rate limited", {429, R"({"error":{"message":"m"}})"}, "标题优化 HTTP 429：m"},
      {"refused key", {401, R"({"error":{"message":"bad key"}})"}, "标题优化 HTTP 401：bad key"},
      {"error at 200", {200, R"({"error":{"message":"e"}})"}, "AI 接口报错：e"},
  };
  for (const Case& c : cases) {
    peer_.clearRequests();
    // The second reply is a good one, so a wrongful retry would turn the failure into a success as
    // well as raise the count.
    script({c.reply, {200, answerWith("second")}});
    // Short only where the answer never comes, so a loaded machine cannot
    // turn the other cases into time-outs.
    app_.chatOptions_.timeout = c.reply.hang ? std::chrono::milliseconds(300) : std::chrono::milliseconds(120000);
    Result<std::string> got = app_.categoryChatComplete("s", "u");
    ASSERT_FALSE(got.ok()) << c.name;
    // The text must begin with the failure's own prefix, so the retry prefix cannot stand before
    // it.
    EXPECT_EQ(got.status().message().rfind(c.prefix, 0), 0u) << c.name << ": " << got.status().message();
    EXPECT_EQ(peer_.requestCount(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace kelo::desk::chat_client_test
