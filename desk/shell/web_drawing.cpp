#include "desk/shell/web_drawing.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kelo::desk {

namespace {

// Mesa reads its boolean switches this way; anything else is its default (off).
bool mesaTrue(const char* v) {
  if (!v) return false;
  std::string_view s = v;
  return s == "1" || s == "true" || s == "y" || s == "yes";
}

// WebKit takes any value but "0" as set.
bool webkitSet(const char* v) { return v && *v && std::string_view(v) != "0"; }

}  // namespace

bool drawWithoutGl(const DrawingFacts& facts) {
  if (webkitSet(facts.forceCompositing)) return false;
  std::string_view gallium = facts.galliumDriver ? facts.galliumDriver : "";
  // Without a render node Mesa has no GPU to drive and falls back to llvmpipe.
  return !facts.renderNode || mesaTrue(facts.alwaysSoftware) || gallium == "llvmpipe" || gallium == "softpipe";
}

DrawingFacts machineDrawingFacts() {
  DrawingFacts facts;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) {
      facts.renderNode = true;
      break;
    }
  }
  facts.alwaysSoftware = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  facts.galliumDriver = std::getenv("GALLIUM_DRIVER");
  facts.forceCompositing = std::getenv("WEBKIT_FORCE_COMPOSITING_MODE");
  return facts;
}

}  // namespace kelo::desk
