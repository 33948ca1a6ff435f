/*
 * Checks a wrapper around a file system that can revoke a folder, after which calls on paths in
 * it, and on files made or opened there before, are refused with the given reason. The first test
 * runs a table of calls after a revocation and looks at the disk through the real file system to
 * see that nothing changed. The second uses HeldWrites to stop a write halfway and shows that
 * revoke waits for it while new calls are already refused. The last checks that there is one
 * shared wrapper for each file system.
 */
#include "quarvelline/base/revocable_folders.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "quarvelline/base/files.h"

namespace qv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RevocableFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_revocable_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    // The name begins with "run", so a check that compared paths as plain text instead of by
    // component would wrongly refuse calls here.
    fs::create_directories(dir_ / "runner");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// Every call on the revoked folder, and every call of a file made there before, fails and
// changes nothing; a folder beside it (whose name begins alike) goes on.
TEST_F(RevocableFoldersTest, EveryCallOnARevokedFolderIsRefusedAndChangesNothing) {
  RevocableFolders gated(real_file_system());
  const fs::path run = dir_ / "run";
  ASSERT_TRUE(write_atomic(gated, run / "before.json", "kept"));
  // This file and the reader below stay open across the revocation; later calls through them pass
  // no path, so the refusal has to follow the object itself.
  auto open_file = gated.create(run / "open.part");
  ASSERT_TRUE(open_file);
  ASSERT_TRUE((*open_file)->write("half"));
  auto reader = gated.open(run / "before.json");
  ASSERT_TRUE(reader);

  gated.revoke(run, "the run was abandoned");
  char buffer[8];
  // These two turn either kind of return into an optional error, so that the table can hold all
  // calls under one type. An empty optional means the call went through.
  const auto status = [](Status<FileError> s) { return s ? std::nullopt : std::optional(s.error()); };
  const auto result = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
  struct Case {
    std::string what;
    std::function<std::optional<FileError>()> call;
  };
  // For a rename it is enough that either end lies in the revoked folder.
  const Case cases[] = {
      {"write of a file made before", [&] { return status((*open_file)->write("more")); }},
      {"sync of a file made before", [&] { return status((*open_file)->sync()); }},
      {"close of a file made before", [&] { return status((*open_file)->close()); }},
      {"read of a file opened before", [&] { return result((*reader)->read_at(0, buffer)); }},
      {"create", [&] { return result(gated.create(run / "after.part")); }},
      {"create below it", [&] { return result(gated.create(run / "feed" / "after.part")); }},
      {"rename within", [&] { return status(gated.rename(run / "open.part", run / "moved.part")); }},
      {"rename out of it", [&] { return status(gated.rename(run / "open.part", dir_ / "runner" / "moved.part")); }},
      {"rename into it", [&] { return status(gated.rename(dir_ / "runner" / "x", run / "x")); }},
      {"remove", [&] { return status(gated.remove(run / "before.json")); }},
      {"remove_all", [&] { return status(gated.remove_all(run)); }},
      {"create_directories", [&] { return status(gated.create_directories(run / "sub")); }},
      {"sync_directory", [&] { return status(gated.sync_directory(run)); }},
      {"list", [&] { return result(gated.list(run)); }},
      {"the folder named unlike", [&] { return result(gated.stat(run / "." / "before.json")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refused = c.call();
    ASSERT_TRUE(refused.has_value());
    // Failure alone would prove little, since some calls would fail on the disk anyway: "runner/x"
    // and "run/feed" do not exist. The reason in the message and the code operation_canceled show
    // that the wrapper refused the call.
    EXPECT_NE(refused->message().find(": the run was abandoned"), std::string::npos) << refused->message();
    EXPECT_EQ(refused->code(), std::make_error_code(std::errc::operation_canceled));
  }
  EXPECT_FALSE(write_atomic(gated, run / "before.json", "replaced"));
  // Read through the real file system, because the wrapper refuses reads in this folder too.
  EXPECT_EQ(*read_all(real_file_system(), run / "before.json"), "kept");
  EXPECT_TRUE(fs::exists(run / "open.part"));
  EXPECT_FALSE(fs::exists(run / "after.part"));
  EXPECT_FALSE(fs::exists(run / "sub"));
  // Beside it: "runner" and a folder whose name begins with the revoked one's.
  EXPECT_TRUE(write_atomic(gated, dir_ / "runner" / "runner.json", "{}"));
  EXPECT_TRUE(gated.create_directories(dir_ / "run-2"));
  EXPECT_TRUE(write_atomic(gated, dir_ / "run-2" / "info.json", "{}"));
}

// A file system whose writes wait at a gate of the test's until it is opened.
class HeldWrites final : public FileSystem {
 public:
  // Passes calls on to the real file, but a write first waits at the owner's gate. It keeps a
  // reference to the owner, so the HeldWrites must outlive the files it made.
  struct Held final : WritableFile {
    Held(HeldWrites& owner, std::unique_ptr<WritableFile> inner) : owner_(owner), inner_(std::move(inner)) {}
    Status<FileError> write(std::string_view bytes) override {
      owner_.hold();
      return inner_->write(bytes);
    }
    Status<FileError> sync() override { return inner_->sync(); }
    Status<FileError> close() override { return inner_->close(); }
    HeldWrites& owner_;
    std::unique_ptr<WritableFile> inner_;
  };

  // Only files made here are wrapped; the other calls go straight to the real file system and do
  // not wait.
  Result<std::unique_ptr<WritableFile>, FileError> create(const fs::path& p) override {
    auto made = real_file_system().create(p);
    if (!made) return std::unexpected(made.error());
    return std::make_unique<Held>(*this, std::move(*made));
  }
  Status<FileError> rename(const fs::path& a, const fs::path& b) override { return real_file_system().rename(a, b); }
  Status<FileError> remove(const fs::path& p) override { return real_file_system().remove(p); }
  Status<FileError> remove_all(const fs::path& p) override { return real_file_system().remove_all(p); }
  Result<std::unique_ptr<ReadableFile>, FileError> open(const fs::path& p) override { return real_file_system().open(p); }
  Status<FileError> sync_directory(const fs::path& p) override { return real_file_system().sync_directory(p); }
  Status<FileError> sync_file(const fs::path& p) override { return real_file_system().sync_file(p); }
  Status<FileError> create_directories(const fs::path& p) override { return real_file_system().create_directories(p); }
  Result<std::vector<std::string>, FileError> list(const fs::path& p) override { return real_file_system().list(p); }
  Result<FileInfo, FileError> stat(const fs::path& p) override { return real_file_system().stat(p); }

  // Waits (at most 20 s) until a write waits at the gate.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    // The flag stays set once a write has arrived, so a write that came before this call counts as
    // well. On a timeout the result is false.
    return changed_.wait_for(lock, 20s, [&] { return holding_; });
  }
  // The gate is not closed again: later writes pass without waiting.
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Announces the write before it waits, which is what wait_until_held looks for. The wait
  // releases the mutex, so open_gate can take it. The test and the writer share one condition
  // variable, hence notify_all and a predicate on each side.
  void hold() {
    std::unique_lock lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool open_ = false;
};

// The revocation waits for the call under way, which goes through whole; the calls after it
// are refused.
TEST_F(RevocableFoldersTest, TheRevocationWaitsForTheCallUnderWay) {
  // Declared before the wrapper and the file, so that it is destroyed after both.
  HeldWrites held;
  RevocableFolders gated(held);
  const fs::path run = dir_ / "run";
  auto file = gated.create(run / "part");
  ASSERT_TRUE(file);
  // Set by the writer thread and read after its join, so it needs no lock; "revoked" is read while
  // its thread may still run and is therefore atomic.
  Status<FileError> written;
  std::thread writer([&] { written = (*file)->write("all of it"); });
  ASSERT_TRUE(held.wait_until_held()) << "the write did not reach the file system";
  std::atomic<bool> revoked{false};
  std::thread revoking([&] {
    gated.revoke(run, "the run was abandoned");
    revoked = true;
  });
  // Once the refusals have begun, the revocation still waits for the write at the gate.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!gated.refusal(run / "part")) ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the revocation did not begin";
  // Must return while the write is still held: if it waited for that write, the test would hang,
  // as the gate is opened further down.
  EXPECT_FALSE((*file)->sync()) << "a call after the revocation began is refused";
  EXPECT_FALSE(revoked.load());
  // Has to come before the joins, since the writer waits for the gate and the revocation waits for
  // the writer.
  held.open_gate();
  writer.join();
  revoking.join();
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_TRUE(revoked.load());
  // The write ended after the refusals had begun, yet its bytes are all there.
  EXPECT_EQ(*read_all(real_file_system(), run / "part"), "all of it");
  EXPECT_FALSE((*file)->write("more"));
}

// One for each file system, for the life of the process.
TEST_F(RevocableFoldersTest, OneForEachFileSystem) {
  HeldWrites other;
  EXPECT_EQ(&RevocableFolders::over(real_file_system()), &RevocableFolders::over(real_file_system()));
  EXPECT_NE(&RevocableFolders::over(real_file_system()), &RevocableFolders::over(other));
}

}  // namespace
}  // namespace qv::files
