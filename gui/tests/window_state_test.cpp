/*
 * Checks that window placements survive a save and reload through a JSON file, and that desktop
 * folders are derived from environment variables. The placement tests run a store against files on
 * disk, saving under a label and comparing what loads back, with damaged content or injected file
 * system faults in between. Each of these tests uses its own subfolder, so no saved state passes
 * between them. The path test is a table of variables and expected results, and touches no store.
 */
#include "quarvelline/gui/window_state.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "quarvelline/base/files.h"
#include "quarvelline/gui/desktop_paths.h"
#include "quarvelline/testing/test_folder.h"

namespace qv::gui {
namespace {

std::filesystem::path fresh_folder(std::string_view name) {
  return qv::testing::test_folder("window_state") / name;
}

TEST(WindowStateTest, SavesAndLoadsPerLabel) {
  const auto folder = fresh_folder("round_trip") / "config";
  // The test never creates the "config" folder, so the first save has to succeed without it.
  WindowStateStore store(files::real_file_system(), folder);
  EXPECT_EQ(store.load("main"), std::nullopt);
  // The six numbers all differ and one is negative, so swapped fields or a lost sign would break
  // the comparison.
  WindowPlacement main{1400, 900, -20, 30, 5, 6, true, true, true, false};
  ASSERT_TRUE(store.save("main", main));
  WindowPlacement other{};
  other.fullscreen = true;
  ASSERT_TRUE(store.save("other", other));
  // Loaded after "other" was saved to the same file: saving one label must keep the rest.
  EXPECT_EQ(store.load("main"), main);
  EXPECT_EQ(store.load("other"), other);
  EXPECT_EQ(store.file(), folder / ".window-state.json");
}

TEST(WindowStateTest, DamagedFilesLoadNothingAndAreReplaced) {
  const auto folder = fresh_folder("damaged");
  std::filesystem::create_directories(folder);
  // From unparsable text to well-formed JSON of the wrong shape. In the entry with width -1 the
  // other fields are plausible, so the negative size is what must get it refused.
  const std::string_view cases[] = {
      "", "{", "[]", "null", "{\"main\": 5}", "{\"main\": {\"width\": \"wide\"}}", "{\"main\": {}}",
      "{\"main\": {\"width\": -1, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, \"maximized\": true, "
      "\"visible\": true, \"decorated\": true, \"fullscreen\": false}}",
      "\xFF\xFE garbage",
  };
  WindowStateStore store(files::real_file_system(), folder);
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    // Overwrites the good file that the previous round's save left, so every case starts damaged.
    ASSERT_TRUE(files::write_atomic(files::real_file_system(), store.file(), text));
    EXPECT_EQ(store.load("main"), std::nullopt);
    WindowPlacement placement{};
    placement.maximized = true;
    ASSERT_TRUE(store.save("main", placement));
    EXPECT_EQ(store.load("main"), placement);
  }
}

// A save that fails halfway leaves the previous file whole.
TEST(WindowStateTest, AFailedSaveKeepsTheOldFile) {
  const auto folder = fresh_folder("faulty");
  files::FaultyFileSystem faulty(files::real_file_system());
  WindowStateStore store(faulty, folder);
  WindowPlacement before{};
  ASSERT_TRUE(store.save("main", before));
  WindowPlacement after{};
  after.maximized = true;
  // Whichever step fails, the load must still give `before`, which differs from `after` only in
  // `maximized`.
  for (const auto op : {files::FaultyFileSystem::Op::write, files::FaultyFileSystem::Op::sync,
                        files::FaultyFileSystem::Op::rename}) {
    faulty.fail(op, 1);
    auto saved = store.save("main", after);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("Failed to save the window state: ")) << saved.error().message();
    EXPECT_EQ(store.load("main"), before);
  }
  faulty.stop_short(1);
  EXPECT_FALSE(store.save("main", after));
  EXPECT_EQ(store.load("main"), before);
  // No reset comes first: the same store must recover once the injected faults are used up.
  ASSERT_TRUE(store.save("main", after));
  EXPECT_TRUE(faulty.durable(store.file()));
}

TEST(WindowStateTest, DesktopPathsTable) {
  struct Case {
    Environment::Variables variables;
    std::optional<DesktopPaths> want;
  };
  const std::string id(kAppIdentifier);
  // A relative XDG_CONFIG_HOME is passed over for /home/u/.config, while a relative HOME gives no
  // paths at all. XDG_RUNTIME_DIR is used without the identifier appended, unlike the other three.
  const Case cases[] = {
      {{{"HOME", "/home/u"}},
       DesktopPaths{"/home/u/.config/" + id, "/home/u/.local/share/" + id, "/home/u/.cache/" + id,
                    "/tmp/" + id + "-" + std::to_string(::getuid())}},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/k"},
        {"XDG_RUNTIME_DIR", "/run/user/1"}},
       DesktopPaths{"/c/" + id, "/d/" + id, "/k/" + id, "/run/user/1"}},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative"}, {"XDG_RUNTIME_DIR", ""}},
       DesktopPaths{"/home/u/.config/" + id, "/home/u/.local/share/" + id, "/home/u/.cache/" + id,
                    "/tmp/" + id + "-" + std::to_string(::getuid())}},
      {{}, std::nullopt},
      {{{"HOME", "relative"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto paths = desktop_paths(Environment(c.variables));
    ASSERT_EQ(paths.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(paths->config, c.want->config);
    EXPECT_EQ(paths->data, c.want->data);
    EXPECT_EQ(paths->cache, c.want->cache);
    EXPECT_EQ(paths->runtime, c.want->runtime);
  }
}

}  // namespace
}  // namespace qv::gui
