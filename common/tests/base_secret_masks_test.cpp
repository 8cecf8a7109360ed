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

}  // namespace
}  // namespace kelo
