// The credential masks on their own: both forms side by side, so a header
// name kept by one and dropped by the other is caught.
#include <gtest/gtest.h>

#include "common/base/secret_masks.h"

namespace kelo {
namespace {

TEST(SecretMasks, HeaderNamesKeptOrDroppedAndPairsMasked) {
  struct Case {
    const char* name;
    std::string in;
    const char* masked;
    const char* wholeHeaders;
  };
  const Case cases[] = {
      {"nothing secret", "HTTP 403 类目不存在", "HTTP 403 类目不存在", "HTTP 403 类目不存在"},
      {"cookie line", "Cookie: SPC_EC=abc; lang=zh\nnext", "Cookie: [已隐藏]\nnext", "[已隐藏]\nnext"},
      {"authorization in any case", "x\nAUTHORIZATION : Bearer e.y.j\ny", "x\nAUTHORIZATION: [已隐藏]\ny",
       "x\n[已隐藏]\ny"},
      {"pairs alike in both", "token=abc&page=2 password: 'p w'", "token=[已隐藏]&page=2 password: [已隐藏]",
       "token=[已隐藏]&page=2 password: [已隐藏]"},
      {"white space untouched", "  api_key = k1  ", "  api_key = [已隐藏]  ", "  api_key = [已隐藏]  "},
      {"invalid byte inside a secret",
       "token=a\xff"
       "b rest",
       "token=[已隐藏] rest", "token=[已隐藏] rest"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskSecrets(c.in), c.masked) << c.name;
    EXPECT_EQ(maskSecretsWholeHeaders(c.in), c.wholeHeaders) << c.name;
  }
}

TEST(SecretMasks, UrlCredentialsMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"本机梯子=http://bob:s3cret@127.0.0.1:7890", "本机梯子=http://***@127.0.0.1:7890"},
      {"socks5://only-user@10.0.0.2:1080/x", "socks5://***@10.0.0.2:1080/x"},
      {"http://u:p@ss@h:1 and http://v:q@h:2", "http://***@h:1 and http://***@h:2"},  // a bare "@" in a password
      {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"http://h/mail?to=a@b mail a@b", "http://h/mail?to=a@b mail a@b"},  // "@" past the authority
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUrlCredentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelo
