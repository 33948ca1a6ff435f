/*
 * Pins down the JSON form of ExecutionInfo and how it is saved as info.json. The tests write a
 * record and compare the exact text, read hand-built object and positional forms, check the
 * wording of refusals, and carry a paused run's record over into its resumed one.
 * completed_backtest supplies the base record that tests alter, and what_of reduces a read error
 * to the part worth comparing. Member order, the default schema version and the error texts are
 * all compared literally, so changing any of them breaks tests here.
 */
#include "quarvelline/engine/core/runner/records/execution_info.h"

#include <gtest/gtest.h>

#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "support/runner_fixture.h"

namespace qv::engine::core::runner::records {
namespace {

namespace fs = std::filesystem;
using fixture::at;
using fixture::id;

constexpr std::string_view kRunner = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kRun = "bbbbbbbb-0000-4000-8000-000000000002";

// Leaves label, tags and schema_version at their defaults, which the file form test expects as
// null, [] and 6. The half second in finished_at shows that times are written with three decimals:
// 02.5 becomes 02.500.
ExecutionInfo completed_backtest() {
  ExecutionInfo info;
  info.id = id(kRun);
  info.runner = fixture::simulation_runner(kRunner, "bt");
  info.outcome = Completed{};
  info.started_at = at("2025-01-31T09:30:00Z");
  info.finished_at = at("2025-01-31T09:31:02.5Z");
  info.steps_completed = 100;
  info.steps_total = 100;
  info.seed = 42;
  return info;
}

// Cuts the position off the message, so cases need not count lines and columns. rfind takes the
// last " at line "; when there is none it returns npos and substr keeps the whole message. Text
// that is accepted yields "(read)", which matches no expected refusal.
std::string what_of(std::string_view text) {
  auto r = execution_info_from_json(text);
  if (r) return "(read)";
  const std::string& m = r.error().message();
  return m.substr(0, m.rfind(" at line "));
}

TEST(ExecutionInfoTest, WritesThePrettyFileForm) {
  const std::string text = json::to_text(completed_backtest(), json::Layout::pretty);
  // The default layout is the indented one, unlike the compact runners in the tests below. Two
  // spaces after each newline move it one level deeper, as it appears inside the record.
  const std::string runner = to_json(fixture::simulation_runner(kRunner, "bt"));
  std::string nested;  // the runner indented one level deeper
  for (char c : runner) {
    nested += c;
    if (c == '\n') nested += "  ";
  }
  EXPECT_EQ(text, "{\n  \"schema_version\": 6,\n  \"id\": \"" + std::string(kRun) + "\",\n  \"runner\": " + nested +
                      ",\n  \"outcome\": {\n    \"type\": \"completed\"\n  },\n"
                      "  \"started_at\": \"2025-01-31T09:30:00.000Z\",\n"
                      "  \"finished_at\": \"2025-01-31T09:31:02.500Z\",\n"
                      "  \"steps_completed\": 100,\n  \"steps_total\": 100,\n  \"seed\": 42,\n"
                      "  \"label\": null,\n  \"tags\": []\n}");
  auto back = execution_info_from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::to_text(*back, json::Layout::pretty), text);

  ExecutionInfo live = completed_backtest();
  // An unset total is written as null rather than left out.
  live.steps_total.reset();
  live.outcome = Failed{"Broker Adapter Error: x"};
  const std::string compact = json::to_text(live);
  EXPECT_NE(compact.find(R"("outcome":{"type":"failed","message":"Broker Adapter Error: x"})"), std::string::npos);
  EXPECT_NE(compact.find(R"("steps_total":null)"), std::string::npos);
}

TEST(ExecutionInfoTest, ReadsOutcomesAndOptionalMembers) {
  struct Case {
    std::string outcome;
    RunOutcome want;
  };
  // The outcomes cover a message placed before its type, an extra member that is ignored, and the
  // array form, where the name comes first and its message second.
  const Case cases[] = {
      {R"({"message":"boom","type":"failed"})", Failed{"boom"}},
      {R"({"type":"paused","extra":[1]})", Paused{}},
      {R"({"type":"cancelled"})", Cancelled{}},
      {R"(["failed","late"])", Failed{"late"}},
  };
  const std::string runner = to_json(fixture::simulation_runner(kRunner), json::Layout::compact);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // steps_total, seed and label are left out and must read as unset, and the unknown member must
    // be skipped. Schema version 2 is kept as read, not raised to 6. The start, 10:00 at +01:00,
    // is the same instant as 09:00 UTC.
    const std::string text = R"({"schema_version":2,"id":")" + std::string(kRun) + R"(","runner":)" + runner +
                             R"(,"outcome":)" + c.outcome +
                             R"(,"started_at":"2025-01-01T10:00:00+01:00","finished_at":"2025-01-01T09:00:01Z",)"
                             R"("steps_completed":3,"tags":["a","b"],"unknown":{}})";
    auto info = execution_info_from_json(text);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->outcome, c.want);
    EXPECT_EQ(info->schema_version, 2u);
    EXPECT_EQ(info->started_at, at("2025-01-01T09:00:00Z"));
    EXPECT_FALSE(info->steps_total || info->seed || info->label);
    EXPECT_EQ(info->tags, (std::vector<std::string>{"a", "b"}));
  }
}

TEST(ExecutionInfoTest, RefusesWithTheReadersMessages) {
  const std::string runner = to_json(fixture::simulation_runner(kRunner), json::Layout::compact);
  // Builds a record that is complete except for tags, which the tail supplies; an empty tail
  // therefore gives the missing `tags` case.
  auto record = [&](const std::string& outcome, const std::string& tail) {
    return R"({"schema_version":6,"id":")" + std::string(kRun) + R"(","runner":)" + runner + R"(,"outcome":)" +
           outcome + R"(,"started_at":"2025-01-01T09:00:00Z","finished_at":"2025-01-01T09:00:01Z","steps_completed":3)" +
           tail + "}";
  };
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {record(R"({"type":"completed"})", ""), "missing field `tags`"},
      {record(R"({"type":"failed"})", R"(,"tags":[])"), "missing field `message`"},
      {record(R"({"message":"x"})", R"(,"tags":[])"), "missing field `type`"},
      {record(R"({"type":"done"})", R"(,"tags":[])"),
       "unknown variant `done`, expected one of `completed`, `failed`, `cancelled`, `paused`"},
      {record(R"({"type":"completed"})", R"(,"tags":[],"tags":[])"), "duplicate field `tags`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(what_of(c.text), c.want);
  }
}

TEST(ExecutionInfoTest, SavesIntoARecreatedRunDirectoryAndKeepsUserFieldsOnResume) {
  fixture::TempDir dir("info");
  ExecutionInfo first = completed_backtest();
  first.outcome = Paused{};
  first.label = "keep me";
  first.tags = {"a"};
  const fs::path run_dir = run_directory(dir.path(), id(kRunner), id(kRun));
  ASSERT_TRUE(save_execution_info(files::real_file_system(), first, run_dir));  // creates runners/<runner>/<run>/
  const std::string stored = fixture::read_file(run_dir / "info.json");
  EXPECT_EQ(stored, json::to_text(first, json::Layout::pretty));

  // The resumed run ends: a fresh record from the run, continued from the stored one.
  auto earlier = execution_info_from_json(stored);
  ASSERT_TRUE(earlier);
  ExecutionInfo second = completed_backtest();
  second.started_at = at("2025-02-01T00:00:00Z");
  // The fresh record has a later start, no label and no tags, so the equalities below hold only if
  // continue_from copies them from the stored record. The outcome must stay the new run's own.
  second.continue_from(*earlier);
  EXPECT_EQ(second.started_at, first.started_at);
  EXPECT_EQ(second.label, first.label);
  EXPECT_EQ(second.tags, first.tags);
  EXPECT_EQ(second.outcome, RunOutcome(Completed{}));
  ASSERT_TRUE(save_execution_info(files::real_file_system(), second, run_dir));

  // A file where the run directory belongs.
  fixture::write_file(dir.path() / "blocked", "x");
  // `blocked` is a regular file, so no directory can be made beneath it and the save fails before
  // info.json is reached.
  auto refused = save_execution_info(files::real_file_system(), first, dir.path() / "blocked" / "run");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().fmt().starts_with("IO Error: Failed to create run directory: ")) << refused.error().fmt();
}

}  // namespace
}  // namespace qv::engine::core::runner::records

namespace qv::engine::core::runner::records {
namespace {

TEST(ExecutionInfoTest, ReadsThePositionalForm) {
  const std::string runner = to_json(fixture::simulation_runner(kRunner), json::Layout::compact);
  // The eleven values follow the member order of the object form: after 3 steps completed come a
  // null total, seed 7, label and tags. The outcome is an array too, with one element because
  // completed carries no message. The shorter text below stops after the runner, hence length 3.
  const std::string text = R"([6,")" + std::string(kRun) + R"(",)" + runner +
                           R"(,["completed"],"2025-01-01T09:00:00Z","2025-01-01T09:00:01Z",3,null,7,"l",["t"]])";
  auto info = execution_info_from_json(text);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->seed, 7u);
  EXPECT_EQ(info->label, "l");
  EXPECT_FALSE(info->steps_total);
  auto shorter = execution_info_from_json(R"([6,")" + std::string(kRun) + R"(",)" + runner + "]");
  ASSERT_FALSE(shorter);
  EXPECT_TRUE(shorter.error().message().starts_with("invalid length 3, expected struct ExecutionInfo with 11 elements"))
      << shorter.error().message();
}

}  // namespace
}  // namespace qv::engine::core::runner::records
