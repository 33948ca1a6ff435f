/*
 * Checks the engine's command line from the choice of a road to the exit status. The choice and
 * the printed texts are compared with literal expectations. engine_main then runs with an
 * EntryParts full of recorders, so status, both output streams and call order can be checked
 * without a real service, plugin or console run. Where that path reaches the runtime, a small real
 * one is built, because run_console takes a reference to it.
 */
#include "quarvelline/engine/app/command_line.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/engine/app/build_info.h"

namespace qv::engine::app {
namespace {

// Matching is exact and case-sensitive: --HELP, --cons and --console=yes end on the service road,
// just like an empty list. Help and version win over --console in either position.
// --validate-plugin loses to a --console before it and needs a following argument, which becomes
// the path unchanged whatever it looks like, so "--validate-plugin --help" validates a file named
// --help.
TEST(CommandLineTest, EveryArgumentListTakesItsRoad) {
  struct Case {
    std::vector<std::string> args;
    Dispatch want;
  };
  const Case cases[] = {
      {{}, {Road::service, {}}},
      {{"--console"}, {Road::console, {}}},
      {{"--console", "--help"}, {Road::help, {}}},
      {{"-h", "--console"}, {Road::help, {}}},
      {{"--version", "--console"}, {Road::version, {}}},
      {{"--console", "--version"}, {Road::version, {}}},
      {{"--help", "--version"}, {Road::help, {}}},
      {{"--HELP"}, {Road::service, {}}},
      {{"--Console"}, {Road::service, {}}},
      {{"--console=yes"}, {Road::service, {}}},
      {{"-hv"}, {Road::service, {}}},
      {{"--cons"}, {Road::service, {}}},
      {{"--validate-plugin"}, {Road::service, {}}},
      {{"--console", "--validate-plugin", "lib.so"}, {Road::console, {}}},
      {{"--validate-plugin", "lib.so", "--help"}, {Road::validate_plugin, "lib.so"}},
      {{"--validate-plugin", "--help"}, {Road::validate_plugin, "--help"}},
      {{"--validate-plugin", " ./odd path.so"}, {Road::validate_plugin, " ./odd path.so"}},
      {{"stray", "--console", "words"}, {Road::console, {}}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets keep argument boundaries visible in a failure, including the spaces inside an
    // argument.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(choose_road(c.args), c.want);
  }
}

TEST(CommandLineTest, HelpHasEightLinesWithDescriptionsInColumn31) {
  const std::string text = help_text("quarvelline 1.2.3 (abcdef12), release for x, build 1");
  EXPECT_EQ(text,
            "quarvelline 1.2.3 (abcdef12), release for x, build 1\n"
            "\n"
            "Usage: quarvelline [options]\n"
            "\n"
            "  --console                   Run in the foreground (the default off Windows)\n"
            "  --validate-plugin <path>    Validate a plugin library and exit\n"
            "  --version                   Print the build and exit\n"
            "  --help, -h                  Print this and exit\n");
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // Skips the build line, the usage line and the two blank lines. Column 31 is index 30: "
    // --validate-plugin <path>" takes 26 characters and four spaces follow, so its description
    // starts there.
    if (++n < 5) continue;
    EXPECT_NE(line[30], ' ') << line;
    EXPECT_EQ(line[29], ' ') << line;
  }
  EXPECT_EQ(n, 8);
}

TEST(CommandLineTest, BuildLineFromItsConstants) {
  // A copy with fixed fields keeps the expected line independent of the machine and commit that
  // built the test.
  BuildInfo info = build_info();
  info.name = "quarvelline";
  info.version = "0.1.0-alpha.1";
  // Forty digits go in and the line shows the first eight, 0f1e2d3c.
  info.commit = "0f1e2d3c4b5a69788796a5b4c3d2e1f0a1b2c3d4";
  info.build_number = 17;
  info.profile = "release";
  info.target = "x86_64-pc-windows-msvc";
  EXPECT_EQ(build_line(info), "quarvelline 0.1.0-alpha.1 (0f1e2d3c), release for x86_64-pc-windows-msvc, build 17");
  // Commit and build number are optional; without them the line says "unknown commit" and "local
  // build" instead of leaving gaps.
  info.commit.reset();
  info.build_number.reset();
  info.target = "x86_64-linux-gnu";
  EXPECT_EQ(build_line(info), "quarvelline 0.1.0-alpha.1 (unknown commit), release for x86_64-linux-gnu, local build");
  // These two read the real constants, so a version change has to be made here too.
  EXPECT_EQ(build_info().name, "quarvelline");
  EXPECT_EQ(build_info().version, "0.1.0-alpha.1");
}

// The roads' texts and statuses, with the roads' work replaced by recorders.
TEST(CommandLineTest, RoadsPrintTheirTextsAndEndWithTheirStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Changes the parts after the recorders are in place. A part replaced here no longer records
    // itself, which is why "runtime fails" expects the guard alone in its calls.
    std::function<void(EntryParts&)> arrange;
    int status;
    std::string out;
    std::string err;
    // The expected calls in order. For --console that is guard, runtime, console, and a failure at
    // one step must keep the later ones from running.
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"service installed", {"--console"},
       [](EntryParts& p) { p.service_install_state = [] { return Status<ServiceError>(std::unexpected(ServiceError::service_installed())); }; },
       1, "",
       "the QuarVelline service is installed on this machine, and a console engine beside it would read the service's "
       "data through a different credential store. Start the service instead (Start-Service QuarVelline), or "
       "uninstall it before running with --console\n",
       {}},
      {"install state unknown", {"--console"},
       [](EntryParts& p) {
         p.service_install_state = [] {
           return Status<ServiceError>(std::unexpected(ServiceError::install_state_unknown(ServiceControlError("no access"))));
         };
       },
       1, "", "cannot tell whether the QuarVelline service is installed, so --console is refused: no access\n", {}},
      {"runtime fails", {"--console"},
       [](EntryParts& p) { p.build_runtime = [] { return Result<std::unique_ptr<async::Runtime>>(fail("out of threads")); }; },
       1, "", "Could not start the async runtime: out of threads\n", {"guard"}},
      {"application fails", {"--console"},
       [](EntryParts& p) {
         p.run_console = [](async::Runtime&) {
           return Status<core::state::ApplicationError>(std::unexpected(core::state::ApplicationError::server("bind failed")));
         };
       },
       1, "", "Server error: bind failed\n", {"guard", "runtime"}},
      {"console", {"--console"}, [](EntryParts&) {}, 0, "", "", {"guard", "runtime", "console"}},
      {"no option", {}, [](EntryParts&) {}, 1, "",
       "this process was not started by the service control manager \u2014 run it with --console to start it in the "
       "foreground\n",
       {"dispatcher"}},
      {"service ran", {"x"},
       [](EntryParts& p) { p.start_service_dispatcher = [] { return Result<int, ServiceError>(0); }; }, 0, "", "", {}},
      {"service ended with an error", {},
       [](EntryParts& p) { p.start_service_dispatcher = [] { return Result<int, ServiceError>(1); }; }, 1, "", "", {}},
      {"validation", {"--validate-plugin", "p.so", "--console"}, [](EntryParts&) {}, 3, "", "", {"validate p.so"}},
      {"version", {"--console", "--version"}, [](EntryParts&) {}, 0, build_line() + "\n", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> calls;
    // Built anew for each case, so no replacement leaks into the next one. The recorders capture
    // this iteration's locals by reference.
    EntryParts parts;
    parts.out = &out;
    parts.err = &err;
    parts.validate_plugin = [&](const std::string& path) {
      calls.push_back("validate " + path);
      return 3;
    };
    parts.service_install_state = [&] {
      calls.push_back("guard");
      return Status<ServiceError>{};
    };
    // By default the dispatcher fails as it would for a process started by hand, which gives the
    // "no option" case its hint about --console.
    parts.start_service_dispatcher = [&]() -> Result<int, ServiceError> {
      calls.push_back("dispatcher");
      return std::unexpected(ServiceError::not_started_by_service_manager());
    };
    parts.build_runtime = [&]() -> Result<std::unique_ptr<async::Runtime>> {
      calls.push_back("runtime");
      return async::Runtime::create({.workers = 1, .blocking_threads = 1});
    };
    parts.run_console = [&](async::Runtime&) -> Status<core::state::ApplicationError> {
      calls.push_back("console");
      return {};
    };
    // Must come after the recorders are assigned, or they would overwrite the case's own
    // replacements.
    c.arrange(parts);
    EXPECT_EQ(engine_main(c.args, parts), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace qv::engine::app
