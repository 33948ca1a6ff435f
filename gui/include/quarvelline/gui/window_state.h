#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"

namespace qv::gui {

// A window's placement across runs, kept per window label in ".window-state.json". Size,
// position, maximised and full screen are restored; visibility always comes from the program.
struct WindowPlacement {
  std::uint32_t width = 1280;
  std::uint32_t height = 800;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

class WindowStateStore {
 public:
  WindowStateStore(files::FileSystem& fs, std::filesystem::path folder)
      : fs_(fs), file_(std::move(folder) / kWindowStateFile) {}

  const std::filesystem::path& file() const { return file_; }
  // The placement saved for `label`; nothing when there is none, or when the file is damaged
  // (a damaged file is logged and replaced at the next save).
  std::optional<WindowPlacement> load(std::string_view label) const;
  // Saves the placement of `label` atomically, keeping the other windows' entries.
  Status<> save(std::string_view label, const WindowPlacement& placement);

 private:
  files::FileSystem& fs_;
  std::filesystem::path file_;
};

}  // namespace qv::gui
