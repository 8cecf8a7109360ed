// The relay request form and the seller texts of relay failures.
#include "common/relay/relay_client.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// The value of a plain form field, or "<none>".
std::string formField(const std::string &body, const std::string &name) {
  // Matches only a part whose header ends right after the name, so a part with further header text
  // before the blank line is not found by this marker.
  std::string marker = "name=\"" + name + "\"\r\n\r\n";
  size_t at = body.find(marker);
  if (at == std::string::npos) return "<none>";
  at += marker.size();
  // The value ends at the first CRLF, so one that itself held a CRLF would come back cut.
  return body.substr(at, body.find("\r\n", at) - at);
}

// The wanted columns pin which fields each family gets: the lower-case gemini name sends
// image_size and ratio, while the upper-case one and the rest send size and quality. An empty
// model becomes gpt-image-2, and sizes such as "2k" or "4K" fall back to 1024x1024 there.
TEST(RelayForm, PicksTheFieldsOfTheModelFamily) {
  struct Case {
    std::string model, size, quality, ratio;
    std::string wantModel, wantImageSize, wantRatio, wantSize, wantQuality;
  };
  const Case cases[] = {
      {"gemini-2.5-flash-image", "1024x1024", "", "", "gemini-2.5-flash-image", "1K", "1:1", "<none>", "<none>"},
      {"gemini-2.5-flash-image", "2K", "high", "3:4", "gemini-2.5-flash-image", "2K", "3:4", "<none>", "<none>"},
      {"GEMINI-2.5-FLASH-IMAGE", "", "", "", "GEMINI-2.5-FLASH-IMAGE", "<none>", "<none>", "1024x1024", "auto"},
      {"", "2k", "", "", "gpt-image-2", "<none>", "<none>", "1024x1024", "auto"},
      {" gpt-image-1 ", "1536x1024", " high ", "", "gpt-image-1", "<none>", "<none>", "1536x1024", "high"},
      {"gpt-image-1", "4K", "", "", "gpt-image-1", "<none>", "<none>", "1024x1024", "auto"},
  };
  for (const Case &c : cases) {
    GenSettings g;
    g.model = c.model;
    g.size = c.size;
    g.quality = c.quality;
    g.ratio = c.ratio;
    // The odd spacing of the prompt must survive as typed, although model and quality are trimmed
    // in the same form.
    std::string body = buildRelayForm("B", g, " keep  this ", {});
    SCOPED_TRACE(c.model + " / " + c.size);
    EXPECT_EQ(formField(body, "model"), c.wantModel);
    EXPECT_EQ(formField(body, "prompt"), " keep  this ");
    EXPECT_EQ(formField(body, "image_size"), c.wantImageSize);
    EXPECT_EQ(formField(body, "ratio"), c.wantRatio);
    EXPECT_EQ(formField(body, "size"), c.wantSize);
    EXPECT_EQ(formField(body, "quality"), c.wantQuality);
    EXPECT_EQ(formField(body, "response_format"), "b64_json");
    EXPECT_TRUE(body.ends_with("--B--\r\n"));
  }
}

// The status is weighed before the message: "safety" gives the brand text for 403 but not for 404
// or 504. Within 429 the message chooses between used-up credit and a plain rate limit.
TEST(RelayErrors, MapStatusAndMessageToSellerTexts) {
  const std::string brand =
      "图片内容疑似涉及品牌/IP "
      "侵权，暂无法生成。建议更换商品，或修改商品标题/描述后再试。";
  struct Case {
    int status;
    std::string message, want;
  };
  const Case cases[] = {
      {403, "Request rejected by safety system", brand},
      {400, "内容违反政策", brand},
      {422, "  REFUSED ", brand},
      {400, "bad size", kGenFailedRetry},
      {401, "", "生图服务已关闭，请联系管理员开通。"},
      {429, "Insufficient balance", "生图额度已用完，请联系管理员充值。"},
      {429, "额度耗尽", "生图额度已用完，请联系管理员充值。"},
      {429, "slow down", "生成太频繁了，请稍等一会儿再试。"},
      {502, "", "生图服务暂时出问题了，请稍后再试。"},
      {504, "safety", "生图服务暂时出问题了，请稍后再试。"},
      {404, "safety", kGenFailedRetry},
  };
  for (const Case &c : cases) EXPECT_EQ(friendlyRelayError(c.status, c.message), c.want) << c.status << c.message;
}

}  // namespace
}  // namespace kelo
