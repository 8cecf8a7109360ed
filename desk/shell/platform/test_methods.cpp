// Methods bound only in test builds started with KELO_TEST_METHODS=1: the
// window tests and the benchmark drive the shell through them.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desk/shell/bridge.h"
#include "desk/shell/platform/gtk_parts.h"
#include "desk/shell/platform/gtk_shell.h"

namespace kelo::desk {

void bindTestMethods(Bridge& bridge, GtkShell& shell) {
  // TestEmit(name, payloadJson): sends the event to the page.
  bridge.add("TestEmit", Lane::kQuick, [&shell](const json::Value& args) -> MethodResult {
    shell.emitEvent(argText(args, 0), argText(args, 1));
    return nullResult();
  });
  // TestSlow(ms): answers "slow" after ms milliseconds, on the long lane.
  bridge.add("TestSlow", Lane::kLong, [](const json::Value& args) -> MethodResult {
    const json::Value& ms = argValue(args, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms.is_number() ? ms.get<int>() : 0));
    return std::string("\"slow\"");
  });
  // TestPid(): the process id, to watch it end.
  bridge.add("TestPid", Lane::kQuick, [](const json::Value&) -> MethodResult { return std::to_string(getpid()); });
  // TestQuit(): closes the window (its answer is usually lost with it).
  bridge.add("TestQuit", Lane::kQuick, [&shell](const json::Value&) -> MethodResult {
    shell.quit();
    return nullResult();
  });
  // TestOpen(target): opens it with the system opener.
  bridge.add("TestOpen", Lane::kQuick, [&shell](const json::Value& args) -> MethodResult {
    Status st = shell.openExternal(argText(args, 0));
    if (!st.ok()) return st;
    return nullResult();
  });
  // TestAnswerNextFile(path): the next open-file dialog answers path unseen.
  bridge.add("TestAnswerNextFile", Lane::kQuick, [&shell](const json::Value& args) -> MethodResult {
    shell.answerNextFile(argText(args, 0));
    return nullResult();
  });
  // TestAnswerNextFolder(path): the next folder dialog answers path unseen.
  bridge.add("TestAnswerNextFolder", Lane::kQuick, [&shell](const json::Value& args) -> MethodResult {
    shell.answerNextFolder(argText(args, 0));
    return nullResult();
  });
  // TestEcho(value): answers its argument.
  bridge.add("TestEcho", Lane::kQuick,
             [](const json::Value& args) -> MethodResult { return argValue(args, 0).dump(); });
}

}  // namespace kelo::desk
