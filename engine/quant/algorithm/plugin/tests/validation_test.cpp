/*
 * Checks plug-in validation from the outside in: the command's output and exit code, then
 * validate_in_child, which turns the child's end into a report or an error, then run_child on
 * plain shell commands, and last the JSON form of the report. Libraries are loaded in a separate
 * process, so one that aborts or hangs ends that child and not the test program. The validator and
 * the library variants are found through the support header.
 */
#include "quarvelline/engine/quant/algorithm/plugin/validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>

#include "quarvelline/engine/quant/algorithm/plugin/child_process.h"
#include "quarvelline/base/clock.h"
#include "support/test_plugins.h"

namespace qv::engine::quant::algorithm::plugin {
namespace {

using namespace std::chrono_literals;
using testing::validator;
using testing::variant;

// Deadlines are points in time on a clock, so the same clock must both compute the deadline and be
// handed to run_child.
const Clock& clock() { return SystemClock::instance(); }

// The limit is turned into an absolute deadline here, and each output stream is kept up to 1 MiB.
// A child that cannot be started fails the test and yields a default ChildRun, so callers can go
// on comparing.
ChildRun run_validator(const std::filesystem::path& library, std::chrono::milliseconds limit = 60s) {
  auto ran = run_child({validator().string(), "--validate-plugin", library.string()}, clock().now_steady() + limit, clock(),
                       {}, 1 << 20, 1 << 20);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(ran) << ran.error().reason;
  return ran ? *ran : ChildRun{};
}

// The exact report, without a newline: the command adds one when it prints, to_json does not. A
// change to member order or spacing breaks these tests.
constexpr const char* kGoodReport =
    R"({"name":"variant","abi_version":2,"sdk_version":"test-1","target":"x86_64-linux","algorithms":[)"
    R"({"id":"c0ffee00-0000-4000-8000-000000000001","name":"Scripted","description":"A scripted test strategy",)"
    R"("category":["test"],"parameter_schema":{"properties":{},"type":"object"}}]})";

TEST(ValidateCommandTest, PrintsOneLineAndExitsZeroOrOne) {
  struct Case {
    const char* variant;
    int code;
    std::string out;
    std::string err;  // exact, or the line the command writes last
  };
  // variant("") ends in libvariant_.so; its parent is the folder of the libraries, and the prefix
  // is added again so that a case needs only its suffix.
  const std::string p = variant("").parent_path().string() + "/libvariant_";
  // Refusals leave standard output empty and explain themselves on standard error. In the stdout
  // case the report must stand alone on standard output, or a parent parsing that stream would
  // trip over the library's own text.
  const Case cases[] = {
      {"good", 0, std::string(kGoodReport) + "\n", ""},
      {"abi3", 1, "", p + "abi3.so was built against ABI version 3, but this engine speaks 2\n"},
      {"no_free", 1, "", p + "no_free.so does not export qv_instance_free\n"},
      {"no_algorithms", 1, "", p + "no_algorithms.so publishes no algorithms\n"},
      // What the library prints while it is loaded and unloaded goes to standard error.
      {"stdout", 0, std::string(kGoodReport) + "\n",
       "written straight to the descriptor\n{\"not\":\"the report\"} from the C buffer\ngoodbye at unload\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const ChildRun run = run_validator(variant(c.variant));
    EXPECT_EQ(run.end, ChildRun::End::exited);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  const ChildRun empty = run_validator(variant("empty_name"));
  EXPECT_EQ(empty.code, 0);
  // The report's name here is the file's stem, libvariant_empty_name.so giving
  // libvariant_empty_name.
  EXPECT_NE(empty.out.find(R"({"name":"libvariant_empty_name","abi_version":2,)"), std::string::npos) << empty.out;
}

TEST(ValidateInChildTest, ReadsTheReportOrTurnsTheChildsEndIntoAnError) {
  auto good = validate_in_child(validator(), variant("good"), 60s, clock());
  ASSERT_TRUE(good) << good.error().message();
  // Parsing the child's output and writing it again must give the same bytes.
  EXPECT_EQ(good->to_json(), kGoodReport);
  EXPECT_EQ(good->target, "x86_64-linux");
  auto chatty = validate_in_child(validator(), variant("stdout"), 60s, clock());
  ASSERT_TRUE(chatty) << chatty.error().message();
  EXPECT_EQ(*chatty, *good);

  struct Case {
    std::filesystem::path program;
    const char* variant;
    std::string error;
  };
  const std::string p = variant("").parent_path().string() + "/libvariant_";
  // Four ways to fail: exit code 1 with a reason on standard error, death by signal, a program
  // that cannot be started, and a normal exit with output that is no report. In the first, the
  // path appears twice because the child's own message is put behind the parent's.
  const Case cases[] = {
      {validator(), "abi3",
       "could not load " + p + "abi3.so: " + p + "abi3.so was built against ABI version 3, but this engine speaks 2"},
      {validator(), "abort",
       "could not load " + p + "abort.so: the validating subprocess ended with signal: 6 (Aborted) and said nothing, "
                               "which is what a library that crashes on load looks like"},
      {"/nonexistent/quarvelline", "good",
       "could not load " + p + "good.so: the validating subprocess could not be started: No such file or directory"},
      // A program that prints something other than a report.
      {"/bin/echo", "good",
       "the manifest of " + p + "good.so could not be read: the validating subprocess produced something unreadable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    auto failed = validate_in_child(c.program, variant(c.variant), 60s, clock());
    ASSERT_FALSE(failed);
    // Compared as a prefix, since the unreadable case goes on with details that are not fixed
    // here.
    EXPECT_EQ(failed.error().message().substr(0, c.error.size()), c.error);
  }
}

TEST(ValidateInChildTest, AHangingInitializerIsKilledAtTheDeadline) {
  auto hung = validate_in_child(validator(), variant("hang"), 300ms, clock());
  ASSERT_FALSE(hung);
  // The limit is reported in seconds, 300 ms becoming 0.3.
  EXPECT_EQ(hung.error().message(),
            "could not load " + variant("hang").string() +
                ": the validating subprocess was still loading the library after 0.3 seconds and was killed; an "
                "initializer that does not return is what that looks like");

  // A deadline already passed on an injected clock kills it before it is waited for.
  ManualClock stopped;
  // A limit of zero is already due when the child starts, so the kill does not depend on this
  // clock moving.
  auto at_once = validate_in_child(validator(), variant("hang"), 0ms, stopped);
  ASSERT_FALSE(at_once);
  EXPECT_NE(at_once.error().message().find("after 0 seconds and was killed"), std::string::npos);

  std::stop_source abandon;
  // Stopping before the call takes timing out of the test, and the 60 second limit keeps the
  // deadline from being the cause.
  abandon.request_stop();
  auto abandoned = validate_in_child(validator(), variant("hang"), 60s, clock(), abandon.get_token());
  ASSERT_FALSE(abandoned);
  EXPECT_NE(abandoned.error().message().find("abandoned"), std::string::npos);
}

// The sleeper keeps the pipes open for 600 seconds, longer than the 60 second deadline. Waiting
// for end of file would therefore end at the deadline instead of with the shell's own exit code 3.
TEST(ChildRunTest, AGrandchildHoldingThePipesIsNotWaitedFor) {
  // The shell exits at once, leaving a sleeper with both streams open in its group.
  auto ran = run_child({"/bin/sh", "-c", "echo out; echo err >&2; sleep 600 & exit 3"}, clock().now_steady() + 60s,
                       clock(), {}, 1024, 1024);
  ASSERT_TRUE(ran) << ran.error().reason;
  EXPECT_EQ(ran->end, ChildRun::End::exited);
  EXPECT_EQ(ran->code, 3);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");
}

TEST(ChildRunTest, OutputBeyondItsCapIsReadAndDropped) {
  auto ran = run_child({"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"},
                       clock().now_steady() + 60s, clock(), {}, 1000, 10);
  ASSERT_TRUE(ran) << ran.error().reason;
  // A child whose pipe is no longer read would block or be killed on writing. Exit code 0 shows
  // that the parent went on reading well past the caps of 1000 and 10 bytes.
  EXPECT_EQ(ran->code, 0);
  EXPECT_EQ(ran->out.size(), 1000u);
  EXPECT_TRUE(ran->out_overflowed);
  EXPECT_EQ(ran->err.size(), 10u);
}

TEST(ValidatedTest, WritesItsKeysInOrderAndReadsThemBackStrictly) {
  Validated v;
  v.name = "n";
  v.abi_version = 7;
  v.sdk_version = "s";
  v.target = "x86_64-linux";
  sdk::quant::algorithm::Definition d;
  d.id = sdk::quant::algorithm::AlgorithmId::from_literal("c0ffee00-0000-4000-8000-000000000001");
  d.name = "A";
  v.algorithms = {d};
  // Members left at their defaults are still written: an empty description, an empty category list
  // and a null schema.
  EXPECT_EQ(v.to_json(),
            R"({"name":"n","abi_version":7,"sdk_version":"s","target":"x86_64-linux","algorithms":[)"
            R"({"id":"c0ffee00-0000-4000-8000-000000000001","name":"A","description":"","category":[],"parameter_schema":null}]})");
  // Blanks after the object are accepted, which the newline printed by the command requires; a
  // second value after it is not.
  EXPECT_EQ(*Validated::from_json(v.to_json() + " \n"), v);
  struct Case {
    std::string text;
    std::string fragment;
  };
  const Case cases[] = {
      {R"({"name":"n","abi_version":7,"sdk_version":"s","algorithms":[]})", "missing field `target`"},
      {R"({"name":"n","name":"m","abi_version":7,"sdk_version":"s","target":"t","algorithms":[]})", "duplicate field `name`"},
      {R"({"name":"n","abi_version":7,"sdk_version":"s","target":"t","algorithms":[]}{})", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = Validated::from_json(c.text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(c.fragment), std::string::npos) << read.error().message();
  }
  // An unknown member is ignored, so a report with additional members still reads.
  EXPECT_TRUE(Validated::from_json(R"({"name":"n","abi_version":7,"sdk_version":"s","target":"t","algorithms":[],"more":1})"));
}

}  // namespace
}  // namespace qv::engine::quant::algorithm::plugin
