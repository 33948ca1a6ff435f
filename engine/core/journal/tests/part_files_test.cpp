// Part files: names, listing, which files a reader takes, and merges that are atomic (a merge
// that fails or is killed halfway leaves every part and no final file).
#include "quarvelline/engine/core/journal/part_files.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "support/journal_test_support.h"

// Drives the part file functions against real scratch folders: building and parsing names,
// listing, choosing what a reader opens, merging and removing. Tests about names and listings use
// one-byte dummy files, while merge tests write small Parquet parts with running seq values and
// read them back, so that a lost, doubled or misplaced row shows. The last test runs the merge in
// a child process, which it kills midway and then starts afresh. Two pipes connect it to that
// child, and the environment declared here is handed on to it.
extern char** environ;

namespace qv::engine::core::journal {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// The order of the columns is part of the layout: a merge refuses a part that has the same two
// columns swapped.
const columnar::Schema kLayout{{{"seq", columnar::ColumnType::uint64, false},
                                {"timestamp", columnar::ColumnType::timestamp_ms, false}}};

// A part of `rows` rows whose seq continues from `first`.
fs::path write_part(const fs::path& path, std::uint64_t first, std::size_t rows,
                    const columnar::Schema& schema = kLayout) {
  std::vector<std::uint64_t> seq(rows);
  std::vector<std::int64_t> times(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    seq[i] = first + i;
    // Times follow from seq, so first = 3 with two rows gives seq 3, 4 and times 3000, 4000.
    times[i] = static_cast<std::int64_t>(first + i) * 1000;
  }
  std::vector<columnar::ColumnValues> columns;
  // Data is picked by column type, not by name: a uint64 column gets the seq values and any other
  // column the times. Under a schema that types seq as int64, that column therefore holds times.
  // The columns are only spans over the two vectors above, which must live until the write is
  // done.
  for (const auto& column : schema.columns) {
    if (column.type == columnar::ColumnType::uint64) {
      columns.push_back({std::span<const std::uint64_t>(seq)});
    } else {
      columns.push_back({std::span<const std::int64_t>(times)});
    }
  }
  auto written = columnar::write_file(path, schema, columns, columnar::WriterOptions::through(files::real_file_system()));
  // A fatal ASSERT needs a function returning void, so a failed write is only recorded here and
  // the path is returned all the same.
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  return path;
}

// Reads the seq column over the whole file. A file that can't be opened or read records a failure
// and gives an empty list, so a caller's comparison then fails too instead of crashing.
std::vector<std::uint64_t> seqs(const fs::path& file) {
  auto opened = columnar::ParquetFile::open(qv::files::real_file_system(), file);
  EXPECT_TRUE(opened);
  if (!opened) return {};
  auto values = opened->read_uint64s("seq", {0, opened->row_count()});
  EXPECT_TRUE(values);
  return values ? *values : std::vector<std::uint64_t>{};
}

// The content is no Parquet, which is enough wherever only names count. An existing file is cut
// down to the single byte.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(PartFilesTest, NamesPadToFiveDigitsAtLeast) {
  struct Case {
    std::uint64_t number;
    const char* name;
  };
  // Five digits are a minimum width, not a limit: 99999 just fills it, 100000 takes six, and the
  // largest 64-bit number is written out with all its twenty digits.
  const Case cases[] = {{0, "X.orders.part-00000.parquet"},
                        {3, "X.orders.part-00003.parquet"},
                        {99999, "X.orders.part-99999.parquet"},
                        {100000, "X.orders.part-100000.parquet"},
                        {18446744073709551615ULL, "X.orders.part-18446744073709551615.parquet"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(part_file_path("/run/X.orders.parquet", c.number), fs::path("/run") / c.name);
  }
}

TEST(PartFilesTest, ParsesOnlyDecimalNumbersBetweenPrefixAndSuffix) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> want;
  };
  // The parser is looser than the writer, as it takes unpadded numbers and one leading plus. It
  // still wants at least one digit, nothing but digits up to the suffix, and a value that fits 64
  // bits: 18446744073709551615 passes and the next number does not.
  const Case cases[] = {
      {"X.orders.part-00000.parquet", 0},
      {"X.orders.part-7.parquet", 7},
      {"X.orders.part-+12.parquet", 12},
      {"X.orders.part-18446744073709551615.parquet", 18446744073709551615ULL},
      {"X.orders.part-18446744073709551616.parquet", std::nullopt},
      {"X.orders.part-.parquet", std::nullopt},
      {"X.orders.part-+.parquet", std::nullopt},
      {"X.orders.part--1.parquet", std::nullopt},
      {"X.orders.part-1 .parquet", std::nullopt},
      {"X.orders.part-0x1.parquet", std::nullopt},
      {"X.orders.part-00001.parquet.tmp", std::nullopt},
      {"X.account.part-00003.parquet", std::nullopt},
      {"X.orders.part-00003.parquet.parquet", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_part_file_name("X.orders.part-", fs::path("/d") / c.name);
    // Stops the test on a mismatch, because c.want is dereferenced below whenever the name was
    // parsed.
    ASSERT_EQ(parsed.has_value(), c.want.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->number, *c.want);
      EXPECT_EQ(parsed->path, fs::path("/d") / c.name);
    }
  }
}

TEST(PartFilesTest, ListsTheRecordingsPartsInNumberOrder) {
  ScratchDir dir;
  for (const char* name : {"X.orders.part-00000.parquet", "X.orders.part-00002.parquet", "X.orders.part-7.parquet",
                           "X.orders.part-.parquet", "X.orders.part-00001.parquet.tmp", "X.account.part-00003.parquet",
                           "X.orders.part-100000.parquet", "X.orders.part-99999.parquet"}) {
    touch(dir / name);
  }
  const auto parts = list_part_files(qv::files::real_file_system(), dir / "X.orders.parquet");
  std::vector<std::uint64_t> numbers;
  for (const auto& p : parts) numbers.push_back(p.number);
  // Sorting by name would give 0, 2, 100000, 7, 99999, since "7" is not padded and "1" comes
  // before it. The order has to be by number, as merged rows follow the order of the parts.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 2, 7, 99999, 100000}));
  EXPECT_EQ(parts.back().path, dir / "X.orders.part-100000.parquet");
  // The next number is the highest one plus one, and gaps such as 1 or 3 to 6 are not filled. A
  // new part thus sorts after those present.
  EXPECT_EQ(next_part_number(parts), 100001U);

  fs::remove(dir / "X.orders.part-100000.parquet");
  fs::remove(dir / "X.orders.part-99999.parquet");
  // The number comes from what is on disk at that moment: with the two large parts gone, 7 is the
  // highest and 8 follows.
  EXPECT_EQ(next_part_number(list_part_files(qv::files::real_file_system(), dir / "X.orders.parquet")), 8U);
}

// A recorder's rows sealed at a checkpoint of its run sit beside its parts under a name that no
// part parser takes, and one listing of the folder finds both.
TEST(PartFilesTest, SealFilesAreNamedByPartAndOffsetAndListedWithTheParts) {
  EXPECT_EQ(seal_file_path("/d/X.orders.parquet", 3, 537), fs::path("/d/X.orders.part-00003.seal-00537.parquet"));
  // A recording name without a middle piece works too, and the offset is padded to five digits
  // just like the part number.
  EXPECT_EQ(seal_file_path("/d/X.parquet", 100000, 0), fs::path("/d/X.part-100000.seal-00000.parquet"));
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  // Both numbers must be there and fit 64 bits. Unlike in part names, a leading plus is refused
  // here.
  const Case cases[] = {
      {"X.orders.part-00003.seal-00537.parquet", std::pair<std::uint64_t, std::uint64_t>{3, 537}},
      {"X.orders.part-7.seal-0.parquet", std::pair<std::uint64_t, std::uint64_t>{7, 0}},
      {"X.orders.part-00003.parquet", std::nullopt},
      {"X.orders.part-00003.seal-.parquet", std::nullopt},
      {"X.orders.part-.seal-00001.parquet", std::nullopt},
      {"X.orders.part-+3.seal-1.parquet", std::nullopt},
      {"X.orders.part-00003.seal-00001.parquet.tmp", std::nullopt},
      {"X.orders.part-3.seal-99999999999999999999999.parquet", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_seal_file_name("X.orders.part-", fs::path("/d") / c.name);
    ASSERT_EQ(parsed.has_value(), c.want.has_value());
    if (parsed) {
      EXPECT_EQ(std::pair(parsed->part, parsed->offset), *c.want);
    }
    // A name that parses as a seal must not parse as a part as well, or its rows would be taken
    // for a part of their own. The c.want term exempts the rows that are no seals, among them
    // X.orders.part-00003.parquet, which is a proper part.
    EXPECT_FALSE(parse_part_file_name("X.orders.part-", fs::path("/d") / c.name) && c.want);
  }

  ScratchDir dir;
  // X.orders has parts and seals but no final file, and X.account has nothing but one seal, yet
  // the folder listing at the end must name both. The temporary file and the notes must not add a
  // recording.
  for (const char* name : {"X.orders.part-00001.parquet", "X.orders.part-00002.seal-00400.parquet",
                           "X.orders.part-00002.seal-00000.parquet", "X.orders.part-00000.parquet",
                           "X.orders.part-00001.seal-00000.parquet", "X.account.part-00002.seal-00000.parquet",
                           "X.parquet", ".X.decisions.parquet.tmp-1-2", "X.decisions.parquet", "notes.txt"}) {
    touch(dir / name);
  }
  const RecordingPieces pieces = list_recording_pieces(qv::files::real_file_system(), dir / "X.orders.parquet");
  std::vector<std::uint64_t> parts;
  for (const auto& p : pieces.parts) parts.push_back(p.number);
  EXPECT_EQ(parts, (std::vector<std::uint64_t>{0, 1}));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seals;
  for (const auto& seal : pieces.seals) seals.emplace_back(seal.part, seal.offset);
  // Seals are sorted by part first and by offset second, so the two of part 2 come out as 0, 400
  // although they were created the other way round. Part 1 has both a part file and a seal, and
  // each is listed on its own side.
  EXPECT_EQ(seals, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {2, 0}, {2, 400}}));
  EXPECT_EQ(list_part_files(qv::files::real_file_system(), dir / "X.orders.parquet").size(), 2U);
  // Every recording of the folder, whatever of it is there.
  EXPECT_EQ(recordings_in(qv::files::real_file_system(), dir.path()),
            (std::vector<fs::path>{dir / "X.parquet", dir / "X.account.parquet", dir / "X.decisions.parquet",
                                   dir / "X.orders.parquet"}));
  EXPECT_TRUE(recordings_in(qv::files::real_file_system(), dir / "absent").empty());
}

TEST(PartFilesTest, AMissingFolderHasNoParts) {
  ScratchDir dir;
  EXPECT_TRUE(list_part_files(qv::files::real_file_system(), dir / "absent" / "X.orders.parquet").empty());
  // With no parts the numbering starts at 0, so a first run needs no special case.
  EXPECT_EQ(next_part_number(list_part_files(qv::files::real_file_system(), dir / "absent" / "X.orders.parquet")), 0U);
  // A bare file name has an empty parent path, which also has to end in an empty list.
  EXPECT_TRUE(list_part_files(qv::files::real_file_system(), "X.orders.parquet").empty());
  const auto files = recording_files(qv::files::real_file_system(), dir / "absent" / "X.orders.parquet");
  EXPECT_TRUE(files.paths.empty());
  EXPECT_FALSE(files.merged);
}

TEST(PartFilesTest, ReadersTakeTheFinalFileOverItsParts) {
  ScratchDir dir;
  // The parts are created in reverse, so the sorted paths below can't come from the order of
  // creation.
  touch(dir / "X.orders.part-00001.parquet");
  touch(dir / "X.orders.part-00000.parquet");
  auto files = recording_files(qv::files::real_file_system(), dir / "X.orders.parquet");
  EXPECT_FALSE(files.merged);
  EXPECT_EQ(files.paths, (std::vector<fs::path>{dir / "X.orders.part-00000.parquet", dir / "X.orders.part-00001.parquet"}));
  touch(dir / "X.orders.parquet");
  files = recording_files(qv::files::real_file_system(), dir / "X.orders.parquet");
  // The parts are still in the folder at this point, but once the final file exists it is the only
  // path given. Reading both would count the rows twice.
  EXPECT_TRUE(files.merged);
  EXPECT_EQ(files.paths, (std::vector<fs::path>{dir / "X.orders.parquet"}));
}

TEST(PartFilesTest, MergesPartsInOrderAndKeepsThem) {
  ScratchDir dir;
  // The numbers 0 and 2 leave a gap, as a merge needs no unbroken numbering. The rows join up all
  // the same: seq 0 to 2 come from the first part, 3 and 4 from the second.
  const std::vector<fs::path> parts{write_part(dir / "X.orders.part-00000.parquet", 0, 3),
                                    write_part(dir / "X.orders.part-00002.parquet", 3, 2)};
  ASSERT_TRUE(merge_part_files(qv::files::real_file_system(), dir / "X.orders.parquet", parts, "journal"));
  EXPECT_EQ(seqs(dir / "X.orders.parquet"), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // Merging doesn't delete its input. Removing the parts is a separate step, done through
  // remove_parts.
  EXPECT_TRUE(fs::exists(parts[0]));
  EXPECT_TRUE(fs::exists(parts[1]));

  // A single part goes through the merge as well and gives a final file of its own.
  ASSERT_TRUE(merge_part_files(qv::files::real_file_system(), dir / "Y.orders.parquet", std::span(parts).first(1), "journal"));
  EXPECT_EQ(seqs(dir / "Y.orders.parquet"), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(PartFilesTest, AnEmptyMergeTouchesNothing) {
  ScratchDir dir;
  // No parts counts as success, not as an error, and no empty final file appears. The second half
  // shows that a final file already present keeps its content.
  ASSERT_TRUE(merge_part_files(qv::files::real_file_system(), dir / "X.orders.parquet", {}, "journal"));
  EXPECT_FALSE(fs::exists(dir / "X.orders.parquet"));
  touch(dir / "X.orders.parquet");
  ASSERT_TRUE(merge_part_files(qv::files::real_file_system(), dir / "X.orders.parquet", {}, "journal"));
  EXPECT_EQ(columnar::testing::read_text(dir / "X.orders.parquet"), "x");
}

TEST(PartFilesTest, ALayoutMismatchNamesBothPartsAndLeavesEverything) {
  // Holds the same columns with the same types, only in another order.
  const columnar::Schema swapped{{{"timestamp", columnar::ColumnType::timestamp_ms, false},
                                  {"seq", columnar::ColumnType::uint64, false}}};
  // Holds the same names in the same order, with only the type of seq changed from unsigned to
  // signed.
  const columnar::Schema retyped{{{"seq", columnar::ColumnType::int64, false},
                                  {"timestamp", columnar::ColumnType::timestamp_ms, false}}};
  for (const auto* schema : {&swapped, &retyped}) {
    ScratchDir dir;
    const std::vector<fs::path> parts{write_part(dir / "X.orders.part-00000.parquet", 0, 3),
                                      write_part(dir / "X.orders.part-00001.parquet", 3, 3, *schema),
                                      write_part(dir / "X.orders.part-00002.parquet", 6, 3)};
    // The odd part sits in the middle, so the merge meets a good part before it and would have
    // another one after it.
    auto merged = merge_part_files(qv::files::real_file_system(), dir / "X.orders.parquet", parts, "journal");
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), RecordingError::Kind::SerializationError);
    EXPECT_EQ(merged.error().message(), "Serialization error: journal chunk " + parts[1].string() +
                                            " does not match the layout of " + parts[0].string());
    // The full listing proves two things at once: no final file was made, and no temporary file
    // was left behind.
    EXPECT_EQ(testing::entries(dir.path()), (std::vector<std::string>{"X.orders.part-00000.parquet",
                                                                      "X.orders.part-00001.parquet",
                                                                      "X.orders.part-00002.parquet"}));
  }
}

TEST(PartFilesTest, AFailedMergeKeepsTheFinalFileItFound) {
  ScratchDir dir;
  write_part(dir / "X.orders.parquet", 100, 1);
  const std::vector<fs::path> parts{write_part(dir / "X.orders.part-00000.parquet", 0, 3), dir / "X.orders.part-00001.parquet"};
  // The text starts with the Parquet magic but has no footer, so it fails when it is opened as a
  // Parquet file. The part before it is sound.
  std::ofstream(parts[1]) << "PAR1 this is no parquet file";
  auto merged = merge_part_files(qv::files::real_file_system(), dir / "X.orders.parquet", parts, "journal");
  ASSERT_FALSE(merged);
  EXPECT_EQ(seqs(dir / "X.orders.parquet"), (std::vector<std::uint64_t>{100}));
  // Three entries are the old final file and the two parts, so the failed merge left no temporary
  // file.
  EXPECT_EQ(testing::entries(dir.path()).size(), 3U);
}

TEST(PartFilesTest, RemovalGoesOnAfterAPartThatCannotBeRemoved) {
  ScratchDir dir;
  touch(dir / "a.part-00000.parquet");
  // A directory that isn't empty can't be removed by a plain remove, which makes this failure
  // certain without relying on file permissions.
  fs::create_directories(dir / "a.part-00001.parquet" / "inside");
  touch(dir / "a.part-00002.parquet");
  const std::vector<fs::path> parts{dir / "a.part-00000.parquet", dir / "a.part-00001.parquet",
                                    dir / "a.part-00002.parquet"};
  const auto failures = remove_parts(qv::files::real_file_system(), parts);
  // Failures are collected rather than ending the loop: the part after the stubborn one is gone
  // too, and only the directory remains.
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].path, parts[1]);
  EXPECT_TRUE(failures[0].error);
  EXPECT_EQ(testing::entries(dir.path()), (std::vector<std::string>{"a.part-00001.parquet"}));
}

// Runs the merge child; answers its pid and a pipe to its stdout and one to its stdin.
struct Child {
  // Whoever receives this has to close out and in and wait for pid, as nothing here does so by
  // itself.
  pid_t pid = -1;
  FILE* out = nullptr;
  int in = -1;
};

Child start_merge_child(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  EXPECT_EQ(::pipe(to_child), 0);
  EXPECT_EQ(::pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads its stdin from one pipe and writes its stdout to the other.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The child drops the two ends that belong to the test. If it kept the write end of its own
  // stdin, it would never see that input end.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<std::string> all{QV_MERGE_CHILD};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, so that vector must be complete before this
  // loop and stay untouched until the spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  // The argument list has to end with a null pointer, which is how its length is found.
  argv.push_back(nullptr);
  Child child;
  // posix_spawn returns the error number itself, so 0 means success.
  EXPECT_EQ(::posix_spawn(&child.pid, QV_MERGE_CHILD, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The test's own copy of the child's write end is closed by now. Reading therefore ends when the
  // child dies instead of blocking for good.
  child.out = ::fdopen(from_child[0], "r");
  child.in = to_child[1];
  return child;
}

// Keeps the newline, which is why callers compare with "paused\n". At end of input, as when the
// child died early, it returns an empty string, and a line longer than 63 characters is cut.
std::string read_line(FILE* from) {
  char line[64] = {};
  if (std::fgets(line, sizeof line, from) == nullptr) return {};
  return line;
}

TEST(PartFilesTest, AMergeKilledHalfwayLeavesThePartsAndNoFinalFile) {
  ScratchDir dir;
  // The last number sets where the child halts: with "2" it reports "paused" once two parts are
  // in, while the second run below passes "0" and goes through to "merged".
  std::vector<std::string> args{(dir / "X.orders.parquet").string(), "journal", "2"};
  for (std::uint64_t p = 0; p < 4; ++p) {
    // Part p holds seq from p * 10000 on, so the last one covers 30000 to 39999. The four paths
    // land in args[3] to args[6], where the second run picks them up.
    args.push_back(write_part(part_file_path(dir / "X.orders.parquet", p), p * 10'000, 10'000).string());
  }
  Child child = start_merge_child(args);
  // Blocks until the child has reached its halt, which makes the moment of the kill certain
  // without any sleep.
  ASSERT_EQ(read_line(child.out), "paused\n");
  // Two parts are in the merge's temporary file now; kill it there.
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  int status = 0;
  // SIGKILL can't be caught, so the child gets no chance to tidy up. Waiting for it also makes
  // sure that it is gone before the folder is looked at.
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  std::fclose(child.out);
  ::close(child.in);

  EXPECT_FALSE(fs::exists(dir / "X.orders.parquet"));
  const auto names = testing::entries(dir.path());
  // Without this check the missing final file would prove little, as a merge that had not yet
  // started would look the same.
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with(".X.orders.parquet.tmp-"); }))
      << "the merge was killed before it began writing";
  const auto files = recording_files(qv::files::real_file_system(), dir / "X.orders.parquet");
  EXPECT_FALSE(files.merged);
  // With no final file the reader falls back to the parts. All four must be listed and whole,
  // including the two already copied, and the temporary file must not be among them.
  ASSERT_EQ(files.paths.size(), 4U);
  for (std::size_t p = 0; p < 4; ++p) EXPECT_EQ(seqs(files.paths[p]).size(), 10'000U);

  // The leftover temporary file does not stand in the way of the merge that follows.
  Child again = start_merge_child({args[0], "journal", "0", args[3], args[4], args[5], args[6]});
  // Any other line, or an empty one from a child that failed, ends up here as a mismatch.
  EXPECT_EQ(read_line(again.out), "merged\n");
  ASSERT_EQ(::waitpid(again.pid, &status, 0), again.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(again.out);
  ::close(again.in);
  const auto merged = seqs(dir / "X.orders.parquet");
  // Count and both ends are checked: four parts of 10000 rows make 40000, running from 0 to 39999.
  ASSERT_EQ(merged.size(), 40'000U);
  EXPECT_EQ(merged.front(), 0U);
  EXPECT_EQ(merged.back(), 39'999U);
}

}  // namespace
}  // namespace qv::engine::core::journal
