/*
 * Follows log events from the configured level and mode to the bytes on the console or in daily
 * files. Most tests build sinks with build_log_output and hand them events with chosen times,
 * which goes past the filter; others install the output and log through targets, so the filter
 * applies. The installed output is shared by the whole process, so those tests put an empty one
 * back before they end. The file tests cover day switches, pruning and failures of the file
 * system, in a folder that the fixture makes afresh for each test.
 */
#include "quarvelline/engine/core/config/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ostream_sink.h>

#include "daily_file_sink.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"

namespace qv::engine::core::config {
namespace {

// The filter text lists the targets in this order, so adding or moving one also changes the text
// expected in LogFilterTest.
constexpr std::string_view kTargets[] = {"APPLICATION", "RUNNER", "EXEC",    "BROKER", "TIMELINE",
                                         "JOURNAL",     "REPOSITORY", "DATASET", "ALGORITHM", "API",
                                         "AUTH",        "CONFIG", "EVENTS",  "SECRETS"};

using namespace std::chrono;

// Builds a time in UTC, the zone in which the sinks print times and change days. The microseconds
// are added last: at(2025, 3, 7, 23, 59, 59, 999999) is one microsecond before midnight.
sys_time<microseconds> at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us = 0) {
  return sys_days(year{y} / month{m} / day{d}) + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

// Calls the sink directly with a time of the test's choosing. No logger takes part, so no filter
// is asked, and a debug event is written even where the configuration says info.
void write_event(spdlog::sinks::sink& sink, sys_time<microseconds> time, std::string_view target,
                 spdlog::level::level_enum level, std::string_view text) {
  // The message holds views of the target and text, which stay alive until the call returns.
  // Passing pointer and length means neither needs a terminating zero.
  spdlog::details::log_msg msg(time_point_cast<spdlog::log_clock::duration>(time), spdlog::source_loc{},
                               spdlog::string_view_t(target.data(), target.size()), level,
                               spdlog::string_view_t(text.data(), text.size()));
  sink.log(msg);
}

// A read failure becomes text instead of ending the test, so the comparison that follows fails and
// shows the reason.
std::string read_file(const std::filesystem::path& path) {
  auto bytes = files::read_all(files::real_file_system(), path);
  return bytes ? *bytes : "(unreadable: " + bytes.error().message() + ")";
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_logging_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that ended without TearDown may have left under the same name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Directory order is unspecified, hence the sort. The dates in the names are written year first,
  // so name order is also date order. Folders are listed too, and a missing folder throws.
  std::vector<std::string> log_files(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
};

TEST(LogFilterTest, EnablesEachOwnTargetAtTheLevelAndNothingElse) {
  // The leading off is the level for targets not named, which is what silences the libraries.
  EXPECT_EQ(log_filter_text(LogLevel::debug, kTargets),
            "off,APPLICATION=debug,RUNNER=debug,EXEC=debug,BROKER=debug,TIMELINE=debug,JOURNAL=debug,"
            "REPOSITORY=debug,DATASET=debug,ALGORITHM=debug,API=debug,AUTH=debug,CONFIG=debug,EVENTS=debug,"
            "SECRETS=debug");
  struct Case { LogLevel configured; bool runner_info_written; };
  const Case cases[] = {{LogLevel::error, false}, {LogLevel::warn, false}, {LogLevel::info, true},
                        {LogLevel::debug, true}, {LogLevel::trace, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(log_level_name(c.configured));
    // The text goes back through the real parser, so this checks that the written form means what
    // it should, not just how it looks.
    const auto filter = log::Filter::parse(log_filter_text(c.configured, kTargets));
    // More verbose levels compare lower. With warn configured, the target's level is above info
    // and info events are dropped; with debug it is below and they pass.
    EXPECT_EQ(filter.level_of("RUNNER") <= log::Level::info, c.runner_info_written);
    EXPECT_EQ(filter.level_of("hyper"), log::Level::off);  // a library's events are never written
    EXPECT_EQ(filter.level_of("tokio::runtime"), log::Level::off);
  }
}

TEST_F(LoggingTest, TerminalLinesAreColouredAndJsonLinesAreNot) {
  const ManualClock clock;
  struct Case { LogMode mode; std::string want; };
  // Level names are padded to five characters on the terminal but not in JSON, and one microsecond
  // prints as .000001. The quotes in the message are escaped in JSON alone.
  const Case cases[] = {
      {LogMode::terminal,
       "\x1b[2m2025-03-07T09:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mRUNNER:\x1b[0m Runner \"a\" started\n"
       "\x1b[2m2025-03-07T09:15:03.000001Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mEXEC:\x1b[0m failed\n"},
      {LogMode::aws_json,
       "{\"timestamp\":\"2025-03-07T09:15:02.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"Runner "
       "\\\"a\\\" started\"},\"target\":\"RUNNER\"}\n"
       "{\"timestamp\":\"2025-03-07T09:15:03.000001Z\",\"level\":\"ERROR\",\"fields\":{\"message\":\"failed\"},"
       "\"target\":\"EXEC\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(log_mode_name(c.mode));
    // A new stream for each case, so the captured text holds the lines of one mode only.
    std::ostringstream captured;
    auto console = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    // A directory given outside file mode is ignored: nothing is created.
    const LoggerConfig config{c.mode, LogLevel::info, dir_ / "unused", std::nullopt};
    auto output = build_log_output(config, kTargets, dir_ / "default", "quarvelline", clock, files::real_file_system(), console);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    // Stops the test here if the count is wrong, since the next lines index the first sink.
    ASSERT_EQ(output->sinks.size(), 1u);
    write_event(*output->sinks[0], at(2025, 3, 7, 9, 15, 2, 123456), "RUNNER", spdlog::level::info,
                "Runner \"a\" started");
    write_event(*output->sinks[0], at(2025, 3, 7, 9, 15, 3, 1), "EXEC", spdlog::level::err, "failed");
    EXPECT_EQ(captured.str(), c.want);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "unused"));
    // The default folder handed in must not be made either, as only file mode needs one.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "default"));
  }
}

TEST_F(LoggingTest, InstalledOutputWritesOnlyOwnTargetsAndFormatsNothingFiltered) {
  std::ostringstream captured;
  auto console = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto output = build_log_output({LogMode::aws_json, LogLevel::info, std::nullopt, std::nullopt}, kTargets, dir_,
                                 "quarvelline", ManualClock(), files::real_file_system(), console);
  ASSERT_TRUE(output.has_value());
  // The sinks and the filter are moved out, so output must not be used for writing after this.
  log::install(std::move(output->sinks), std::move(output->filter));
  constexpr log::Target runner("RUNNER");
  constexpr log::Target library("hyper");
  // Dropped for its level, while the library's error below is dropped for its target in spite of
  // its high level.
  runner.debug("filtered");
  library.error("a library's error");
  runner.info("kept {}", 1);
  // The installed sink refers to the local stream, so it has to be taken out before that stream
  // goes away; otherwise a later event would write to a dead object.
  log::install(std::vector<std::shared_ptr<spdlog::sinks::sink>>{}, log::Filter{});
  const std::string text = captured.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The test does not set the time of this line, so only its end is compared.
  EXPECT_NE(text.find("\"fields\":{\"message\":\"kept 1\"},\"target\":\"RUNNER\"}\n"), std::string::npos) << text;
}

TEST_F(LoggingTest, StandardOutputRedirectedToAFileStillGetsColourOnlyInTerminalMode) {
  struct Case { LogMode mode; bool coloured; };
  const Case cases[] = {{LogMode::terminal, true}, {LogMode::aws_json, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(log_mode_name(c.mode));
    const auto captured = dir_ / "stdout.txt";
    // Text already buffered for standard output would otherwise be flushed into the test's file
    // after the switch.
    std::fflush(stdout);
    // Keeps the real standard output under a second descriptor, from which it is restored below.
    const int saved = ::dup(STDOUT_FILENO);
    // Both cases use the same path, and truncating it removes the line left by the first.
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    auto installed = init_logging({c.mode, LogLevel::info, std::nullopt, std::nullopt}, kTargets, dir_ / "logs",
                                  "quarvelline", ManualClock(), files::real_file_system());
    constexpr log::Target api("API");
    api.info("listening on {}", "127.0.0.1:8080");
    api.debug("not written");
    // The flush comes before the restore, so a line still in the buffer lands in the file and not
    // on the real output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    log::install(std::vector<std::shared_ptr<spdlog::sinks::sink>>{}, log::Filter{});
    // Checked only after standard output is back: a failure reported earlier would go into the
    // file, and leaving the test there would keep the output redirected.
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    const std::string text = read_file(captured);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("listening on 127.0.0.1:8080"), std::string::npos) << text;
    // The output is a file and not a terminal, so colour here shows that the mode alone decides
    // it.
    EXPECT_EQ(text.find("\x1b[32m INFO\x1b[0m") != std::string::npos, c.coloured) << text;
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << text;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
  }
}

TEST_F(LoggingTest, ALineThatCannotBeWrittenIsReportedAndLoggingGoesOn) {
  // Without this flush, text buffered before the test would be lost to the full device.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  // Writes to this Linux device fail with "no space left", which gives a write error without
  // filling a disk.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ::dup2(full, STDOUT_FILENO);
  ::close(full);
  ::testing::internal::CaptureStderr();
  auto installed = init_logging({LogMode::terminal, LogLevel::info, std::nullopt, std::nullopt}, kTargets, dir_,
                                "quarvelline", ManualClock(), files::real_file_system());
  constexpr log::Target runner("RUNNER");
  // Standard output is not flushed by the test before the errors are collected, so each failure
  // has to surface during its own call.
  runner.info("first");
  runner.info("second");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  log::install(std::vector<std::shared_ptr<spdlog::sinks::sink>>{}, log::Filter{});
  ASSERT_TRUE(installed.has_value());
  // Two events give two reports: the first failure neither silences later reports nor stops later
  // attempts.
  EXPECT_EQ(errors, "Failed to write a log line: No space left on device\n"
                    "Failed to write a log line: No space left on device\n");
}

TEST_F(LoggingTest, FileModeCreatesTheFolderAndWritesDailyFiles) {
  // This clock sets the day of the file opened at the start. After that the events' own times
  // decide: the two below are six microseconds apart and go to different files.
  const ManualClock clock(time_point_cast<milliseconds>(at(2025, 3, 7, 23, 59, 0)));
  // Neither level of this path exists yet, so both must be created. The configuration names no
  // directory, which makes this default folder the one used.
  const auto folder = dir_ / "program" / "logs";
  auto output = build_log_output({LogMode::file, LogLevel::info, std::nullopt, std::nullopt}, kTargets, folder,
                                 "quarvelline", clock, files::real_file_system());
  ASSERT_TRUE(output.has_value()) << output.error().message();
  // The reference belongs to the current output. It must not be used once output is assigned again
  // further down, which is why the last write goes through output itself.
  auto& sink = *output->sinks[0];
  write_event(sink, at(2025, 3, 7, 23, 59, 59, 999999), "RUNNER", spdlog::level::warn, "late");
  write_event(sink, at(2025, 3, 8, 0, 0, 0, 5), "RUNNER", spdlog::level::info, "next day");
  EXPECT_EQ(log_files(folder), (std::vector<std::string>{"quarvelline.2025-03-07.log", "quarvelline.2025-03-08.log"}));
  // Read while the sink is still open, so a line has to reach the file without waiting for a
  // close. File lines carry no colour codes.
  EXPECT_EQ(read_file(folder / "quarvelline.2025-03-07.log"), "2025-03-07T23:59:59.999999Z  WARN RUNNER: late\n");
  EXPECT_EQ(read_file(folder / "quarvelline.2025-03-08.log"), "2025-03-08T00:00:00.000005Z  INFO RUNNER: next day\n");

  // A restart on the same day appends.
  output = build_log_output({LogMode::file, LogLevel::info, folder, 5}, kTargets, dir_, "quarvelline",
                            ManualClock(time_point_cast<milliseconds>(at(2025, 3, 8, 1, 0, 0))), files::real_file_system());
  ASSERT_TRUE(output.has_value());
  // Written although the level is info, because the event goes to the sink directly.
  write_event(*output->sinks[0], at(2025, 3, 8, 1, 0, 0), "API", spdlog::level::debug, "again");
  EXPECT_EQ(read_file(folder / "quarvelline.2025-03-08.log"),
            "2025-03-08T00:00:00.000005Z  INFO RUNNER: next day\n2025-03-08T01:00:00.000000Z DEBUG API: again\n");
}

TEST_F(LoggingTest, ThreadsWritingAcrossMidnightLeaveWholeLinesInTheRightFiles) {
  const auto folder = dir_ / "logs";
  auto output = build_log_output({LogMode::file, LogLevel::info, folder, std::nullopt}, kTargets, dir_, "quarvelline",
                                 ManualClock(time_point_cast<milliseconds>(at(2025, 3, 7, 23, 0, 0))), files::real_file_system());
  ASSERT_TRUE(output.has_value());
  // The threads share one sink, so keeping their lines whole is the sink's own task.
  auto sink = output->sinks[0];
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while threads run. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      // Each thread begins with 150 events of the first day, so the earlier file starts with that
      // day whichever thread writes first.
      for (int i = 0; i < kLines; ++i) {
        // Each thread's events straddle midnight; the day of each line decides its file.
        const auto time = i < kLines / 2 ? at(2025, 3, 7, 23, 59, 59, i) : at(2025, 3, 8, 0, 0, 0, i);
        write_event(*sink, time, "RUNNER", spdlog::level::info, fmt::format("thread {} line {}", t, i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t total = 0;
  for (const auto& [name, date] : {std::pair{"quarvelline.2025-03-07.log", "2025-03-07T"},
                                   std::pair{"quarvelline.2025-03-08.log", "2025-03-08T"}}) {
    const std::string text = read_file(folder / name);
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      // A last piece without a line end would be a line cut short.
      ASSERT_NE(end, std::string::npos);
      const std::string line = text.substr(start, end - start);
      // The whole line must match, so two lines mixed together fail. The 15 characters are the
      // time with microseconds, such as 23:59:59.000149.
      EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT[0-9:.]{15}Z  INFO RUNNER: thread \d line \d+)")))
          << line;
      // Lines go to the file open when they are written: the new file starts with the event
      // that switched to it, and later lines of either day follow it there.
      if (start == 0) {
        EXPECT_TRUE(line.starts_with(date)) << line;
      }
      ++total;
      start = end + 1;
    }
  }
  // Both files together must hold 4 * 300 = 1200 lines, so none is lost or written twice.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LoggingTest, AFolderThatIsAFileCannotBeCreated) {
  // The temporary stream closes at the end of the statement, leaving a plain file on disk.
  std::ofstream(dir_ / "taken") << "x";
  // Covers the two ways a file can be in the way: as the folder itself and as its parent.
  for (const auto& folder : {dir_ / "taken", dir_ / "taken" / "logs"}) {
    SCOPED_TRACE(folder.string());
    auto output = build_log_output({LogMode::file, LogLevel::info, folder, std::nullopt}, kTargets, dir_,
                                   "quarvelline", ManualClock(), files::real_file_system());
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind(), LogInitError::Kind::CreateDirectory);
    const std::string prefix = "the log directory " + folder.string() + " could not be created: ";
    EXPECT_TRUE(output.error().message().starts_with(prefix)) << output.error().message();
    // The system's own reason follows the prefix; its wording is left open, but it must not be
    // empty.
    EXPECT_GT(output.error().message().size(), prefix.size());
  }
}

TEST_F(LoggingTest, PruningKeepsTheNewestAndNeverTheFileBeingWritten) {
  const auto today = at(2025, 3, 15, 8, 0, 0);
  // Rebuilds the folder with the given number of past days, ending yesterday, so today's file
  // exists only if a case adds it.
  auto make_days = [&](int count) {
    std::filesystem::remove_all(dir_ / "logs");
    std::filesystem::create_directories(dir_ / "logs");
    for (int i = count; i >= 1; --i) {  // oldest first, so creation order follows the dates
      const auto day = floor<days>(today) - days{i};
      std::ofstream(dir_ / "logs" / fmt::format("quarvelline.{}.log", DailyFileSink::date_text(day))) << "old\n";
    }
    // This file and the next two entries each miss one condition for pruning: the name's start,
    // its suffix, or being a file at all. They must survive even the strictest limit.
    std::ofstream(dir_ / "logs" / "other.txt") << "kept";
    std::ofstream(dir_ / "logs" / "quarvelline.notes") << "kept: other suffix";
    std::filesystem::create_directories(dir_ / "logs" / "quarvelline.folder.log");
  };
  // kept_logs counts today's file too, whether it was there before or is created at the start.
  struct Case { int existing; std::optional<std::uint64_t> max_files; bool today_exists; std::size_t kept_logs; };
  // The limit includes today's file: with 14 old files and a limit of 3, the two newest old ones
  // stay beside today's. With 2 old files and a limit of 5 nothing is deleted, leaving 3.
  const Case cases[] = {
      {14, std::nullopt, false, 14},  // default 14: the single oldest goes, today's file makes 14
      {14, 14, false, 14},
      {14, 0, false, 15},             // 0 never deletes
      {14, 3, false, 3},
      {14, 1, true, 1},               // 1: every other file goes, today's own file stays
      {14, 2, true, 2},
      {2, 5, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} files, max {}", c.existing, c.max_files ? std::to_string(*c.max_files) : "none"));
    make_days(c.existing);
    const auto today_file = dir_ / "logs" / "quarvelline.2025-03-15.log";
    if (c.today_exists) std::ofstream(today_file) << "written before the restart\n";
    auto output = build_log_output({LogMode::file, LogLevel::info, dir_ / "logs", c.max_files}, kTargets, dir_,
                                   "quarvelline", ManualClock(time_point_cast<milliseconds>(today)), files::real_file_system());
    ASSERT_TRUE(output.has_value()) << output.error().message();
    auto names = log_files(dir_ / "logs");
    // Takes out the three entries that are not log files, so the count covers dated files only.
    std::erase_if(names, [](const std::string& n) { return !n.ends_with(".log") || n == "quarvelline.folder.log"; });
    EXPECT_EQ(names.size(), c.kept_logs);
    ASSERT_FALSE(names.empty());
    // Today has the latest date and so sorts last.
    EXPECT_EQ(names.back(), "quarvelline.2025-03-15.log");
    // The oldest went first: what is left are the newest days.
    const auto newest_old = fmt::format("quarvelline.{}.log", DailyFileSink::date_text(floor<days>(today) - days{1}));
    if (c.kept_logs > 1) {
      EXPECT_EQ(names[names.size() - 2], newest_old);
    }
    if (c.today_exists) {
      // The old content is still there, so the start opened the file for appending and did not
      // empty it.
      EXPECT_EQ(read_file(today_file), "written before the restart\n");
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "other.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "quarvelline.notes"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "logs" / "quarvelline.folder.log"));
  }
}

// The log folder is made, listed and pruned through the file system handed in: what it fails
// is said, and costs no log file that was not due to go.
TEST_F(LoggingTest, TheLogFolderIsKeptThroughTheGivenFileSystem) {
  using Op = files::FaultyFileSystem::Op;
  const auto today = at(2025, 3, 15, 8, 0, 0);
  const auto folder = dir_ / "logs";
  // Names the file from the given number of days ago: 5 gives 2025-03-10 and 1 gives 2025-03-14.
  auto day_file = [&](int back) {
    return fmt::format("quarvelline.{}.log", DailyFileSink::date_text(floor<days>(today) - days{back}));
  };
  struct Case {
    const char* name;
    Op op;
    // Which call of that operation fails. In the stat case it is the second, and the expected
    // message shows that this call concerns the oldest file.
    std::uint64_t nth;
    int code;
    bool starts;                     // whether logging starts
    std::string says;                // on standard error, or the set-up's error
    std::vector<std::string> kept;   // the log files left, without today's
  };
  // A limit of 3 leaves room for two old files beside today's. The oldest stays as an extra
  // because it could not be handled, while days 4 and 3 are still deleted: one failure does not
  // end the pruning.
  const std::vector<std::string> oldest_and_newest{day_file(5), day_file(2), day_file(1)};
  // A failed listing leaves all five old files, since nothing is known to delete. Only failing to
  // make the folder keeps logging from starting.
  const Case cases[] = {
      {"the folder cannot be made", Op::create_directories, 1, EACCES, false,
       "the log directory " + folder.string() + " could not be created: Permission denied", {}},
      {"the folder cannot be listed", Op::list, 1, EIO, true,
       "Error reading the log directory/files: Failed to list " + folder.string() + ": Input/output error",
       {day_file(5), day_file(4), day_file(3), day_file(2), day_file(1)}},
      {"the oldest file cannot be looked at", Op::stat, 2, EIO, true,
       "Error reading the log directory/files: Failed to stat " + (folder / day_file(5)).string() +
           ": Input/output error",
       oldest_and_newest},
      {"the oldest file cannot be removed", Op::remove, 1, EACCES, true,
       "Old log file kept: Failed to remove " + (folder / day_file(5)).string() + ": Permission denied",
       oldest_and_newest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    // The folder already exists, yet the set-up still asks for it to be created, so the first case
    // can fail at that step.
    std::filesystem::create_directories(folder);
    for (int back = 5; back >= 1; --back) std::ofstream(folder / day_file(back)) << "old\n";
    // Wraps the real file system, so the files made above are the ones that get listed and pruned.
    files::FaultyFileSystem faulty(files::real_file_system());
    faulty.fail(c.op, c.nth, c.code);
    ::testing::internal::CaptureStderr();
    auto output = build_log_output({LogMode::file, LogLevel::info, folder, 3}, kTargets, dir_, "quarvelline",
                                   ManualClock(time_point_cast<milliseconds>(today)), faulty);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    auto names = log_files(folder);
    if (!c.starts) {
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error().kind(), LogInitError::Kind::CreateDirectory);
      EXPECT_EQ(output.error().message(), c.says);
      // The set-up failed before any pruning, and no file for today was added either.
      EXPECT_EQ(names.size(), 5U);
      continue;
    }
    ASSERT_TRUE(output.has_value()) << output.error().message();
    // The exact comparison also shows that the one failure is reported once and nothing else is.
    EXPECT_EQ(errors, c.says + "\n");
    auto want = c.kept;
    want.push_back("quarvelline.2025-03-15.log");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }
}

TEST_F(LoggingTest, AFailedDaySwitchKeepsWritingToThePreviousFile) {
  const auto folder = dir_ / "logs";
  auto output = build_log_output({LogMode::file, LogLevel::info, folder, std::nullopt}, kTargets, dir_, "quarvelline",
                                 ManualClock(time_point_cast<milliseconds>(at(2025, 3, 7, 12, 0, 0))), files::real_file_system());
  ASSERT_TRUE(output.has_value());
  // The next day's name is taken by a folder, so that file cannot be opened.
  std::filesystem::create_directories(folder / "quarvelline.2025-03-08.log");
  auto& sink = *output->sinks[0];
  ::testing::internal::CaptureStderr();
  // The switch fails here. The event goes to the file of the 7th although its own date is the 8th,
  // so no line is lost.
  write_event(sink, at(2025, 3, 8, 0, 0, 1), "RUNNER", spdlog::level::info, "after midnight");
  write_event(sink, at(2025, 3, 8, 0, 0, 2), "RUNNER", spdlog::level::info, "same day, not retried");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Couldn't create writer for logs: failed to create log file: "), std::string::npos) << errors;
  // One line of errors for two events: the second did not try the switch again, which avoids a
  // report for every event of that day.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(read_file(folder / "quarvelline.2025-03-07.log"),
            "2025-03-08T00:00:01.000000Z  INFO RUNNER: after midnight\n"
            "2025-03-08T00:00:02.000000Z  INFO RUNNER: same day, not retried\n");
  // After the following midnight the switch is tried again and succeeds.
  write_event(sink, at(2025, 3, 9, 0, 0, 0), "RUNNER", spdlog::level::info, "two days on");
  // The event is dated the 9th, a new day whose name is free.
  EXPECT_EQ(read_file(folder / "quarvelline.2025-03-09.log"), "2025-03-09T00:00:00.000000Z  INFO RUNNER: two days on\n");
}

}  // namespace
}  // namespace qv::engine::core::config
