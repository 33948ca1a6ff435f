#pragma once

#include <optional>
#include <string_view>

namespace qv::gui {

// How the window's web view draws its page once the window is shown: composited in hardware,
// as the web view does by default, only where the display offers a GL renderer that a GPU
// stands behind. Without one (a virtual display, many virtual machines and remote desktops)
// the page is drawn in software: composited through a software rasterizer, the view leaves
// parts of the page where they were when it scrolls, until the window is resized.
enum class Compositing { hardware, software };

// From the renderer the display's GL names (GL_RENDERER), or nothing when the display offers no
// GL at all: software for none, and for Mesa's software rasterizers (llvmpipe, softpipe,
// swrast, also behind zink) and the other software renderers ("Software Rasterizer").
Compositing compositing_for(std::optional<std::string_view> gl_renderer);

}  // namespace qv::gui
