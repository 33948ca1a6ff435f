/*
 * Drives PluginStore against scratch folders on the real disk and checks both what a call returns
 * and what it leaves behind. The catalog tests write, damage and reread catalog.json under the
 * root given by root_of. The install and sweep tests follow library files from staging into a
 * folder per plug-in, and out of it again. A FaultyFileSystem wrapped round the real one makes a
 * chosen operation fail, so error paths run without a full disk or a second volume. The two entry
 * builders are shared, and the sweep test depends on the file names they set.
 */
#include "quarvelline/engine/quant/algorithm/plugin/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "quarvelline/base/file_system.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/testing/scratch.h"

namespace qv::engine::quant::algorithm::plugin {
namespace {

namespace fs = std::filesystem;
using qv::testing::LogCapture;
using qv::testing::TempFolder;

// Parent folders are made first because ofstream does not create them. The stream is a temporary,
// so the file is flushed and closed before put returns, and an existing file is replaced rather
// than appended to.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so tests ask
// fs::exists when the difference matters.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text must be valid RFC 3339, as the parse result is dereferenced without a check.
Instant at(std::string_view text) { return *time_text::parse_rfc3339(text); }

// An entry with every kind of detail filled in. The file name joins name and generation, alpha and
// 2 giving alpha-2.so, and the sweep test puts a file of exactly that name on disk as the one to
// keep.
PluginEntry uploaded_entry() {
  PluginEntry e;
  e.id = *Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
  e.name = "alpha";
  e.source = UploadedSource{};
  e.file = "alpha-2.so";
  // Sixty-four characters, the length of a SHA-256 digest in hex. The catalog tests have no
  // library on disk, so reading and writing an entry does not compare it with a file.
  e.sha256 = std::string(64, 'a');
  e.generation = 2;
  e.target = "x86_64-linux";
  e.abi_version = 2;
  e.sdk_version = "1.0.0";
  e.added_at = at("2026-01-02T03:04:05Z");
  // The half second is there so that the round trip also covers fractions of a second.
  e.updated_at = at("2026-02-03T04:05:06.5Z");
  auto definition = sdk::quant::algorithm::Definition::from_json(
      R"({"id":"c0ffee00-0000-4000-8000-000000000001","name":"Scripted","description":"d","category":["test"],"parameter_schema":null})");
  e.algorithms.push_back(*definition);
  return e;
}

// A link that has not been built: file, digest, generation and algorithms keep their defaults. The
// catalog must carry such an entry, and the sweep then has no current library to spare in its
// folder.
PluginEntry linked_entry() {
  PluginEntry e;
  e.id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  e.name = "beta";
  e.source = LinkedSource{"/home/me/beta", "cargo build --release", "target/release/libbeta.so", RebuildPolicy::Manual};
  e.added_at = at("2026-01-02T03:04:05Z");
  e.updated_at = e.added_at;
  return e;
}

TEST(PluginStoreTest, WritesTheCatalogAtomicallyAndReadsItBack) {
  TempFolder dir("plugin_store_round_trip");
  const fs::path root = PluginStore::root_of(dir.path());
  PluginStore store(files::real_file_system(), root);

  // Absent, or a folder of that name: no entries, no error.
  EXPECT_EQ(store.read_catalog().value(), std::vector<PluginEntry>{});

  // One entry of each source kind. The vectors are compared as a whole, so the order of entries
  // has to survive as well.
  const std::vector<PluginEntry> entries = {uploaded_entry(), linked_entry()};
  ASSERT_TRUE(store.write_catalog(entries));
  EXPECT_EQ(store.read_catalog().value(), entries);
  struct stat info {};
  // The mask drops the file type bits that stat also puts in st_mode and leaves the permission
  // bits.
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the store holds code: only its owner may reach it";

  // The text itself is checked, because a change of layout or member order could still read back
  // as equal entries. The file is indented by two spaces and ends without a newline.
  const std::string text = slurp(root / "catalog.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"id\": \"6f1c2d3e-")) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find(R"("source": {
        "type": "uploaded"
      },)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("source": {
        "type": "linked",
        "project_dir": "/home/me/beta",
        "build_command": "cargo build --release",
        "artifact": "target/release/libbeta.so",
        "rebuild": "manual"
      },)"),
            std::string::npos)
      << text;
  // Half a second is written with three digits, .5 becoming .500.
  EXPECT_NE(text.find(R"("updated_at": "2026-02-03T04:05:06.500Z")"), std::string::npos) << text;

  // Nothing but catalog.json is left in the root by a write.
  EXPECT_EQ(files::real_file_system().list(root).value(), std::vector<std::string>{"catalog.json"});

  // An empty catalogue still has both members.
  ASSERT_TRUE(store.write_catalog({}));
  EXPECT_EQ(slurp(root / "catalog.json"), "{\n  \"version\": 1,\n  \"entries\": []\n}");

  // A path that is not UTF-8 cannot be written, and the file stays as it was.
  PluginEntry bad = linked_entry();
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this path has no JSON string form, though
  // Linux accepts it as a file name.
  std::get<LinkedSource>(bad.source).project_dir = fs::path(std::string("/tmp/\xff\xfe"));
  auto refused = store.write_catalog({bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "could not write " + (root / "catalog.json").string() + ": path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(root / "catalog.json"), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

TEST(PluginStoreTest, AFailedWriteLeavesThePreviousCatalog) {
  TempFolder dir("plugin_store_failed_write");
  const fs::path root = PluginStore::root_of(dir.path());
  // The catalog starts with one entry and each faulty write below tries to store two, so a write
  // that got through would change the bytes.
  ASSERT_TRUE(PluginStore(files::real_file_system(), root).write_catalog({uploaded_entry()}));
  const std::string before = slurp(root / "catalog.json");
  // These are the steps of replacing a file atomically: create a new one, fill it, sync it, rename
  // it over the old. Whichever step fails, the old catalog must still be whole.
  for (auto op : {files::FaultyFileSystem::Op::create, files::FaultyFileSystem::Op::write,
                  files::FaultyFileSystem::Op::sync, files::FaultyFileSystem::Op::rename}) {
    // A fresh wrapper for each operation keeps a failure set in one round from leaking into the
    // next.
    files::FaultyFileSystem faulty(files::real_file_system());
    faulty.fail(op, 1, ENOSPC);
    PluginStore store(faulty, root);
    auto written = store.write_catalog({uploaded_entry(), linked_entry()});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), PluginStoreError::Kind::Write);
    EXPECT_EQ(written.error().path(), root / "catalog.json");
    EXPECT_EQ(slurp(root / "catalog.json"), before);
    // Reading goes through the same store that just failed, which shows that it stays usable after
    // the error.
    EXPECT_EQ(store.read_catalog().value(), std::vector<PluginEntry>{uploaded_entry()});
  }
}

TEST(PluginStoreTest, DamagedCatalogsAreRefusedWithTheirReason) {
  TempFolder dir("plugin_store_damaged");
  const fs::path root = PluginStore::root_of(dir.path());
  PluginStore store(files::real_file_system(), root);
  const std::string path = (root / "catalog.json").string();
  // The members of one entry without the braces and without algorithms, so that a case can add
  // that member, add others, or leave it out.
  const std::string entry_fields =
      R"("id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","name":"a","source":{"type":"uploaded"},"file":"a-1.so","sha256":"","generation":1,"target":"","abi_version":2,"sdk_version":"","added_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z")";
  struct Case {
    std::string name;
    std::string text;
    std::string reason_start;  // empty: reads
    std::size_t entries = 0;
  };
  // Only a newer version is refused; version 0 still reads. An unknown member is ignored, while a
  // missing one is an error. The ELF literal is split in two because E is a hex digit and would
  // otherwise be taken into the \x7f escape.
  const Case cases[] = {
      {"newer", R"({"version":2,"entries":[]})", "written by a newer engine (format 2, this engine reads 1)"},
      {"version 0", R"({"version":0,"entries":[]})", ""},
      {"extra member", R"({"version":1,"entries":[{)" + entry_fields + R"(,"algorithms":[],"later":true}]})", "", 1},
      {"missing member", R"({"version":1,"entries":[{)" + entry_fields + R"(}]})", "missing field `algorithms`"},
      {"link tag", R"({"version":1,"entries":[{"id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","source":{"type":"link"}}]})",
       "unknown variant `link`"},
      {"no entries", R"({"version":1})", "missing field `entries`"},
      {"truncated", R"({"version":1,"entries":[{"id":"6f1c)", "EOF while parsing"},
      {"not json", "\x7f" "ELF", "expected value"},
      {"empty", "", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(root / "catalog.json", c.text);
    auto read = store.read_catalog();
    if (c.reason_start.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->size(), c.entries);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), PluginStoreError::Kind::Read);
    // Only the start of the message is compared, so whatever the parser adds after the reason is
    // free to change. The 17 is the 15 characters of "could not read " plus the 2 of ": ".
    EXPECT_EQ(read.error().message().substr(0, path.size() + 17 + c.reason_start.size()),
              "could not read " + path + ": " + c.reason_start)
        << read.error().message();
  }
  // The file has to go first, since a folder cannot be created under a name that a file holds.
  fs::remove(root / "catalog.json");
  fs::create_directories(root / "catalog.json");
  EXPECT_EQ(store.read_catalog().value(), std::vector<PluginEntry>{});
}

// check_name needs no store and no folder. A name that passes comes back trimmed and in lower
// case, and that returned form is the one to use.
TEST(PluginStoreTest, NamesAreNormalizedOrRefusedByTheFirstRuleTheyBreak) {
  struct Case {
    std::string candidate;
    std::string want;  // the name, or the refusal
    bool ok;
  };
  const std::string letters64(64, 'a');
  std::string two_byte;
  // Forty characters but 80 bytes. The refusal for length below shows that the limit of 64 is
  // counted in bytes, and that length is checked before the allowed characters.
  for (int i = 0; i < 40; ++i) two_byte += "\xc3\xa9";  // é
  // The order of the rules shows in names that break several. "../up" has a bad start as well as
  // '.' and '/', and is refused for its start. A refused character is quoted whole, so é appears
  // with both its bytes. Exactly 64 letters pass and 65 do not.
  const Case cases[] = {
      {"  My_Plugin \t", "my_plugin", true},
      {"\xe2\x80\x83spaced\xc2\xa0", "spaced", true},  // Unicode blanks around it
      {"", "The library reports no name and its file has no stem.", false},
      {" \n ", "The library reports no name and its file has no stem.", false},
      {letters64, letters64, true},
      {letters64 + "a", "The name " + letters64 + "a is longer than 64 characters.", false},
      {"-x", "The name -x may not begin with '.' or '-'.", false},
      {".x", "The name .x may not begin with '.' or '-'.", false},
      {"a.b", "The name a.b contains '.'; only letters, digits, '-' and '_' are allowed.", false},
      {"a b", "The name a b contains ' '; only letters, digits, '-' and '_' are allowed.", false},
      {"../up", "The name ../up may not begin with '.' or '-'.", false},
      {"a/b", "The name a/b contains '/'; only letters, digits, '-' and '_' are allowed.", false},
      {"caf\xc3\xa9", "The name caf\xc3\xa9 contains '\xc3\xa9'; only letters, digits, '-' and '_' are allowed.", false},
      {two_byte, "The name " + two_byte + " is longer than 64 characters.", false},
      {"A-9_z", "a-9_z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto checked = PluginStore::check_name(c.candidate);
    if (c.ok) {
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_EQ(*checked, c.want);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), PluginStoreError::Kind::InvalidName);
      EXPECT_EQ(checked.error().message(), c.want);
    }
  }
}

TEST(PluginStoreTest, InstallsGenerationsByCopyOrMove) {
  TempFolder dir("plugin_store_install");
  const fs::path root = PluginStore::root_of(dir.path());
  PluginStore store(files::real_file_system(), root);
  const fs::path built = dir.path() / "built.so";
  put(built, "");
  // The last argument chooses copy (true) or move (false). Name and generation give the place,
  // alpha and 3 becoming alpha/alpha-3.so under the root, while the returned file is the bare name
  // without the folder.
  auto copied = store.install_generation("alpha", 3, built, true);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->file, "alpha-3.so");
  EXPECT_EQ(copied->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // of nothing
  EXPECT_TRUE(fs::exists(built)) << "a build keeps its artifact";
  EXPECT_TRUE(fs::exists(root / "alpha" / "alpha-3.so"));

  auto staged = store.incoming_dir();
  ASSERT_TRUE(staged);
  put(*staged / "upload.so", "abc");
  auto moved = store.install_generation("alpha", 4, *staged / "upload.so", false);
  ASSERT_TRUE(moved) << moved.error().message();
  // The well-known SHA-256 of the three bytes "abc", so the digest covers the file's contents and
  // nothing else.
  EXPECT_EQ(moved->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(fs::exists(*staged / "upload.so")) << "an upload is moved";
  EXPECT_EQ(slurp(root / "alpha" / "alpha-4.so"), "abc");
  EXPECT_TRUE(fs::exists(root / "alpha" / "alpha-3.so")) << "the previous generation stays until the sweep";

  // A rename that cannot move the file (another volume) copies it and deletes the source.
  put(*staged / "other.so", "xyz");
  files::FaultyFileSystem faulty(files::real_file_system());
  // EXDEV is the error rename gives when source and destination lie on different file systems.
  faulty.fail(files::FaultyFileSystem::Op::rename, 1, EXDEV);
  // A second store over the same root adds to the same alpha folder, as the generations are kept
  // on disk.
  auto across = PluginStore(faulty, root).install_generation("alpha", 5, *staged / "other.so", false);
  ASSERT_TRUE(across) << across.error().message();
  EXPECT_EQ(slurp(root / "alpha" / "alpha-5.so"), "xyz");
  EXPECT_FALSE(fs::exists(*staged / "other.so"));

  // A library that is not there: Write with the destination.
  auto missing = store.install_generation("alpha", 6, dir.path() / "nothing.so", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PluginStoreError::Kind::Write);
  // The error carries the place the library was meant to go, not the source path that could not be
  // found.
  EXPECT_EQ(missing.error().path(), root / "alpha" / "alpha-6.so");

  ASSERT_TRUE(store.write_build_log("alpha", "$ cargo build\n"));
  EXPECT_EQ(slurp(root / "alpha" / "build.log"), "$ cargo build\n");
  // The folder goes as a whole, with generations 3 to 5 and the build log still in it.
  ASSERT_TRUE(store.remove_plugin_dir("alpha"));
  EXPECT_FALSE(fs::exists(root / "alpha"));
  EXPECT_TRUE(store.remove_plugin_dir("never-there")) << "a folder that does not exist counts as removed";
}

TEST(PluginStoreTest, TheSweepTidiesButNeverDeletesAFolderItDoesNotKnow) {
  TempFolder dir("plugin_store_sweep");
  const fs::path root = PluginStore::root_of(dir.path());
  PluginStore store(files::real_file_system(), root);
  EXPECT_TRUE(store.sweep({}).value().set_aside.empty()) << "an absent root: nothing to do";

  PluginEntry alpha = uploaded_entry();  // file alpha-2.so
  PluginEntry beta = linked_entry();     // never built
  // The tree mixes what the sweep deletes, keeps and moves. In a folder that an entry names, only
  // the current library and build.log stay; notes.txt and the sub folder go too.
  put(root / ".incoming" / "x.so", "partial upload");
  put(root / "alpha" / "alpha-1.so", "old");
  put(root / "alpha" / "alpha-2.so", "current");
  put(root / "alpha" / "build.log", "log");
  put(root / "alpha" / "notes.txt", "notes");
  put(root / "alpha" / "sub" / "deep.so", "deep");
  put(root / "beta" / "build.log", "log");
  put(root / "beta" / "beta-1.so", "stale");
  // Alpha differs from the entry's alpha only in case and still counts as unknown, so names are
  // matched exactly. The test needs a file system that tells the two apart.
  put(root / "Alpha" / "Alpha-1.so", "somebody's only copy");
  put(root / "old.json", "{}");
  // std::filesystem gives a file called .json an empty extension, so a match made through
  // extension() would miss it.
  put(root / ".json", "{}");
  put(root / "catalog.json.tmp", "half");
  put(root / "catalog.json", "{}");
  put(root / "readme.txt", "kept");

  // The capture has to exist before the sweep, whose warnings are checked further down.
  LogCapture log;
  auto swept = store.sweep({alpha, beta});
  ASSERT_TRUE(swept);
  EXPECT_FALSE(fs::exists(root / ".incoming"));
  EXPECT_EQ(files::real_file_system().list(root / "alpha").value(), (std::vector<std::string>{"alpha-2.so", "build.log"}));
  // beta's entry names no file, so beta-1.so counts as left over, while the log of the build is
  // kept.
  EXPECT_EQ(files::real_file_system().list(root / "beta").value(), std::vector<std::string>{"build.log"});
  EXPECT_FALSE(fs::exists(root / "old.json"));
  EXPECT_FALSE(fs::exists(root / ".json"));
  // catalog.json is spared although it ends in .json, and its .tmp neighbour and the text file do
  // not match that ending.
  for (const char* kept : {"catalog.json.tmp", "catalog.json", "readme.txt"}) EXPECT_TRUE(fs::exists(root / kept)) << kept;
  EXPECT_TRUE(log.has("ALGORITHM", log::Level::warn,
                      (root / "old.json").string() +
                          ": a record of the retired path registry; removing it. Register the library again by "
                          "uploading or linking it."));

  // The unknown folder is set aside, numbered, with what it held.
  ASSERT_EQ(swept->set_aside.size(), 1u);
  // The pair's second part is the new place. The number is added even to the first folder of a
  // name, Alpha becoming Alpha-1.
  EXPECT_EQ(swept->set_aside[0].second, root / ".unclaimed" / "Alpha-1");
  EXPECT_EQ(slurp(root / ".unclaimed" / "Alpha-1" / "Alpha-1.so"), "somebody's only copy");
  EXPECT_TRUE(log.has("ALGORITHM", log::Level::warn,
                      (root / "Alpha").string() + ": no catalog entry names this directory; it was moved to " +
                          (root / ".unclaimed" / "Alpha-1").string() + "."));

  // Everything is unknown to a lost catalogue: every folder is set aside, none deleted, and a
  // second folder of one name takes the next number.
  put(root / "Alpha" / "again.so", "second");
  auto lost = store.sweep({});
  ASSERT_TRUE(lost);
  // Alpha, alpha and beta make three. The .unclaimed folder from the first sweep is not itself set
  // aside.
  EXPECT_EQ(lost->set_aside.size(), 3u);
  EXPECT_EQ(slurp(root / ".unclaimed" / "Alpha-2" / "again.so"), "second");
  // Numbers are counted for each exact name: alpha gets 1 although Alpha has already reached 2.
  // The libraries inside keep their own file names.
  EXPECT_EQ(slurp(root / ".unclaimed" / "alpha-1" / "alpha-2.so"), "current");
  EXPECT_EQ(slurp(root / ".unclaimed" / "beta-1" / "build.log"), "log");
}

}  // namespace
}  // namespace qv::engine::quant::algorithm::plugin
