#include "quarvelline/base/files.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace qv::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_files_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  std::filesystem::path dir_;
};

TEST_F(FilesTest, WriteAtomicReplacesTheWholeFileAndLeavesNoTemporary) {
  auto file = dir_ / "runner.json";
  ASSERT_TRUE(write_atomic(file, "first version, longer"));
  ASSERT_TRUE(write_atomic(file, "second"));
  EXPECT_EQ(*read_all(file), "second");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFile) {
  auto file = dir_ / "sub" / "x.json";  // the folder does not exist
  auto written = write_atomic(file, "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("Failed to create"), std::string::npos);

  // A target that is a folder cannot be replaced: the temporary is cleaned up.
  std::filesystem::create_directories(dir_ / "taken");
  ASSERT_FALSE(write_atomic(dir_ / "taken", "x"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, GuardRemovesWhatItOwnsUnlessCommitted) {
  std::filesystem::path kept;
  {
    TempFileGuard guard(dir_ / "a.parquet");
    std::ofstream(guard.path()) << "partial";
    kept = guard.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  TempFileGuard guard(dir_ / "b.parquet");
  std::ofstream(guard.path()) << "whole";
  ASSERT_TRUE(guard.commit());
  EXPECT_EQ(*read_all(dir_ / "b.parquet"), "whole");
}

TEST_F(FilesTest, ReadAllRefusesOversizedFiles) {
  ASSERT_TRUE(write_atomic(dir_ / "big", std::string(100, 'x')));
  auto read = read_all(dir_ / "big", 10);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("larger than 10 bytes"), std::string::npos);
  EXPECT_FALSE(read_all(dir_ / "missing"));
}

}  // namespace
}  // namespace qv::files
