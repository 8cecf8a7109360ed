// The methods the page may call: one row each (name, lane, handler), the one
// place a method is bound. A handler maps the page's arguments onto one call
// of the core and its outcome onto the answer (bridge.h's conventions).
#pragma once

#include <span>

#include "common/base/status.h"
#include "desk/shell/bridge.h"

namespace kelo::desk {

class App;

using Handler = MethodResult (*)(App& app, const json::Value& args);

struct MethodRow {
  const char* name;
  Lane lane;
  Handler handler;
};

// Every bound method.
std::span<const MethodRow> methodTable();

// Binds the rows over app, after installing the backend client when it is
// missing. Fails naming a method bound twice.
Status bindMethods(App& app, Bridge& bridge, std::span<const MethodRow> rows = methodTable());

}  // namespace kelo::desk
