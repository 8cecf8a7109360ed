/*
 * Binds the calls the page can make to functions of the core. bindMethods installs the backend
 * client and then registers each row of the table with the bridge as a closure over the App. When
 * a call arrives, its handler reads the JSON arguments by position, runs the core function and
 * turns the outcome into a MethodResult through a few small helpers. Handlers are plain function
 * pointers without state of their own, so what lasts between calls lives in the App or in the core
 * modules. The lane in a row decides which calls it can hold up, so it has to match how long the
 * handler may wait.
 */
#include "desk/methods.h"

#include "common/base/files.h"
#include "common/base/log.h"
#include "desk/app/app.h"
#include "desk/backend/backend_launch.h"
#include "desk/backend/login.h"
#include "desk/backend/report.h"
#include "desk/backend/serverapi.h"
#include "desk/drivers/pdd_driver.h"
#include "desk/images/gen_local.h"
#include "desk/images/image_fetch.h"
#include "desk/images/image_server.h"
#include "desk/imports/imports.h"
#include "desk/imports/pdd_cloud.h"
#include "desk/listing/category/batch.h"
#include "desk/listing/category/bulk_review.h"
#include "desk/listing/category/catalog.h"
#include "desk/listing/category/classify.h"
#include "desk/listing/category/fill.h"
#include "desk/listing/keyword_library.h"
#include "desk/listing/riskcheck.h"
#include "desk/listing/title.h"
#include "desk/updates/extension_install.h"
#include "desk/updates/plugin_update.h"
#include "desk/updates/update.h"

namespace kelo::desk {

namespace {

// For calls that yield no value: a failure travels to the page as its Status, and success becomes
// a JSON null, so the page tells the two apart by the error and not by the value.
MethodResult statusResult(const Status& st) {
  if (!st.ok()) return st;
  return nullResult();
}

// For calls that yield a value or a failure. The ok test has to come before the dereference,
// because a failed Result holds no value to encode. Use plain resultOf instead where the core call
// cannot fail as a whole.
template <class T>
MethodResult resultOrError(const Result<T>& r) {
  if (!r.ok()) return r.status();
  return resultOf(*r);
}

// The first argument as a list of ids; anything else is an empty list.
std::vector<std::string> idList(const json::Value& a) {
  // Clearing after a failed decode drops whatever was filled in before the failure, so a caller
  // gets the complete list or none of it, never a part. An object or a missing argument therefore
  // ends as zero ids, and the calls that use this answer for zero items. Duplicate ids are not
  // removed here.
  std::vector<std::string> ids;
  if (!json::decode(argValue(a, 0), ids).ok()) ids.clear();
  return ids;
}

// Titles ask the chat service with its thinking left as the service has it.
ChatFunction titleChat(const App& app) {
  // The closure refers to the App and does not copy it, so it must not outlive the App. The title
  // handlers build a new one for each call.
  return [&app](const std::string& system, const std::string& user) {
    return app.sendChatCompletion(system, user, false);
  };
}

// Built anew for each plugin call, so the base address is the one the App gives at that moment and
// not one remembered from start-up. The clock is wall time in nanoseconds since the Unix epoch:
// one second after the epoch reads 1000000000. It can jump when the system time is set, so it
// suits timestamps, not measuring durations.
PluginCloud pluginCloudOf(const App& app) {
  PluginCloud c;
  c.baseUrl = app.cloudBaseUrl();
  c.nowNanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return c;
}

// Login and Setup take the same three texts in the same order and differ only in the path they
// post to, so a change to the argument order here changes both page calls at once.
MethodResult logInWith(App& app, const char* path, const json::Value& a) {
  return resultOrError(logIn(app, path, argText(a, 0), argText(a, 1), argText(a, 2)));
}

// The collection drivers' calls; an App without them answers an error.
template <class F>
MethodResult withDrivers(App& app, F&& f) {
  // The drivers are optional in an App, so the pointer is tested before each use and f does not
  // run without them. Otherwise f runs exactly once, before this returns, which is why the
  // handlers below may pass lambdas that capture their arguments by reference.
  DriverLayer* d = app.drivers();
  if (d == nullptr) return Internal("collection drivers not installed");
  return resultOf(f(*d));
}

// Quick: answers at once or within a short bound (the backend's, the disk's).
// Long: waits for a person, the AI service or a slow system probe, so it never
// holds up the quick calls. Text answers that are JSON already are passed on.
const MethodRow kMethods[] = {
    // Settings.
    {"GetConfig", Lane::kQuick, [](App& app, const json::Value&) -> MethodResult { return app.GetConfig(); }},
    {"SetServerURL", Lane::kQuick,
     [](App& app, const json::Value& a) { return statusResult(app.SetServerURL(argText(a, 0))); }},
    {"GetGenDir", Lane::kQuick, [](App& app, const json::Value&) -> MethodResult { return app.GetGenDir(); }},
    {"SetGenDir", Lane::kQuick,
     [](App& app, const json::Value& a) { return statusResult(app.SetGenDir(argText(a, 0))); }},
    {"ChooseGenDir", Lane::kLong, [](App& app, const json::Value&) { return resultOrError(app.ChooseGenDir()); }},
    {"OpenGenDir", Lane::kQuick, [](App& app, const json::Value&) { return statusResult(app.OpenGenDir()); }},
    {"GetTitleConfig", Lane::kQuick, [](App& app, const json::Value&) -> MethodResult { return app.GetTitleConfig(); }},
    {"SaveTitleConfig", Lane::kQuick,
     [](App& app, const json::Value& a) {
       return statusResult(app.SaveTitleConfig(argText(a, 0), argText(a, 1), argText(a, 2)));
     }},
    {"OpenBrowser", Lane::kQuick,
     [](App& app, const json::Value& a) { return statusResult(app.OpenBrowser(argText(a, 0))); }},
    {"GetImgServerStatus", Lane::kQuick,
     [](App& app, const json::Value&) -> MethodResult { return app.GetImgServerStatus(); }},

    // Backend, login and reports.
    {"ApiRequest", Lane::kQuick,
     [](App& app, const json::Value& a) -> MethodResult {
       // A null body is passed as a null pointer, which keeps "no body" apart from a body that is
       // merely empty: null gives nullptr, while {} gives a pointer to an empty object. The
       // pointer refers into the call's arguments, so it is good only for the duration of this
       // call.
       const json::Value& body = argValue(a, 2);
       return app.backendClient()->apiRequest(argText(a, 0), argText(a, 1), body.is_null() ? nullptr : &body);
     }},
    {"Login", Lane::kQuick, [](App& app, const json::Value& a) { return logInWith(app, kLoginPath, a); }},
    {"Setup", Lane::kQuick, [](App& app, const json::Value& a) { return logInWith(app, kSetupPath, a); }},
    {"Logout", Lane::kQuick, [](App& app, const json::Value&) { return statusResult(app.clearLogin()); }},
    {"Session", Lane::kQuick, [](App& app, const json::Value&) { return resultOf(pageSession(app)); }},
    {"ReportError", Lane::kQuick,
     [](App& app, const json::Value& a) {
       // The page gets null whatever becomes of the report, so a failing report cannot itself turn
       // into another error on the page.
       app.reporter()->report(argText(a, 0));
       return nullResult();
     }},
    // Reads /proc for the port's owner.
    {"ReportBackendDown", Lane::kLong,
     [](App& app, const json::Value&) {
       app.reporter()->reportBackendDown();
       return nullResult();
     }},
    {"Log", Lane::kQuick,
     [](App&, const json::Value& a) {
       // The page's text goes in as an argument and not as the format string, so braces inside it
       // are printed as they stand and are not read as placeholders.
       logf("[前端] {}", argText(a, 0));
       return nullResult();
     }},

    // The local backend.
    {"WaitBackendReady", Lane::kQuick,
     [](App& app, const json::Value& a) {
       // The wait is given in milliseconds: 1500 passes a bound of 1500 ms. A missing argument or
       // one of another type counts as 0 rather than as an error; the type test keeps the
       // conversion from being tried on such a value.
       const json::Value& ms = argValue(a, 0);
       return resultOf(
           waitPortOpen(localBackendAddress(app), std::chrono::milliseconds(ms.is_number() ? ms.get<int64_t>() : 0)));
     }},
    {"BackendHealthy", Lane::kQuick, [](App& app, const json::Value&) { return resultOf(localBackendHealthy(app)); }},
    // Reads /proc for the port's owner when another program holds it.
    {"BackendStartState", Lane::kQuick,
     [](App& app, const json::Value&) { return resultOf(localBackendStartState(app)); }},
    {"InstallExtensionToDesktop", Lane::kQuick,
     [](App& app, const json::Value&) {
       // Without a launcher there are no payloads to hand over, so an empty set takes their place
       // and the install call is still made. The set is static so that the reference has a lasting
       // object to bind to.
       static const BackendPayloads kNone;
       const BackendPayloads& payloads = app.launcher() ? app.launcher()->payloads() : kNone;
       return resultOf(installExtensionToDesktop(app.paths().extensionDir(), payloads, desktopDir()));
     }},

    // Categories: reads of ready tables, and the classifier that asks the AI.
    {"GetCategoryTree", Lane::kQuick, [](App&, const json::Value&) { return resultOf(listingCatalog().tree()); }},
    {"ResolveCategoryByID", Lane::kQuick,
     [](App&, const json::Value& a) { return resultOf(listingCatalog().resolveByID(argText(a, 0))); }},
    {"SearchCategoryLeaves", Lane::kQuick,
     [](App&, const json::Value& a) { return resultOf(listingCatalog().searchLeaves(argText(a, 0))); }},
    {"ClassifyCategory", Lane::kLong,
     [](App& app, const json::Value& a) -> MethodResult {
       // Unlike the id lists below, this request has to decode: a malformed one is answered with
       // the decode error before any chat with the AI begins. The request is then moved into the
       // classifier, so it must not be read afterwards.
       ClassifyCategoryReq req;
       if (Status s = json::decode(argValue(a, 0), req); !s.ok()) return s;
       return classifyEditorProduct(listingCatalog(), std::move(req), app.categoryChat());
     }},

    // Stored products: one item per id; a list that does not decode is
    // answered as an empty one, never rejected.
    {"ClassifyProductsBatch", Lane::kLong,
     [](App& app, const json::Value& a) { return resultOf(classifyProductsBatch(app, idList(a), true)); }},
    {"ReclassifyProductsBatch", Lane::kLong,
     [](App& app, const json::Value& a) { return resultOf(classifyProductsBatch(app, idList(a), false)); }},
    {"ClassifyProduct", Lane::kLong,
     [](App& app, const json::Value& a) {
       // Takes a single id as text, not a list. The model name comes from a snapshot of the
       // settings taken before the classifier starts, so a change to the settings meanwhile does
       // not switch the model halfway through.
       return resultOf(classifyOneProduct(listingCatalog(), argText(a, 0), app.configSnapshot().titleModel,
                                          app.categoryChat(), backendCallOf(*app.backendClient())));
     }},
    {"FillCategoryNamesByOwnID", Lane::kLong,
     [](App& app, const json::Value& a) {
       // Needs only the catalog and the backend: no chat function is passed, so this direction
       // makes no use of the AI from here.
       return resultOf(fillCategoryNames(listingCatalog(), idList(a), backendCallOf(*app.backendClient())));
     }},
    {"FillCategoryIDsByName", Lane::kLong,
     [](App& app, const json::Value& a) {
       // The opposite direction from filling names. It is also given the chat function, because
       // finding an id from a name can need the AI's help where the catalog alone does not settle
       // it.
       return resultOf(
           fillCategoryIDs(listingCatalog(), idList(a), app.categoryChat(), backendCallOf(*app.backendClient())));
     }},
    // Writes nothing: the page saves the accepted choices itself.
    {"PrepareBulkCategoryChoices", Lane::kLong,
     [](App& app, const json::Value& a) {
       // Follows the rule of the id lists: input that does not decode becomes an empty list,
       // cleared of partial entries, and the answer is the one for no inputs rather than an error.
       std::vector<bulkCategoryInput> inputs;
       if (!json::decode(argValue(a, 0), inputs).ok()) inputs.clear();
       return resultOf(prepareBulkCategoryChoices(listingCatalog(), inputs, app.categoryChat(),
                                                  backendCallOf(*app.backendClient())));
     }},

    // The AI risk check: one verdict per id.
    {"RiskCheckByAI", Lane::kLong,
     [](App& app, const json::Value& a) { return resultOf(riskCheckByAI(app, idList(a))); }},
    // Titles and the hot-search keyword library. The import waits for a
    // person at the file dialog; the library answers are JSON texts already.
    {"ListTitleModes", Lane::kQuick, [](App&, const json::Value&) { return resultOrError(listTitleModes()); }},
    {"OptimizeTitle", Lane::kLong,
     [](App& app, const json::Value& a) -> MethodResult {
       // Two kinds of failure reach the page in the same form: a request that does not decode,
       // which stops before the chat service is asked, and an error from the optimizing itself.
       OptimizeTitleReq req;
       if (Status s = json::decode(argValue(a, 0), req); !s.ok()) return s;
       return resultOrError(optimizeTitle(req, titleChat(app)));
     }},
    {"OptimizeTitleBatch", Lane::kLong,
     [](App& app, const json::Value& a) -> MethodResult {
       // Only a list that does not decode fails the call as a whole. After that the batch's answer
       // is encoded as it is, with no error branch, so one entry cannot reject the others from
       // here.
       std::vector<OptimizeTitleReq> reqs;
       if (Status s = json::decode(argValue(a, 0), reqs); !s.ok()) return s;
       return resultOf(optimizeTitleBatch(reqs, titleChat(app)));
     }},
    {"LoadKeywordLibrary", Lane::kLong,
     [](App& app, const json::Value&) -> MethodResult { return resultOf(loadKeywordLibrary(app.paths())); }},
    {"ImportKeywordLibrary", Lane::kLong,
     [](App& app, const json::Value&) { return resultOrError(importKeywordLibrary(app.paths(), app.shell())); }},

    // Local image generation and the image server.
    {"Generate", Lane::kGenerate,
     [](App& app, const json::Value& a) -> MethodResult {
       // The references are optional: a missing or malformed third argument leaves an empty list,
       // and generation goes on without them.
       std::vector<std::string> refs;
       if (!json::decode(argValue(a, 2), refs).ok()) refs.clear();
       // Anything but a number becomes 0, which stands for "not given"; what 0 means is left to
       // the generator.
       const json::Value& n = argValue(a, 4);
       return resultOrError(app.genLocal().generate(argText(a, 0), argText(a, 1), refs, argText(a, 3),
                                                    n.is_number() ? n.get<int64_t>() : 0));
     }},
    {"GenerateSuite", Lane::kGenerate,
     [](App& app, const json::Value& a) -> MethodResult {
       // The slots are the substance of the request, so a list that does not decode ends the call
       // here, in contrast to the optional references of Generate.
       std::vector<SuiteSlotRequest> slots;
       if (Status s = json::decode(argValue(a, 1), slots); !s.ok()) return s;
       const json::Value& n = argValue(a, 2);
       // Only a real JSON true turns the flag on. The type test comes first, so null, a missing
       // argument, the number 1 or the text "true" all give false and the conversion to bool is
       // never tried on them.
       const json::Value& cover = argValue(a, 3);
       return resultOrError(app.genLocal().generateSuite(argText(a, 0), slots, n.is_number() ? n.get<int64_t>() : 0,
                                                         cover.is_boolean() && cover.get<bool>()));
     }},
    {"FetchImageData", Lane::kLong,
     [](App& app, const json::Value& a) -> MethodResult {
       // The answer has to be JSON text, so the string is wrapped in a JSON value and dumped: abc
       // becomes "abc" with its quotes, and special characters are escaped. Returning the bare
       // string would hand the page text it cannot parse.
       Result<std::string> url = fetchImageData(app, argText(a, 0));
       if (!url.ok()) return url.status();
       return json::Value(*url).dump();
     }},
    // Waits for the holder to end and the server to come back.
    {"FixImgServer", Lane::kLong,
     [](App& app, const json::Value&) -> MethodResult {
       // The repair gets its view of the system through these functions. The recorded error is
       // read from the App at each call and not copied once, so an error that changes during the
       // repair is seen. The sleep blocks the calling thread, which is one reason for the long
       // lane.
       FixImgServerDeps d;
       d.owner = [](int port) { return findPortOwner(port); };
       d.recordedErr = [&app] { return app.imgSrvErr(); };
       d.sleep = [](std::chrono::milliseconds t) { std::this_thread::sleep_for(t); };
       return fixImgServer(d).dump();
     }},

    // Updates of the desktop and the extension from the cloud: the checks and
    // downloads wait on the network, the apply copies the package.
    {"CheckUpdate", Lane::kLong, [](App& app, const json::Value&) { return resultOf(app.updates().CheckUpdate()); }},
    {"StartUpdateDownload", Lane::kLong,
     [](App& app, const json::Value&) { return statusResult(app.updates().StartUpdateDownload()); }},
    {"GetUpdateProgress", Lane::kQuick,
     [](App& app, const json::Value&) { return resultOf(app.updates().GetUpdateProgress()); }},
    {"ApplyUpdate", Lane::kLong,
     [](App& app, const json::Value&) { return statusResult(app.updates().ApplyUpdate()); }},
    {"OpenUpdateFolder", Lane::kQuick,
     [](App& app, const json::Value&) { return statusResult(app.updates().OpenUpdateFolder()); }},
    {"CheckPluginUpdate", Lane::kLong,
     [](App& app, const json::Value&) {
       return resultOf(checkPluginUpdate(app.paths().extensionDir(), pluginCloudOf(app)));
     }},
    {"UpdatePlugin", Lane::kLong,
     [](App& app, const json::Value&) {
       // The desktop copy is optional. With no desktop folder its path is passed as empty text;
       // joining the extension's name onto an empty base would give a path that lies in no desktop
       // folder.
       const std::string desktop = desktopDir();
       return resultOf(updatePlugin(app.paths().extensionDir(),
                                    desktop.empty() ? "" : joinPath(desktop, kDesktopExtensionName),
                                    pluginCloudOf(app)));
     }},
    // Imports of product files and image folders, and the cloud PDD library:
    // dialogs, downloads and the cloud keep them on the long lane.
    {"ImportProductsFile", Lane::kLong, [](App& app, const json::Value&) { return resultOrError(importProductsFile(app)); }},
    {"ImportKeloExportFile", Lane::kLong,
     [](App& app, const json::Value&) { return resultOrError(importKeloExportFile(app)); }},
    {"ImportImages", Lane::kLong, [](App& app, const json::Value&) { return resultOrError(importImages(app)); }},
    {"OpenImportDir", Lane::kQuick, [](App& app, const json::Value&) { return statusResult(openImportDir(app)); }},
    {"ListPddCloudProducts", Lane::kLong,
     [](App& app, const json::Value&) -> MethodResult { return listPddCloudProducts(app); }},
    {"GetRefreshProgress", Lane::kQuick, [](App&, const json::Value&) { return resultOf(refreshProgress()); }},
    {"PullPddProducts", Lane::kLong,
     [](App& app, const json::Value& a) { return resultOrError(pullPddProducts(app, idList(a), argText(a, 1))); }},
    {"GetPullProgress", Lane::kQuick, [](App&, const json::Value&) { return resultOf(pullProgress()); }},
    {"GetPulledPddItemIds", Lane::kLong,
     [](App& app, const json::Value&) { return resultOrError(pulledPddItemIds(app)); }},
    {"DeletePddCloudProducts", Lane::kLong,
     [](App& app, const json::Value& a) { return resultOrError(deletePddCloudProducts(app, idList(a))); }},
    // The dedicated Chrome and the PDD driver: starts wait for the browser
    // and the package; status and commands read and write small files.
    {"StartPddChrome", Lane::kLong,
     [](App& app, const json::Value&) { return withDrivers(app, [](DriverLayer& d) { return d.StartPddChrome(); }); }},
    {"PddChromeStatus", Lane::kQuick,
     [](App& app, const json::Value&) { return withDrivers(app, [](DriverLayer& d) { return d.PddChromeStatus(); }); }},
    {"StartPddCollect", Lane::kLong,
     [](App& app, const json::Value& a) {
       // The options go on as raw JSON without a check here, so their format is a matter between
       // the page and the driver layer.
       return withDrivers(app, [&a](DriverLayer& d) { return d.StartPddCollect(argValue(a, 0)); });
     }},
    {"PddPause", Lane::kQuick,
     [](App& app, const json::Value&) { return withDrivers(app, [](DriverLayer& d) { return d.PddCommand("pause"); }); }},
    {"PddContinue", Lane::kQuick,
     [](App& app, const json::Value&) {
       // Pause, continue and stop share one driver call and differ only in this word, so it must
       // match what the driver layer expects; the compiler cannot catch a misspelt one.
       return withDrivers(app, [](DriverLayer& d) { return d.PddCommand("continue"); });
     }},
    {"PddStop", Lane::kQuick,
     [](App& app, const json::Value&) { return withDrivers(app, [](DriverLayer& d) { return d.PddCommand("stop"); }); }},
    {"PddStatus", Lane::kQuick,
     [](App& app, const json::Value&) { return withDrivers(app, [](DriverLayer& d) { return d.PddStatus(); }); }},
    // The Shopee driver: the start fetches tasks and may start Chrome.
    {"StartShopeeCollect", Lane::kLong,
     [](App& app, const json::Value& a) {
       return withDrivers(app, [&a](DriverLayer& d) { return d.StartShopeeCollect(argValue(a, 0)); });
     }},
    {"ShopeePause", Lane::kQuick,
     [](App& app, const json::Value&) {
       return withDrivers(app, [](DriverLayer& d) { return d.ShopeeCommand("pause"); });
     }},
    {"ShopeeContinue", Lane::kQuick,
     [](App& app, const json::Value&) {
       return withDrivers(app, [](DriverLayer& d) { return d.ShopeeCommand("continue"); });
     }},
    {"ShopeeStop", Lane::kQuick,
     [](App& app, const json::Value&) {
       return withDrivers(app, [](DriverLayer& d) { return d.ShopeeCommand("stop"); });
     }},
    {"ShopeeStatus", Lane::kQuick,
     [](App& app, const json::Value&) { return withDrivers(app, [](DriverLayer& d) { return d.ShopeeStatus(); }); }},
    {"ShopeePendingCount", Lane::kQuick,
     [](App& app, const json::Value&) {
       // Without drivers this answers an error and not 0, so the page can tell "nothing pending"
       // from "no drivers installed".
       return withDrivers(app, [](DriverLayer& d) { return d.ShopeePendingCount(); });
     }},
    {"SaveShopeeCookie", Lane::kQuick,
     [](App& app, const json::Value& a) {
       // Handed over as a JSON value and not turned into text, so the driver layer still sees
       // which type the page sent.
       return withDrivers(app, [&a](DriverLayer& d) { return d.SaveShopeeCookie(argValue(a, 0)); });
     }},
    {"ShopeeCookieStatus", Lane::kQuick,
     [](App& app, const json::Value&) {
       return withDrivers(app, [](DriverLayer& d) { return d.ShopeeCookieStatus(); });
     }},
    // Prepare and record start a driver too; the page does not call them.
    {"ShopeePrepare", Lane::kLong,
     [](App& app, const json::Value& a) {
       return withDrivers(app, [&a](DriverLayer& d) { return d.ShopeePrepare(argValue(a, 0)); });
     }},
    {"ShopeeRecord", Lane::kLong,
     [](App& app, const json::Value& a) {
       return withDrivers(app, [&a](DriverLayer& d) { return d.ShopeeRecord(argValue(a, 0)); });
     }},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run, and its length follows the
// array: a new row needs no count to be updated.
std::span<const MethodRow> methodTable() { return kMethods; }

// Stops at the first row the bridge refuses and leaves the earlier ones bound. With rows A, B, A
// the third add fails, while A and B stay registered, so a failure should be treated as a failed
// start and not be retried on the same bridge.
Status bindMethods(App& app, Bridge& bridge, std::span<const MethodRow> rows) {
  // Has to come before the rows, since handlers dereference the backend client and the reporter
  // without testing them.
  installBackendClient(app);
  for (const MethodRow& row : rows) {
    Handler handler = row.handler;
    // The function pointer is copied into the closure, so the rows need not outlive this call. The
    // App is held by reference and must outlive every call the bridge makes.
    Status st = bridge.add(row.name, row.lane, [&app, handler](const json::Value& a) { return handler(app, a); });
    if (!st.ok()) return st;
  }
  return Status::OK();
}

}  // namespace kelo::desk
