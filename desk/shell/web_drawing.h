// Whether the window's web view composites its layers through GL. WebKit
// does by default; where GL is Mesa's software rasterizer, that compositing
// keeps several cores busy for each frame (and for seconds after a load with
// nothing changing), and the page draws sooner painted without it
// (bench/README-desktop.md, "Drawing without GL compositing").
#pragma once

namespace kelo::desk {

// What the choice reads; each text is an environment variable's value or
// nullptr when unset. Plain values, so tests need no machine.
struct DrawingFacts {
  bool renderNode = false;                 // a GPU render node (/dev/dri/renderD*) exists
  const char* alwaysSoftware = nullptr;    // LIBGL_ALWAYS_SOFTWARE, Mesa's own switch
  const char* galliumDriver = nullptr;     // GALLIUM_DRIVER: "llvmpipe" or "softpipe" are software
  const char* forceCompositing = nullptr;  // WEBKIT_FORCE_COMPOSITING_MODE: WebKit's switch to keep GL
};

// True when GL would be software-rendered and the environment does not ask
// WebKit for compositing. (WEBKIT_DISABLE_COMPOSITING_MODE needs no rule
// here: WebKit applies it over any setting.)
bool drawWithoutGl(const DrawingFacts& facts);

// This machine's facts and this process's environment. Thread-safe.
DrawingFacts machineDrawingFacts();

}  // namespace kelo::desk
