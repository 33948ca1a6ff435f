/*
 * Remembers window placements in one JSON file, an object with an entry for each window label.
 * Loading parses the file and converts a single entry, while saving reads it all again, replaces
 * one entry and writes the whole object back. A missing or damaged file counts as no saved state
 * rather than as an error.
 */
#include "quarvelline/gui/window_state.h"

#include "quarvelline/base/files.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/log.h"

namespace qv::gui {

auto json_description(json::type_t<WindowPlacement>) {
  using P = WindowPlacement;
  // These names are the keys in the saved file, so renaming one changes the format that existing
  // files are read with.
  return json::record<P>("WindowPlacement", json::field("width", &P::width), json::field("height", &P::height),
                         json::field("x", &P::x), json::field("y", &P::y), json::field("prev_x", &P::prev_x),
                         json::field("prev_y", &P::prev_y), json::field("maximized", &P::maximized),
                         json::field("visible", &P::visible), json::field("decorated", &P::decorated),
                         json::field("fullscreen", &P::fullscreen));
}

namespace {

constexpr log::Target kLog("GUI_WINDOW");
// 1048576 bytes, the limit given to the read of the state file.
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 20;

// The whole file as an object of labels; nothing when it is missing or damaged.
std::optional<json::Object> read_all_entries(files::FileSystem& fs, const std::filesystem::path& file) {
  auto present = files::exists(fs, file);
  // A missing file is normal before the first save, so nothing is logged.
  if (!present || !*present) return std::nullopt;
  auto text = files::read_all(fs, file, kMaxStateBytes);
  if (!text) {
    kLog.warn("The window state {} cannot be read: {}", file.string(), text.error().message());
    return std::nullopt;
  }
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) {
    kLog.warn("The window state {} is damaged ({}); it is replaced at the next save", file.string(),
              value ? std::string("not an object") : value.error().message());
    return std::nullopt;
  }
  return value->as_object();
}

}  // namespace

std::optional<WindowPlacement> WindowStateStore::load(std::string_view label) const {
  auto entries = read_all_entries(fs_, file_);
  if (!entries) return std::nullopt;
  const json::Value* entry = entries->find(label);
  if (!entry) return std::nullopt;
  auto placement = json::read_from_value<WindowPlacement>(*entry);
  // Damage in one entry costs only that label its placement; the others still load.
  if (!placement) {
    kLog.warn("The window state of {} in {} is damaged: {}", label, file_.string(), placement.error().message());
    return std::nullopt;
  }
  return *placement;
}

Status<> WindowStateStore::save(std::string_view label, const WindowPlacement& placement) {
  // Starts from the entries on disk so that other labels survive. If the file cannot be used, the
  // new one holds this label alone.
  json::Object entries = read_all_entries(fs_, file_).value_or(json::Object{});
  entries.set(std::string(label), json::to_value(placement));
  if (auto made = fs_.create_directories(file_.parent_path()); !made) {
    return fail_wrapped("Failed to save the window state: {}", made.error());
  }
  // The atomic write means a reader finds either the old file or the complete new one.
  if (auto written = files::write_atomic(fs_, file_, json::dump(json::Value(std::move(entries)), json::Layout::pretty));
      !written) {
    return fail_wrapped("Failed to save the window state: {}", written.error());
  }
  return {};
}

}  // namespace qv::gui
