/*
 * Chooses software compositing when the GL renderer is unknown, has an empty name or is a known
 * software rasterizer, and hardware otherwise.
 */
#include "quarvelline/gui/compositing.h"

#include <array>
#include <string>

namespace qv::gui {

Compositing compositing_for(std::optional<std::string_view> gl_renderer) {
  if (!gl_renderer || gl_renderer->empty()) return Compositing::software;
  std::string renderer;
  // The names below are lower case, so "LLVMpipe (LLVM)" matches only after this step.
  for (const char c : *gl_renderer) renderer += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  constexpr std::array<std::string_view, 4> kSoftware{"llvmpipe", "softpipe", "swrast", "software rasterizer"};
  for (const std::string_view name : kSoftware) {
    if (renderer.find(name) != std::string::npos) return Compositing::software;
  }
  return Compositing::hardware;
}

}  // namespace qv::gui
