/*
 * Checks how drawWithoutGl weighs the facts about the machine and its environment. Software GL
 * means no render node, alwaysSoftware of "1" or "true", or a galliumDriver of llvmpipe or
 * softpipe. A forceCompositing of "1" overrides these, while "0" and the empty string leave the
 * decision as it was.
 */
#include "desk/shell/web_drawing.h"

#include <gtest/gtest.h>

namespace kelo::desk {
namespace {

TEST(WebDrawing, GlCompositingIsDroppedOnlyWhereGlIsSoftwareAndWebKitIsNotToldToKeepIt) {
  struct Case {
    DrawingFacts facts;
    bool withoutGl;
  } cases[] = {
      {{.renderNode = true}, false},
      {{.renderNode = false}, true},  // no GPU node: llvmpipe
      {{.renderNode = true, .alwaysSoftware = "1"}, true},
      {{.renderNode = true, .alwaysSoftware = "true"}, true},
      {{.renderNode = true, .alwaysSoftware = "0"}, false},
      {{.renderNode = true, .alwaysSoftware = "false"}, false},
      {{.renderNode = true, .alwaysSoftware = ""}, false},
      {{.renderNode = true, .galliumDriver = "llvmpipe"}, true},
      {{.renderNode = true, .galliumDriver = "softpipe"}, true},
      {{.renderNode = true, .galliumDriver = "radeonsi"}, false},
      {{.renderNode = false, .forceCompositing = "1"}, false},
      {{.renderNode = true, .alwaysSoftware = "1", .forceCompositing = "1"}, false},
      {{.renderNode = false, .forceCompositing = "0"}, true},
      {{.renderNode = false, .forceCompositing = ""}, true},
  };
  for (const Case& c : cases) {
    const DrawingFacts& f = c.facts;
    // Facts that a case doesn't name keep their defaults. The null checks in the message matter,
    // since streaming a null char pointer is undefined.
    EXPECT_EQ(drawWithoutGl(f), c.withoutGl)
        << "node " << f.renderNode << " LIBGL_ALWAYS_SOFTWARE " << (f.alwaysSoftware ? f.alwaysSoftware : "unset")
        << " GALLIUM_DRIVER " << (f.galliumDriver ? f.galliumDriver : "unset") << " WEBKIT_FORCE_COMPOSITING_MODE "
        << (f.forceCompositing ? f.forceCompositing : "unset");
  }
}

}  // namespace
}  // namespace kelo::desk
