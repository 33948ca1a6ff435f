// The sealed file back end against real files: its format, what does not open, where the machine
// identity comes from, and failures of the file system and the random generator.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/secrets/sealed_file_key_store.h"
#include "support/secrets_fixture.h"

namespace qv::engine::secrets {
namespace {

using fixture::read_file;
using fixture::write_file;
namespace fs = std::filesystem;

// One reason stands for several causes: the tests get it from another identity, another label and
// altered bytes alike.
constexpr std::string_view kChanged = "it was sealed to another machine, or has been changed since it was written";

// Tests build settings, open a store from them, and read the reason for an unopenable file back
// from the captured log, because the store's own answer is just that the entry is absent.
class SealedFileKeyStoreTest : public ::testing::Test {
 protected:
  // Passing nullopt makes the store turn to identity_files. Neither of those files exists until a
  // test writes it.
  SealedFileSettings settings(std::optional<std::string> identity = std::string("machine-a")) {
    SealedFileSettings s;
    s.path = folder_.path() / "secrets.bin";
    s.identity = std::move(identity);
    s.identity_files = {folder_.path() / "etc-machine-id", folder_.path() / "dbus-machine-id"};
    s.file_system = file_system_;
    s.entropy = &system_entropy();
    return s;
  }
  // Returns null after recording the failure, so a test that goes on to use the store should
  // assert on it first.
  std::unique_ptr<SealedFileKeyStore> open(SealedFileSettings s) {
    auto store = SealedFileKeyStore::create(std::move(s));
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    return store ? std::move(*store) : nullptr;
  }
  std::unique_ptr<SealedFileKeyStore> open(std::optional<std::string> identity = std::string("machine-a")) {
    return open(settings(std::move(identity)));
  }
  // The reason of the last "does not open" warning.
  std::string last_reason() const {
    // Later matches overwrite earlier ones, so the newest warning wins; with no such warning the
    // result stays empty, which the killed-writer test relies on.
    std::string out;
    for (const auto& line : logs_.sink().lines()) {
      const std::string_view m = line.message;
      const auto start = m.find("does not open on this machine (");
      if (start == std::string_view::npos) continue;
      const auto from = start + std::string_view("does not open on this machine (").size();
      // Searched from the end, so the reason is taken up to the last closing phrase even if it
      // holds parentheses of its own.
      const auto end = m.rfind("); treating it as empty");
      out = std::string(m.substr(from, end - from));
    }
    return out;
  }

  fixture::TempFolder folder_;
  fixture::LogCapture logs_;
  // Read by settings() at the time of the call, so a test that wants faults must change it before
  // it opens the store. The faulty file system is a local declared before the store, and so
  // outlives it.
  files::FileSystem* file_system_ = &files::real_file_system();
};

TEST_F(SealedFileKeyStoreTest, RoundTripKeepsEntriesInAnOwnerOnlyFileThatHidesTheirValues) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->contains("binance.credentials"), false);
  // A lookup alone must not create the file.
  EXPECT_FALSE(fs::exists(store->path()));
  ASSERT_TRUE(store->store("binance.credentials", "first-value-PLAINTEXT"));
  ASSERT_TRUE(store->store("other", "x"));
  ASSERT_TRUE(store->store("binance.credentials", "second-value-PLAINTEXT"));
  EXPECT_EQ(store->contains("binance.credentials"), true);
  EXPECT_EQ(store->contains("other"), true);
  EXPECT_EQ(store->contains("absent"), false);

  const std::string bytes = read_file(store->path());
  // The file starts with eight bytes of magic and one version byte. The explicit length 9 compares
  // exactly these.
  EXPECT_EQ(bytes.substr(0, 9), std::string("QVSEALED\x01", 9));
  // Both values stored under this name end in PLAINTEXT, so one search covers the old and the new
  // one.
  EXPECT_EQ(bytes.find("PLAINTEXT"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(store->path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary file must be gone once a write has succeeded.
  EXPECT_FALSE(fs::exists(SealedFileKeyStore::temporary_path(store->path())));

  // A second store object over the same file and identity reads what the first wrote.
  auto again = open();
  EXPECT_EQ(again->contains("other"), true);
  ASSERT_TRUE(again->remove("other"));
  // The first object sees a removal made through the second, so entries have to be read from the
  // file on each call and not kept in memory.
  EXPECT_EQ(store->contains("other"), false);
  auto gone = again->remove("other");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), KeyStoreError::not_found("other"));
  ASSERT_TRUE(again->remove("binance.credentials"));
  // The last entry gone: the file holds an empty object (53 + 2 + 16 bytes).
  EXPECT_EQ(read_file(store->path()).size(), 71u);
  EXPECT_TRUE(logs_.has("SECRETS", log::Level::debug, "Storing 'other' in the sealed key store"));
  EXPECT_TRUE(logs_.has("SECRETS", log::Level::debug, "Deleting 'other' from the sealed key store"));
  EXPECT_FALSE(logs_.mentions("PLAINTEXT"));
}

// Stores the same name and value twice, so that a difference between the two files can come from
// the fresh salt and nonce alone.
TEST_F(SealedFileKeyStoreTest, EveryWriteDrawsANewSaltAndNonce) {
  auto store = open();
  ASSERT_TRUE(store->store("a", "same"));
  const std::string first = read_file(store->path());
  ASSERT_TRUE(store->store("a", "same"));
  const std::string second = read_file(store->path());
  ASSERT_EQ(first.size(), second.size());
  // Bytes 9 to 40 are the salt, 41 to 52 the nonce, and from 53 on comes the sealed content with
  // its tag: 9 + 32 + 12 = 53.
  EXPECT_NE(first.substr(9, 32), second.substr(9, 32));
  EXPECT_NE(first.substr(41, 12), second.substr(41, 12));
  EXPECT_NE(first.substr(53), second.substr(53));
  // The earlier bytes still open, because the salt and nonce travel in the file and the store
  // object does not depend on the latest ones.
  write_file(store->path(), first);
  EXPECT_EQ(store->contains("a"), true);
}

TEST_F(SealedFileKeyStoreTest, AChangeOfAnyByteMakesTheFileUnopenable) {
  auto store = open();
  ASSERT_TRUE(store->store("binance.credentials", "v"));
  const std::string good = read_file(store->path());
  for (std::size_t at = 0; at < good.size(); ++at) {
    SCOPED_TRACE(at);
    std::string bad = good;
    // Flipping the lowest bit guarantees a different byte. At offset 8 it turns version 1 into 0,
    // which is the version the message below names.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    write_file(store->path(), bad);
    EXPECT_EQ(store->contains("binance.credentials"), false);
    // Offsets 0 to 7 are the magic and 8 is the version, each with a reason of its own. From 9 on,
    // a change in the salt, nonce, content or tag gives the same reason.
    if (at < 8) {
      EXPECT_EQ(last_reason(), "not a sealed key store");
    } else if (at == 8) {
      EXPECT_EQ(last_reason(), "version 0 where this engine writes 1");
    } else {
      EXPECT_EQ(last_reason(), kChanged);
    }
  }
}

TEST_F(SealedFileKeyStoreTest, ShortAndForeignFormsGiveTheirReasonsAndReadAsEmpty) {
  auto store = open();
  ASSERT_TRUE(store->store("a", "v"));
  const std::string good = read_file(store->path());
  std::string version2 = good;
  version2[8] = 2;
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // The sizes sit on the header's boundary: 52 bytes are one too few, while 53 pass the length
  // check and then fail to open because no tag follows.
  const Case cases[] = {
      {"empty", "", "shorter than its header"},
      {"52 bytes", good.substr(0, 52), "shorter than its header"},
      {"the header alone (53 bytes)", good.substr(0, 53), std::string(kChanged)},
      {"the tag cut short", good.substr(0, good.size() - 1), std::string(kChanged)},
      {"version 2", version2, "version 2 where this engine writes 1"},
      {"another magic", "QVSEALEX" + good.substr(8), "not a sealed key store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(store->path(), c.bytes);
    EXPECT_EQ(store->contains("a"), false);
    EXPECT_EQ(last_reason(), c.reason);
    // delete and contains leave the file where it is
    EXPECT_EQ(store->remove("a").error().kind(), KeyStoreError::Kind::NotFound);
    // Neither reading nor a failed delete may alter or move a file that does not open; just a
    // store does that.
    EXPECT_EQ(read_file(store->path()), c.bytes);
  }
}

// Two stores with different identities share one path, so each finds the other's file unopenable.
TEST_F(SealedFileKeyStoreTest, AFileOfAnotherMachineIsSetAsideUnderNumberedNamesAndNeverReplaced) {
  auto a = open(std::string("machine-a"));
  ASSERT_TRUE(a->store("k", "from-a"));
  const std::string sealed_by_a = read_file(a->path());
  auto b = open(std::string("machine-b"));
  EXPECT_EQ(b->contains("k"), false);
  EXPECT_EQ(last_reason(), kChanged);
  // Storing over a foreign file moves that file aside first and then starts a new one, so k2 is
  // the only entry b sees.
  ASSERT_TRUE(b->store("k2", "from-b"));
  const fs::path aside = folder_.path() / "secrets.sealed.unopenable";
  EXPECT_EQ(read_file(aside), sealed_by_a);
  EXPECT_TRUE(logs_.has("SECRETS", log::Level::warn, "Set the unopenable key store aside as " + aside.string()));
  EXPECT_EQ(b->contains("k2"), true);
  EXPECT_EQ(b->contains("k"), false);

  // Now b's file is foreign to a: set aside beside the first, which stays as it was.
  const std::string sealed_by_b = read_file(b->path());
  ASSERT_TRUE(a->store("k3", "again-a"));
  EXPECT_EQ(read_file(aside), sealed_by_a);
  // The plain name is already taken, so the second file gets the suffix .1 and the first one is
  // not overwritten.
  EXPECT_EQ(read_file(aside.string() + ".1"), sealed_by_b);
  EXPECT_EQ(a->contains("k3"), true);
  EXPECT_EQ(a->contains("k2"), false);
  struct stat info {};
  // The file written after a set-aside must be owner-only as well, not just the first one ever
  // made.
  ASSERT_EQ(::stat(a->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SealedFileKeyStoreTest, TheLabelIsASettingOfThirtyOneBytesThatTheFileDependsOn) {
  auto plain = open();
  ASSERT_TRUE(plain->store("k", "v"));
  SealedFileSettings other = settings();
  other.label = "another label of 31 bytes......";
  // Guards the literal itself: 25 characters of text and 6 dots make 31. With another length
  // create would refuse it, and the test would no longer show that the label affects opening.
  ASSERT_EQ(other.label.size(), kSealLabelBytes);
  auto relabelled = open(other);
  EXPECT_EQ(relabelled->contains("k"), false);
  // A wrong label is not reported as such; it looks the same as a wrong identity.
  EXPECT_EQ(last_reason(), kChanged);

  SealedFileSettings short_label = settings();
  short_label.label = "too short";
  auto refused = SealedFileKeyStore::create(short_label);
  ASSERT_FALSE(refused);
  // A label of the wrong length is refused at creation, before any file is involved.
  EXPECT_EQ(refused.error().message(), "The sealed key store's label must be 31 bytes, not 9");
  EXPECT_EQ(kDefaultSealLabel.size(), kSealLabelBytes);
}

TEST_F(SealedFileKeyStoreTest, TheIdentityComesFromTheFirstMachineIdFileThatHoldsOne) {
  const fs::path first = folder_.path() / "etc-machine-id";
  const fs::path second = folder_.path() / "dbus-machine-id";
  // Only a line break in the first: the second is the identity.
  write_file(first, "\n");
  write_file(second, " 0123456789abcdef \n");
  auto from_files = open(std::nullopt);
  ASSERT_TRUE(from_files->store("k", "v"));
  // The same identity given directly opens it: the white space at both ends is not part of it.
  EXPECT_EQ(open(std::string("0123456789abcdef"))->contains("k"), true);
  // Differs in the last character alone, which shows that the whole identity counts.
  EXPECT_EQ(open(std::string("0123456789abcdeg"))->contains("k"), false);

  // Neither file holds an identity: every operation is Unavailable and the good file stays put.
  const std::string sealed = read_file(from_files->path());
  // The store was opened while the file was still there. The errors below show that the identity
  // is looked up per operation and not remembered from creation.
  fs::remove(second);
  const std::string no_identity = "The platform key store is unavailable: this machine has no identity to seal the key store to (" +
                                  first.string() + " and " + second.string() + " is missing or empty)";
  auto contained = from_files->contains("k");
  // A missing identity is an error, not a plain false, so a caller cannot mistake it for an absent
  // entry.
  ASSERT_FALSE(contained);
  EXPECT_EQ(contained.error().message(), no_identity);
  auto stored = from_files->store("k", "new");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), KeyStoreError::Kind::Unavailable);
  EXPECT_EQ(stored.error().message(), no_identity);
  EXPECT_EQ(from_files->remove("k").error().message(), no_identity);
  EXPECT_EQ(read_file(from_files->path()), sealed);
  // Without an identity the file cannot be judged foreign. Setting it aside here would lose a good
  // store over a passing fault.
  EXPECT_FALSE(fs::exists(SealedFileKeyStore::set_aside_path(from_files->path())));

  // A machine-id that cannot be read (a folder in its place) is Unavailable with the reason.
  fs::remove(first);
  // Reading a folder fails with an error of the system, which gives a message apart from the one
  // for missing or empty files.
  fs::create_directory(first);
  auto unreadable = from_files->contains("k");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "The platform key store is unavailable: " + first.string() + " cannot be read: Is a directory");
  EXPECT_EQ(read_file(from_files->path()), sealed);

  // With no file at all, the first write fails before anything is written.
  fs::remove(from_files->path());
  EXPECT_EQ(from_files->store("k", "v").error().kind(), KeyStoreError::Kind::Unavailable);
  EXPECT_FALSE(fs::exists(from_files->path()));
}

TEST_F(SealedFileKeyStoreTest, CompanionFilesReplaceTheExtensionAndMissingFoldersAreMade) {
  struct Case {
    fs::path path, temporary, aside;
  };
  // Just the last extension is replaced, so a.b.c becomes a.b.sealed.tmp, and a name without one
  // has the new ending added. These are computations on paths; the folder /d need not exist.
  const Case cases[] = {
      {"/d/secrets.bin", "/d/secrets.sealed.tmp", "/d/secrets.sealed.unopenable"},
      {"/d/secrets", "/d/secrets.sealed.tmp", "/d/secrets.sealed.unopenable"},
      {"/d/a.b.c", "/d/a.b.sealed.tmp", "/d/a.b.sealed.unopenable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(SealedFileKeyStore::temporary_path(c.path), c.temporary);
    EXPECT_EQ(SealedFileKeyStore::set_aside_path(c.path), c.aside);
  }
  SealedFileSettings nested = settings();
  // Neither x nor y exists beforehand, so the store has to make both levels.
  nested.path = folder_.path() / "x" / "y" / "store";
  auto store = open(nested);
  ASSERT_TRUE(store->store("k", "v"));
  EXPECT_TRUE(fs::is_regular_file(nested.path));
}

TEST_F(SealedFileKeyStoreTest, AFailedWriteOrRandomnessLeavesTheOldFileAsItWas) {
  files::FaultyFileSystem faulty(files::real_file_system());
  // Set before open(), since the store takes the file system from its settings.
  file_system_ = &faulty;
  auto store = open();
  ASSERT_TRUE(store->store("k", "old"));
  // One snapshot serves every case, because each failed write has to leave the file exactly as it
  // was.
  const std::string before = read_file(store->path());
  struct Case {
    std::string name;
    std::function<void()> arm;
    std::string want;
  };
  const std::string cannot = store->path().string() + " cannot be written: ";
  // The cases fail different steps of a write: making the folder, writing, syncing and renaming.
  // Each message names the final path, not the temporary one.
  const Case cases[] = {
      {"write stops short", [&] { faulty.stop_short(1); }, "Key store failure: " + cannot + "No space left on device"},
      {"sync fails", [&] { faulty.fail(files::FaultyFileSystem::Op::sync, 1, EIO); },
       "Key store failure: " + cannot + "Input/output error"},
      {"rename fails", [&] { faulty.fail(files::FaultyFileSystem::Op::rename, 1, EXDEV); },
       "Key store failure: " + cannot + "Invalid cross-device link"},
      {"folder cannot be made", [&] { faulty.fail(files::FaultyFileSystem::Op::create_directories, 1, EACCES); },
       "Key store failure: " + cannot + "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed right before the store call, so that no earlier operation uses up the fault.
    c.arm();
    auto stored = store->store("k", "new");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), c.want);
    EXPECT_EQ(read_file(store->path()), before);
    // A failed write must also clean up its temporary file.
    EXPECT_FALSE(fs::exists(SealedFileKeyStore::temporary_path(store->path())));
  }

  // No fault of the file system is armed here, so the message can come from the random generator
  // alone.
  fixture::FailingEntropy no_random("the generator is exhausted");
  SealedFileSettings s = settings();
  s.entropy = &no_random;
  auto starved = open(s);
  EXPECT_EQ(starved->store("k", "new").error().message(),
            "Key store failure: the operating system would not supply randomness: the generator is exhausted");
  EXPECT_EQ(read_file(store->path()), before);
}

TEST_F(SealedFileKeyStoreTest, AStoreWhoseUnopenableFileCannotBeSetAsideIsRefused) {
  files::FaultyFileSystem faulty(files::real_file_system());
  file_system_ = &faulty;
  auto store = open();
  // At 62 bytes the text is longer than the 53-byte header, so the file is not turned away for its
  // length.
  write_file(store->path(), "not ours at all, and longer than a header of fifty-three bytes");
  // The failing rename is the one that sets the old file aside, which comes before the new file's
  // own rename.
  faulty.fail(files::FaultyFileSystem::Op::rename, 1, EACCES);
  // Refusing the store is what protects the old file: going on would replace the only copy of
  // contents that could not be moved.
  auto stored = store->store("k", "v");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Key store failure: the unopenable key store at " + store->path().string() +
                                          " could not be set aside: Permission denied");
  EXPECT_TRUE(logs_.has("SECRETS", log::Level::warn, "Could not set the unopenable key store aside: Permission denied"));
  EXPECT_EQ(read_file(store->path()), "not ours at all, and longer than a header of fifty-three bytes");
  // Once it can be moved, the next store sets it aside and starts a new file.
  ASSERT_TRUE(store->store("k", "v"));
  EXPECT_EQ(read_file(SealedFileKeyStore::set_aside_path(store->path())),
            "not ours at all, and longer than a header of fifty-three bytes");
  EXPECT_EQ(store->contains("k"), true);
}

// Forks a child that rewrites the entry without pause and kills it at an arbitrary moment. The
// file must then hold one complete version, whichever it is.
TEST_F(SealedFileKeyStoreTest, AWriterKilledMidWayLeavesAFileThatOpens) {
  auto store = open();
  ASSERT_TRUE(store->store("k", "initial"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child opens its own store on the same path and identity, so the parent can read what it
    // wrote.
    auto writer = SealedFileKeyStore::create(settings());
    for (int i = 0;; ++i) {
      // Lengths run from 100 to 149 and start over at i = 50, so successive files differ in size
      // and a mix of two would not open. _exit runs no destructors, so the child does not tear
      // down the fixture it shares with the parent.
      if (!writer || !(*writer)->store("k", std::string(static_cast<std::size_t>(100 + i % 50), 'v'))) ::_exit(2);
      if (::write(ready[1], "w", 1) != 1) ::_exit(3);
    }
  }
  ::close(ready[1]);
  // Wait for a number of finished writes, then kill the writer wherever it is.
  char c = 0;
  // Each byte stands for one finished write. The parent has closed its own write end, so if the
  // child dies early, read returns 0 and the test fails instead of waiting forever.
  for (int n = 0; n < 25; ++n) ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  // Exit codes 2 and 3 are ordinary exits, so this also shows that the child had not stopped on an
  // error by itself.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(store->contains("k"), true);
  // No warning at all: the file was opened as it stood, not treated as empty.
  EXPECT_EQ(last_reason(), "");
  // A temporary file left behind does not stop the next write.
  ASSERT_TRUE(store->store("k", "after"));
  EXPECT_FALSE(fs::exists(SealedFileKeyStore::temporary_path(store->path())));
}

}  // namespace
}  // namespace qv::engine::secrets
