/*
 * Checks the lookup of machine-wide settings, each one a file under a component's folder, and that
 * a value, an absence and a failure stay three distinct results. The fixture builds a private root
 * for each process and test and names it through an Environment object, so the process's own
 * variables are left alone. A test puts an entry on disk and then calls read_setting: the outer
 * result tells failure, the optional inside it tells absence.
 */
#include "quarvelline/base/installed_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace qv::installed {
namespace {

class InstalledSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qv_installed_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a folder of this
    // name.
    std::filesystem::remove_all(root_);
    // Only "engine" is made; the missing-folder case relies on "gui" not being there.
    std::filesystem::create_directories(root_ / "engine");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Environment environment() const { return Environment({{std::string(kRootVariable), root_.string()}}); }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a read. Opening truncates, so each case replaces the one before.
  void write(std::string_view bytes) const {
    std::ofstream(root_ / "engine" / "Port", std::ios::binary) << bytes;
  }

  std::filesystem::path root_;
};

TEST(InstalledSettingsPathTest, DefaultRootUnlessTheVariableNamesAnother) {
  EXPECT_EQ(setting_path(Environment(), "engine", "Port"), "/etc/quarvelline/engine/Port");
  // A variable set to the empty text counts as unset.
  EXPECT_EQ(setting_path(Environment(Environment::Variables{{"QUARVELLINE_MACHINE_SETTINGS", ""}}), "engine", "Port"),
            "/etc/quarvelline/engine/Port");
  EXPECT_EQ(setting_path(Environment(Environment::Variables{{"QUARVELLINE_MACHINE_SETTINGS", "/tmp/m"}}), "engine", "Port"),
            "/tmp/m/engine/Port");
}

TEST_F(InstalledSettingsTest, MissingFolderOrFileIsNoSetting) {
  auto missing_file = read_setting(environment(), "engine", "Port");
  ASSERT_TRUE(missing_file.has_value());
  EXPECT_FALSE(missing_file->has_value());
  auto missing_folder = read_setting(environment(), "gui", "Port");
  ASSERT_TRUE(missing_folder.has_value());
  EXPECT_FALSE(missing_folder->has_value());
}

TEST_F(InstalledSettingsTest, ReadsTheTextAsStoredWithoutTrailingNuls) {
  struct Case { std::string stored; std::string want; };
  // The NUL case passes its length, 6, because a string built from the bare literal would end
  // after "9000".
  const Case cases[] = {
      {"8080", "8080"}, {" 8080\n", " 8080\n"}, {std::string("9000\0\0", 6), "9000"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write(c.stored);
    auto got = read_setting(environment(), "engine", "Port");
    ASSERT_TRUE(got.has_value()) << got.error().description;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want);
  }
}

TEST_F(InstalledSettingsTest, AnEntryThatExistsButIsNoReadableFileIsAFailureNotAbsence) {
  std::filesystem::create_directories(root_ / "engine" / "Folder");
  auto folder = read_setting(environment(), "engine", "Folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().description, "not a regular file");

  // A FIFO must not block the reader.
  ASSERT_EQ(::mkfifo((root_ / "engine" / "Fifo").c_str(), 0600), 0);
  // Nobody opens the pipe for writing, so a plain blocking open would wait here for ever.
  auto fifo = read_setting(environment(), "engine", "Fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().description, "not a regular file");

  // One byte past the limit is the smallest size that must be refused.
  write(std::string(kMaxSettingBytes + 1, '1'));
  auto big = read_setting(environment(), "engine", "Port");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().description, "larger than 4096 bytes");

  // The component folder is a file: the system's own error, not "not found".
  std::filesystem::remove_all(root_ / "engine");
  std::ofstream(root_ / "engine") << "x";
  auto not_a_folder = read_setting(environment(), "engine", "Port");
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_NE(not_a_folder.error().description.find("Not a directory"), std::string::npos)
      << not_a_folder.error().description;
}

}  // namespace
}  // namespace qv::installed
