#include "quarvelline/base/files.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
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
  ASSERT_TRUE(write_atomic(real_file_system(), file, "first version, longer"));
  ASSERT_TRUE(write_atomic(real_file_system(), file, "second"));
  EXPECT_EQ(*read_all(real_file_system(), file), "second");
  EXPECT_EQ(entries(), 1u);
}

// Each step of an atomic write failing halfway: the old file stays whole and no temporary
// file is left behind. Once the rename has happened the new content stands, but a failed
// folder sync is still reported.
TEST_F(FilesTest, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
  using Op = FaultyFileSystem::Op;
  struct Case {
    const char* name;
    Op op;
    bool short_write;
    std::string error;  // how the message starts
    std::string left;   // the target's content afterwards
  };
  const Case cases[] = {
      {"create", Op::create, false, "Failed to create ", "old"},
      {"write", Op::write, false, "Failed to write ", "old"},
      {"write stops short", Op::write, true, "Failed to write ", "old"},
      {"sync", Op::sync, false, "Failed to sync ", "old"},
      {"close", Op::close, false, "Failed to close ", "old"},
      {"rename", Op::rename, false, "Failed to rename ", "old"},
      {"folder sync", Op::sync_directory, false, "Failed to sync folder ", "the new content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / "runner.json";
    ASSERT_TRUE(write_atomic(real_file_system(), file, "old"));
    FaultyFileSystem fs{real_file_system()};
    if (c.short_write) {
      fs.stop_short(1);
    } else {
      fs.fail(c.op, 1, ENOSPC);
    }
    auto written = write_atomic(fs, file, "the new content");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message().rfind(c.error, 0), 0u) << written.error().message();
    EXPECT_NE(written.error().message().find("No space left on device"), std::string::npos);
    EXPECT_EQ(*read_all(real_file_system(), file), c.left);
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(FilesTest, RealFailuresLeaveNothingBehind) {
  auto written = write_atomic(real_file_system(), dir_ / "sub" / "x.json", "x");  // the folder does not exist
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message().rfind("Failed to create ", 0), 0u);

  // A target that is a folder cannot be replaced: the temporary is cleaned up.
  std::filesystem::create_directories(dir_ / "taken");
  written = write_atomic(real_file_system(), dir_ / "taken", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message().rfind("Failed to rename ", 0), 0u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, AnAtomicWriteSyncsTheFileOnceAndTheFolderOnce) {
  FaultyFileSystem fs{real_file_system()};
  ASSERT_TRUE(write_atomic(fs, dir_ / "a.json", "a"));
  using Op = FaultyFileSystem::Op;
  EXPECT_EQ(fs.calls(Op::sync), 1u);
  EXPECT_EQ(fs.calls(Op::sync_directory), 1u);
  EXPECT_EQ(fs.calls(Op::rename), 1u);
  EXPECT_EQ(fs.calls(Op::remove), 0u);
}

TEST_F(FilesTest, AnUnsyncedAtomicWriteIsRenamedIntoPlaceWithoutSyncs) {
  FaultyFileSystem fs{real_file_system()};
  ASSERT_TRUE(write_atomic(fs, dir_ / "a.part", "a", Durability::unsynced));
  using Op = FaultyFileSystem::Op;
  EXPECT_EQ(fs.calls(Op::sync), 0u);
  EXPECT_EQ(fs.calls(Op::sync_directory), 0u);
  EXPECT_EQ(fs.calls(Op::rename), 1u);
  EXPECT_FALSE(fs.durable(dir_ / "a.part"));
  EXPECT_EQ(entries(), 1u);
}

// What a crash of the machine would take back: a file's contents until they are synced, its
// name until its folder is synced after it was created or renamed there.
TEST_F(FilesTest, TheFaultyFileSystemKnowsWhatACrashWouldTakeBack) {
  using Op = FaultyFileSystem::Op;
  FaultyFileSystem fs{real_file_system()};
  auto unsynced = [&](const std::filesystem::path& path) {
    TempFileGuard guard(fs, path);
    auto file = fs.create(guard.path());
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write("rows"));
    ASSERT_TRUE((*file)->close());
    ASSERT_TRUE(guard.commit_unsynced());
  };
  const auto part = dir_ / "a.part-00000.parquet";
  unsynced(part);
  EXPECT_FALSE(fs.durable(part));
  EXPECT_EQ(fs.calls(Op::sync), 0u);
  EXPECT_EQ(fs.calls(Op::sync_directory), 0u);
  ASSERT_TRUE(fs.sync_file(part));
  EXPECT_FALSE(fs.durable(part)) << "its name is not synced yet";
  ASSERT_TRUE(fs.sync_directory(dir_));
  EXPECT_TRUE(fs.durable(part));

  // Synced names without synced contents are not enough either; a rename needs the folder again.
  const auto other = dir_ / "b.part-00000.parquet";
  unsynced(other);
  ASSERT_TRUE(fs.sync_directory(dir_));
  EXPECT_FALSE(fs.durable(other));
  ASSERT_TRUE(fs.sync_file(other));
  EXPECT_TRUE(fs.durable(other));
  ASSERT_TRUE(fs.rename(other, dir_ / "c.parquet"));
  EXPECT_FALSE(fs.durable(dir_ / "c.parquet"));
  ASSERT_TRUE(fs.sync_directory(dir_));
  EXPECT_TRUE(fs.durable(dir_ / "c.parquet"));

  // Bytes written after a sync are not durable until the next one, whether that is the file's
  // own or one through its name.
  const auto growing = dir_ / "e.parquet";
  {
    auto file = fs.create(growing);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write("head"));
    ASSERT_TRUE(fs.sync_file(growing));
    ASSERT_TRUE(fs.sync_directory(dir_));
    EXPECT_TRUE(fs.durable(growing));
    ASSERT_TRUE((*file)->write("tail"));
    EXPECT_FALSE(fs.durable(growing)) << "its tail is not synced";
    ASSERT_TRUE((*file)->sync());
    EXPECT_TRUE(fs.durable(growing));
    ASSERT_TRUE((*file)->write("more"));
    EXPECT_FALSE(fs.durable(growing));
    ASSERT_TRUE(fs.sync_file(growing));
    EXPECT_TRUE(fs.durable(growing));
    ASSERT_TRUE((*file)->close());
  }

  // An atomic write is durable as it returns; a file made elsewhere counts as durable.
  ASSERT_TRUE(write_atomic(fs, dir_ / "state.json", "{}"));
  EXPECT_TRUE(fs.durable(dir_ / "state.json"));
  std::ofstream(dir_ / "outside") << "x";
  EXPECT_TRUE(fs.durable(dir_ / "outside"));

  // A failed sync leaves the contents as they were; the real one names the file it could not sync.
  const auto failing = dir_ / "d.part-00000.parquet";
  unsynced(failing);
  ASSERT_TRUE(fs.sync_directory(dir_));
  fs.fail(Op::sync_file, 1);
  EXPECT_FALSE(fs.sync_file(failing));
  EXPECT_FALSE(fs.durable(failing));
  auto missing = real_file_system().sync_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("Failed to sync {}: No such file or directory", (dir_ / "missing").string()));
}

// Synced contents without a synced folder: after a crash the old file or the new one, each whole.
TEST_F(FilesTest, AnAtomicWriteOfItsContentsOnlyLeavesItsFolderUnsynced) {
  using Op = FaultyFileSystem::Op;
  FaultyFileSystem fs{real_file_system()};
  const auto record = dir_ / "runner.json";
  ASSERT_TRUE(write_atomic(fs, record, "old"));
  ASSERT_TRUE(write_atomic(fs, record, "new", Durability::contents));
  EXPECT_EQ(fs.calls(Op::sync), 2u);
  EXPECT_EQ(fs.calls(Op::sync_directory), 1u);
  EXPECT_EQ(fs.calls(Op::rename), 2u);
  EXPECT_TRUE(fs.whole_after_crash(record));
  EXPECT_FALSE(fs.durable(record)) << "its new name is not synced";
  EXPECT_EQ(read_all(fs, record).value_or(""), "new");
  EXPECT_EQ(entries(), 1u);
  ASSERT_TRUE(write_atomic(fs, record, "torn", Durability::unsynced));
  EXPECT_FALSE(fs.whole_after_crash(record));
}

// A folder made through it is a new name in its parent, each missing level of it, until the
// parent is synced.
TEST_F(FilesTest, TheFaultyFileSystemFollowsTheFoldersItMakes) {
  FaultyFileSystem fs{real_file_system()};
  const auto runs = dir_ / "runs";
  const auto run = runs / "run";
  ASSERT_TRUE(fs.create_directories(run));
  EXPECT_FALSE(fs.durable(runs));
  EXPECT_FALSE(fs.durable(run));
  ASSERT_TRUE(fs.sync_directory(dir_));
  EXPECT_TRUE(fs.durable(runs));
  EXPECT_FALSE(fs.durable(run));
  ASSERT_TRUE(fs.sync_directory(runs));
  EXPECT_TRUE(fs.durable(run));
  // Made again, it is the same folder; one made elsewhere counts as durable.
  ASSERT_TRUE(fs.create_directories(run));
  EXPECT_TRUE(fs.durable(run));
  std::filesystem::create_directories(dir_ / "outside");
  EXPECT_TRUE(fs.durable(dir_ / "outside"));
}

TEST_F(FilesTest, FaultsCountFromWhenTheyAreSetAndHitOnlyTheirCall) {
  using Op = FaultyFileSystem::Op;
  FaultyFileSystem fs{real_file_system()};
  ASSERT_TRUE(write_atomic(fs, dir_ / "a", "1"));
  fs.fail(Op::rename, 2);  // the second rename from now on
  EXPECT_TRUE(write_atomic(fs, dir_ / "b", "2"));
  auto failed = write_atomic(fs, dir_ / "c", "3");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Input/output error"), std::string::npos);
  EXPECT_TRUE(write_atomic(fs, dir_ / "c", "3"));
  EXPECT_EQ(*fs.list(dir_), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FilesTest, RealFileSystemListsAndStats) {
  FileSystem& fs = real_file_system();
  ASSERT_TRUE(fs.create_directories(dir_ / "x" / "y"));
  ASSERT_TRUE(write_atomic(fs, dir_ / "b.txt", "12345"));
  EXPECT_EQ(*fs.list(dir_), (std::vector<std::string>{"b.txt", "x"}));
  const FileInfo b = *fs.stat(dir_ / "b.txt");
  EXPECT_EQ(b, (FileInfo{FileInfo::Kind::regular, 5, b.modified_ns}));
  EXPECT_GT(b.modified_ns, 0);
  EXPECT_EQ(fs.stat(dir_ / "x")->kind, FileInfo::Kind::directory);
  EXPECT_EQ(fs.stat(dir_ / "missing").error().message().rfind("Failed to stat ", 0), 0u);
  EXPECT_EQ(fs.list(dir_ / "missing").error().message().rfind("Failed to list ", 0), 0u);
  ASSERT_TRUE(fs.remove(dir_ / "b.txt"));
  EXPECT_EQ(fs.remove(dir_ / "b.txt").error().message().rfind("Failed to remove ", 0), 0u);
  EXPECT_FALSE(fs.create(dir_ / "x").has_value());  // exists
}

TEST_F(FilesTest, GuardRemovesWhatItOwnsUnlessCommitted) {
  std::filesystem::path kept;
  {
    TempFileGuard guard(real_file_system(), dir_ / "a.parquet");
    std::ofstream(guard.path()) << "partial";
    kept = guard.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  TempFileGuard guard(real_file_system(), dir_ / "b.parquet");
  std::ofstream(guard.path()) << "whole";  // the writer syncs; the guard renames
  ASSERT_TRUE(guard.commit());
  EXPECT_EQ(*read_all(real_file_system(), dir_ / "b.parquet"), "whole");
}

TEST_F(FilesTest, ReadAllRefusesOversizedFiles) {
  ASSERT_TRUE(write_atomic(real_file_system(), dir_ / "big", std::string(100, 'x')));
  auto read = read_all(real_file_system(), dir_ / "big", 10);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("larger than 10 bytes"), std::string::npos);
  EXPECT_FALSE(read_all(real_file_system(), dir_ / "missing"));
}

TEST_F(FilesTest, ReadsRemovalsAndListingsGoThroughTheSeamAndFailOnRequest) {
  FileSystem& real = real_file_system();
  ASSERT_TRUE(write_atomic(real_file_system(), dir_ / "a.txt", std::string(10'000, 'a')));
  std::filesystem::create_directories(dir_ / "tree" / "deep");
  ASSERT_TRUE(write_atomic(real_file_system(), dir_ / "tree" / "deep" / "b.txt", "b"));

  // Reads at offsets, short only at the end; a folder is no file to read.
  auto file = real.open(dir_ / "a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->size(), 10'000U);
  std::string buffer(16, '\0');
  EXPECT_EQ((*file)->read_at(9'990, buffer).value_or(0), 10U);
  EXPECT_EQ((*file)->read_at(20'000, buffer).value_or(1), 0U);
  EXPECT_EQ(real.open(dir_ / "tree").error().message(), fmt::format("Failed to open {}: Is a directory", (dir_ / "tree").string()));
  EXPECT_GT(real.stat(dir_ / "a.txt")->modified_ns, 0);
  EXPECT_TRUE(exists(real, dir_ / "a.txt").value_or(false));
  EXPECT_FALSE(exists(real, dir_ / "none").value_or(true));

  // Each call fails when asked, with the path and the system's words.
  struct Case {
    FaultyFileSystem::Op op;
    std::uint64_t nth;
    std::string want;
  };
  const std::string a = (dir_ / "a.txt").string();
  const Case cases[] = {
      {FaultyFileSystem::Op::open, 1, fmt::format("Failed to open {}: Input/output error", a)},
      {FaultyFileSystem::Op::read, 1, fmt::format("Failed to read {}: Input/output error", a)},
      {FaultyFileSystem::Op::read, 2, fmt::format("Failed to read {}: Input/output error", a)},
      {FaultyFileSystem::Op::read, 3, ""},  // the whole file took two reads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FaultyFileSystem faulty{real_file_system()};
    faulty.fail(c.op, c.nth);
    auto read = read_all(faulty, dir_ / "a.txt", 100'000);
    if (c.want.empty()) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->size(), 10'000U);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.want);
  }
  FaultyFileSystem faulty{real_file_system()};
  faulty.fail(FaultyFileSystem::Op::remove_all, 1);
  EXPECT_EQ(faulty.remove_all(dir_ / "tree").error().message(),
            fmt::format("Failed to remove {}: Input/output error", (dir_ / "tree").string()));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tree" / "deep" / "b.txt"));
  ASSERT_TRUE(faulty.remove_all(dir_ / "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tree"));
  EXPECT_TRUE(faulty.remove_all(dir_ / "tree"));  // already gone
}

TEST_F(FilesTest, TemporaryNamesAreKnownByTheirFormAlone) {
  // What the writer makes is recognised, whatever the target's name holds.
  for (const auto& target : {"runner.json", "a.tmp-1-2", "x", ".hidden", "feed.parquet.tmp-3-4"}) {
    SCOPED_TRACE(target);
    const std::string name = temporary_sibling(dir_ / target).filename().string();
    EXPECT_TRUE(is_temporary_sibling_name(name)) << name;
  }
  struct Case {
    std::string_view name;
    bool temporary;
  };
  const Case cases[] = {
      {".info.json.tmp-123-0", true},
      {".a.tmp-1-99999999999999999999", true},
      {"info.json", false},
      {"info.json.tmp-1-2", false},      // no leading dot
      {".tmp-1-2", false},               // no target name
      {"..tmp-1-2", false},              // the target name cannot be "."
      {".info.json.tmp-1-", false},
      {".info.json.tmp--2", false},
      {".info.json.tmp-1-2x", false},
      {".info.json.tmp-1-2.bak", false},
      {".info.json.tmp-a-2", false},
      {".info.json.tmp-1", false},
      {".info.json.tmp-", false},
      {".info.json.part-00001.parquet", false},
      {"config.yaml.tmp", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_sibling_name(c.name), c.temporary) << "\"" << c.name << "\"";
  // Oversized names are judged like the others, without trouble.
  EXPECT_TRUE(is_temporary_sibling_name("." + std::string(100'000, 'n') + ".tmp-1-2"));
  EXPECT_FALSE(is_temporary_sibling_name("." + std::string(100'000, '7') + ".tmp-1-2-"));
}

}  // namespace
}  // namespace qv::files
