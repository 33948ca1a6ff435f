/*
 * Pins how the OpenGL renderer name chooses between hardware and software compositing, using one
 * table of names passed to compositing_for.
 */
#include "quarvelline/gui/compositing.h"

#include <gtest/gtest.h>

namespace qv::gui {
namespace {

TEST(CompositingTest, HardwareOnlyBehindAGpu) {
  struct Case {
    std::optional<std::string_view> renderer;
    Compositing want;
  };
  // No name and an empty name both mean software. A software rasterizer counts even when nested,
  // as llvmpipe is inside the zink name. "LLVM" alone proves nothing: the radeonsi and SVGA3D
  // names contain it and are still hardware.
  const Case cases[] = {
      {std::nullopt, Compositing::software},
      {"", Compositing::software},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::software},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", Compositing::software},
      {"softpipe", Compositing::software},
      {"Mesa X11 swrast", Compositing::software},
      {"Software Rasterizer", Compositing::software},
      {"GDI Generic Software Rasterizer", Compositing::software},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Compositing::hardware},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", Compositing::hardware},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", Compositing::hardware},
      {"virgl (Intel(R) UHD Graphics 620)", Compositing::hardware},
      {"SVGA3D; build: RELEASE;  LLVM;", Compositing::hardware},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renderer.value_or("(no GL)"));
    EXPECT_EQ(compositing_for(c.renderer), c.want);
  }
}

}  // namespace
}  // namespace qv::gui
