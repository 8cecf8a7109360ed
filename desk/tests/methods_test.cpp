// The table of bound methods against what the page may call: each method
// bound once, on its lane, nothing bound that the page does not know, and
// every call in the page's scripts known here.
#include "desk/methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desk/app/app.h"
#include "desk/shell/bridge.h"
#include "desk/shell/embedded_files.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

struct PageMethod {
  const char* name;
  Lane lane;
};

// Every method the page may call, with its lane: long for what waits on a
// person (a dialog), the AI service or a slow look at the system; quick for
// everything the page waits on to go on (backend calls, settings, reads of
// ready tables).
constexpr PageMethod kPageMethods[] = {
    {"ApiRequest", Lane::kQuick},
    {"BackendHealthy", Lane::kQuick},
    {"BackendStartState", Lane::kQuick},
    {"ChooseGenDir", Lane::kLong},
    {"ClassifyCategory", Lane::kLong},
    {"ClassifyProduct", Lane::kLong},
    {"ClassifyProductsBatch", Lane::kLong},
    {"FetchImageData", Lane::kLong},
    {"FillCategoryIDsByName", Lane::kLong},
    {"FillCategoryNamesByOwnID", Lane::kLong},
    {"FixImgServer", Lane::kLong},
    {"Generate", Lane::kGenerate},
    {"GenerateSuite", Lane::kGenerate},
    {"GetCategoryTree", Lane::kQuick},
    {"GetConfig", Lane::kQuick},
    {"GetGenDir", Lane::kQuick},
    {"GetImgServerStatus", Lane::kQuick},
    {"GetTitleConfig", Lane::kQuick},
    {"InstallExtensionToDesktop", Lane::kQuick},
    {"ImportKeywordLibrary", Lane::kLong},
    {"ListTitleModes", Lane::kQuick},
    {"LoadKeywordLibrary", Lane::kLong},
    {"Log", Lane::kQuick},
    {"Login", Lane::kQuick},
    {"Logout", Lane::kQuick},
    {"OpenBrowser", Lane::kQuick},
    {"OpenGenDir", Lane::kQuick},
    {"OptimizeTitle", Lane::kLong},
    {"PddChromeStatus", Lane::kQuick},
    {"PddContinue", Lane::kQuick},
    {"PddPause", Lane::kQuick},
    {"PddStatus", Lane::kQuick},
    {"PddStop", Lane::kQuick},
    {"OptimizeTitleBatch", Lane::kLong},
    {"PrepareBulkCategoryChoices", Lane::kLong},
    {"ReclassifyProductsBatch", Lane::kLong},
    {"ReportBackendDown", Lane::kLong},
    {"ReportError", Lane::kQuick},
    {"ResolveCategoryByID", Lane::kQuick},
    {"RiskCheckByAI", Lane::kLong},
    {"SaveShopeeCookie", Lane::kQuick},
    {"SaveTitleConfig", Lane::kQuick},
    {"SearchCategoryLeaves", Lane::kQuick},
    {"Session", Lane::kQuick},
    {"SetGenDir", Lane::kQuick},
    {"SetServerURL", Lane::kQuick},
    {"Setup", Lane::kQuick},
    {"ShopeeContinue", Lane::kQuick},
    {"ShopeeCookieStatus", Lane::kQuick},
    {"ShopeePause", Lane::kQuick},
    {"ShopeePendingCount", Lane::kQuick},
    {"ShopeePrepare", Lane::kLong},
    {"ShopeeRecord", Lane::kLong},
    {"ShopeeStatus", Lane::kQuick},
    {"ShopeeStop", Lane::kQuick},
    {"StartPddChrome", Lane::kLong},
    {"StartPddCollect", Lane::kLong},
    {"StartShopeeCollect", Lane::kLong},
    {"WaitBackendReady", Lane::kQuick},
    {"UpdatePlugin", Lane::kLong},
    {"CheckPluginUpdate", Lane::kLong},
    {"OpenUpdateFolder", Lane::kQuick},
    {"ApplyUpdate", Lane::kLong},
    {"GetUpdateProgress", Lane::kQuick},
    {"StartUpdateDownload", Lane::kLong},
    {"CheckUpdate", Lane::kLong},
    // Product-file and image-folder imports, the cloud PDD library.
    {"DeletePddCloudProducts", Lane::kLong},
    {"GetPullProgress", Lane::kQuick},
    {"GetPulledPddItemIds", Lane::kLong},
    {"GetRefreshProgress", Lane::kQuick},
    {"ImportImages", Lane::kLong},
    {"ImportKeloExportFile", Lane::kLong},
    {"ImportProductsFile", Lane::kLong},
    {"ListPddCloudProducts", Lane::kLong},
    {"OpenImportDir", Lane::kQuick},
    {"PullPddProducts", Lane::kLong},
};

// Called by the page before the desktop side is built: the call rejects and
// the page shows its own failure text. Each moves to kPageMethods when bound.
const std::set<std::string> kNotBuiltYet = {};

struct Bound {
  Bound() { status = bindMethods(app, bridge); }
  testing::ScratchDir dir;
  App app{DataPaths{dir.file("data")}, ""};
  Bridge bridge{[](std::function<void()> f) { f(); }};
  Status status;
};

TEST(MethodTable, BindsEveryPageMethodOnceOnItsLaneAndNothingElse) {
  Bound b;
  ASSERT_TRUE(b.status.ok()) << b.status.message();
  std::vector<std::string> want;
  for (const PageMethod& m : kPageMethods) {
    want.push_back(m.name);
    std::optional<Lane> lane = b.bridge.laneOf(m.name);
    ASSERT_TRUE(lane.has_value()) << m.name << " is not bound";
    EXPECT_EQ(*lane, m.lane) << m.name << " is on the wrong lane";
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(b.bridge.names(), want);
  EXPECT_EQ(methodTable().size(), want.size()) << "a row repeats a name";
  for (const std::string& name : kNotBuiltYet) EXPECT_FALSE(b.bridge.has(name)) << name;
}

TEST(MethodTable, AMethodBoundTwiceFailsAndKeepsTheFirst) {
  static constexpr MethodRow kTwice[] = {
      {"Echo", Lane::kQuick, [](App&, const json::Value&) -> MethodResult { return std::string("1"); }},
      {"Other", Lane::kQuick, [](App&, const json::Value&) -> MethodResult { return std::string("2"); }},
      {"Echo", Lane::kLong, [](App&, const json::Value&) -> MethodResult { return std::string("3"); }},
  };
  testing::ScratchDir dir;
  App app(DataPaths{dir.file("data")}, "");
  Bridge bridge([](std::function<void()> f) { f(); });
  Status st = bindMethods(app, bridge, kTwice);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), std::string(kBoundTwicePrefix) + "Echo");
  EXPECT_EQ(bridge.laneOf("Echo"), Lane::kQuick);
  MethodResult r = bridge.callNow("Echo", json::Value::array());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "1");

  // The whole table bound a second time onto the same bridge: refused.
  Bound b;
  ASSERT_TRUE(b.status.ok());
  Status again = bindMethods(b.app, b.bridge);
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(again.message().starts_with(kBoundTwicePrefix)) << again.message();
}

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The name that starts at `at`: letters and digits.
std::string nameAt(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  return std::string(text.substr(at, end - at));
}

// The names the page's scripts call on the bridge object (app.Name or
// goApp().Name, a capital first) or through the category helper
// (deskCall("Name")).
std::set<std::string> namesCalledByThePage() {
  std::set<std::string> names;
  for (size_t i = 0; i < kWebFiles.count; ++i) {
    const EmbeddedFile& f = kWebFiles.files[i];
    if (!f.path.ends_with(".js")) continue;
    const std::string_view text = f.bytes;
    for (std::string_view prefix : {"app.", "goApp().", "goApp()?."}) {
      for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        const size_t name = at + prefix.size();
        if ((at > 0 && identChar(text[at - 1])) || name >= text.size() ||
            !std::isupper(static_cast<unsigned char>(text[name])))
          continue;
        names.insert(nameAt(text, name));
      }
    }
    for (size_t at = text.find("deskCall("); at != std::string_view::npos; at = text.find("deskCall(", at + 1)) {
      size_t q = at + 9;
      while (q < text.size() && text[q] == ' ') ++q;
      if (q < text.size() && (text[q] == '"' || text[q] == '\'')) names.insert(nameAt(text, q + 1));
    }
  }
  return names;
}

TEST(MethodTable, EveryMethodThePageScriptsCallIsListed) {
  std::set<std::string> listed = kNotBuiltYet;
  for (const PageMethod& m : kPageMethods) listed.insert(m.name);
  std::set<std::string> called = namesCalledByThePage();
  // Both forms of call are found: a scan that finds nothing proves nothing.
  ASSERT_TRUE(called.count("ApiRequest")) << "no app.X( call found in the page's scripts";
  ASSERT_TRUE(called.count("GetCategoryTree")) << "no deskCall(\"X\") found in the page's scripts";
  for (const std::string& name : called) EXPECT_TRUE(listed.count(name)) << "the page calls " << name;
}

}  // namespace
}  // namespace kelo::desk
