/*
 * Checks the saved record of a paused run, from JSON text to RunState and back, and its life on
 * disk. Two text builders assemble records piece by piece, so a test can drop, repeat or replace
 * single members and see what the parser accepts or refuses. The later tests go the other way: a
 * state is rendered, written under its runner and run ids, loaded, rewritten through a failing
 * file system and deleted. Those steps share one directory and build on each other, so their order
 * counts.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/candle_fixture.h"
#include "quarvelline/base/files.h"
#include "quarvelline/engine/core/runner/run/run_state.h"

namespace qv::engine::core::runner::run {
namespace {

using records::RunnerError;
namespace fixture = quant::data::fixture;

const Uuid kRunner = *Uuid::parse("50000000-0000-4000-8000-000000000005");
const Uuid kRun = *Uuid::parse("60000000-0000-4000-8000-000000000006");
const Uuid kSource = *Uuid::parse("10000000-0000-4000-8000-000000000001");
const char* kInstance = "30000000-0000-4000-8000-000000000003";

// A whole record around one algorithm entry; `top` replaces the members before it.
std::string record(std::string_view algorithm, std::string_view top = R"("schema_version": 5, "steps_total": 10,)") {
  // Doubled braces are literal ones for fmt. The replaceable text sits first and carries its own
  // trailing comma, so an empty string still leaves valid JSON, only without those members.
  return fmt::format(R"({{{} "id": "{}", "runner": "{}", "paused_at": "2024-03-01T12:00:05.123Z",
  "steps_completed": 4, "cursors": {{"{}": "2024-03-01T10:59:59.999Z"}}, "seed": 18446744073709551615,
  "algorithms": {{"{}": {}}}}})",
                     top, kRun.to_string(), kRunner.to_string(), kSource.to_string(), kInstance, algorithm);
}

// An account snapshot and empty results, as a pause writes them.
std::string algorithm(std::string_view sequences, std::string_view baseline = R"("timeline_baseline": 10000.0,)",
                      std::string_view tail = "") {
  // The snapshot is serialized from real default objects instead of being typed out, so it follows
  // the layout when their fields change. The initiator is set to the same instance id that keys
  // the entry.
  RunState state;
  AlgorithmState& a = state.algorithms[sdk::quant::AlgorithmInstanceId(*Uuid::parse(kInstance))];
  a.broker.state.initiator = sdk::quant::AlgorithmInstanceId(*Uuid::parse(kInstance));
  const std::string broker = json::to_text(a.broker);
  const std::string results = json::to_text(a.results);
  // The baseline text ends with its own comma and the tail begins with one, so either can be left
  // empty without breaking the JSON.
  return fmt::format(R"({{"broker": {}, "results": {}, {} "journal_sequences": {}{}}})", broker, results, baseline,
                     sequences, tail);
}

TEST(RunState, ReadsTheRecordAndItsDefaults) {
  auto full = parse_run_state(
      record(algorithm(R"({"decisions": 10, "orders": 7, "account": 2})", R"("timeline_baseline": 10000.0,)",
                       R"(, "order_ids_drawn": 12)")),
      "state.json");
  ASSERT_TRUE(full) << full.error().fmt();
  EXPECT_EQ(full->steps_completed, 4U);
  EXPECT_EQ(full->steps_total, std::optional<std::uint64_t>(10));
  // The seed 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly; a parser that
  // went through floating point would change it.
  EXPECT_EQ(full->seed, std::numeric_limits<std::uint64_t>::max());  // all 64 bits
  EXPECT_EQ(full->cursors.at(kSource), *time_text::parse_rfc3339("2024-03-01T10:59:59.999Z"));
  const AlgorithmState& a = full->algorithms.begin()->second;
  EXPECT_EQ(a.journal_sequences, (journal::JournalSequences{10, 7, 2}));
  EXPECT_EQ(a.timeline_baseline, std::optional<double>(10000.0));
  EXPECT_EQ(a.order_ids_drawn, 12U);

  // No total, no baseline, no account sequence.
  auto lean = parse_run_state(record(algorithm(R"({"decisions": 10, "orders": 7})", ""), R"("schema_version": 5,)"),
                              "state.json");
  ASSERT_TRUE(lean) << lean.error().fmt();
  EXPECT_FALSE(lean->steps_total);
  EXPECT_FALSE(lean->algorithms.begin()->second.timeline_baseline);
  // The absent account count reads as 0, while decisions and orders have no such default: leaving
  // out orders is an error in the refusal cases.
  EXPECT_EQ(lean->algorithms.begin()->second.journal_sequences, (journal::JournalSequences{10, 7, 0}));
  EXPECT_EQ(lean->algorithms.begin()->second.order_ids_drawn, 0U);  // a record from before ids were counted
  // An explicit null total must read the same as a missing one, since the writer emits null when
  // no total is set.
  auto null_total = parse_run_state(record(algorithm(R"({"decisions": 1, "orders": 1})", R"("timeline_baseline": null,)"),
                                           R"("schema_version": 5, "steps_total": null,)"),
                                    "state.json");
  ASSERT_TRUE(null_total) << null_total.error().fmt();
  EXPECT_FALSE(null_total->steps_total);
}

TEST(RunState, RefusesOtherLayoutsWithTheirReason) {
  struct Case {
    std::string text;
    RunnerError::Kind kind;
    std::string message;
  };
  // A valid entry, so that the rows using it fail for the one thing they change in the outer
  // record.
  const std::string ok = algorithm(R"({"decisions": 1, "orders": 1})");
  // The version must match exactly: 4 and 6 are both refused, with a validation error, while
  // missing, repeated or malformed content is an IO error. The seed row repeats a member because
  // record() already adds one. The last row nests 200,000 arrays, which must come back as an
  // ordinary parse error and not exhaust the stack.
  const Case cases[] = {
      {record(ok, R"("schema_version": 4,)"), RunnerError::Kind::ValidationError,
       "Runner Validation Error: /s/state.json was written by schema version 4, which this build cannot resume (it "
       "writes version 5)."},
      {record(ok, R"("schema_version": 6,)"), RunnerError::Kind::ValidationError,
       "Runner Validation Error: /s/state.json was written by schema version 6, which this build cannot resume (it "
       "writes version 5)."},
      {record(ok, ""), RunnerError::Kind::IOError, "missing field `schema_version`"},
      {record(ok, R"("schema_version": 5, "seed": 1,)"), RunnerError::Kind::IOError, "duplicate field `seed`"},
      {record(algorithm(R"({"decisions": 1})")), RunnerError::Kind::IOError, "missing field `orders`"},
      {"{", RunnerError::Kind::IOError, "Failed to parse /s/state.json: "},
      {std::string(200'000, '['), RunnerError::Kind::IOError, "Failed to parse /s/state.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto state = parse_run_state(c.text, "/s/state.json");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), c.kind);
    // Searches for a part of the text because parse failures continue with details after the path.
    EXPECT_NE(state.error().fmt().find(c.message), std::string::npos) << state.error().fmt();
  }
}

TEST(RunState, WritesPrettyAndReadsBack) {
  RunState state;
  state.id = kRun;
  state.runner = kRunner;
  state.paused_at = *time_text::parse_rfc3339("2024-03-01T12:00:00Z");
  state.steps_completed = 3;
  state.cursors.emplace(kSource, *time_text::parse_rfc3339("2024-03-01T11:00:00Z"));
  AlgorithmState& a = state.algorithms[sdk::quant::AlgorithmInstanceId(*Uuid::parse(kInstance))];
  // JSON has no NaN, so this baseline is written as null and comes back as an empty optional; it
  // is the one value here that does not survive the round trip.
  a.timeline_baseline = std::numeric_limits<double>::quiet_NaN();
  a.journal_sequences = {5, 6, 7};
  a.order_ids_drawn = 40;

  const std::string text = run_state_text(state);
  // rfind with position 0 matches only at the start, so this checks that the version comes first
  // and that the indent is two spaces.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 5,\n  \"id\": ", 0), 0U) << text;
  // The pause time carries three fractional digits even when they are zero, whereas the cursor
  // below is written without a fraction.
  EXPECT_NE(text.find(R"("paused_at": "2024-03-01T12:00:00.000Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("2024-03-01T11:00:00Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("timeline_baseline": null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("steps_total": null)"), std::string::npos) << text;

  const auto storage = fixture::fresh_directory("run_state");
  auto& fs = files::real_file_system();
  // Nothing has been written yet, so loading must report NotFound, which callers can tell apart
  // from a file that fails to read or parse.
  EXPECT_FALSE(run_state_file_exists(fs, storage, kRunner, kRun));
  auto missing = load_run_state(fs, storage, kRunner, kRun);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), RunnerError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), fmt::format("Run {} of runner {} is not paused", kRun.to_string(), kRunner.to_string()));

  ASSERT_TRUE(write_run_state(fs, storage, state));
  EXPECT_TRUE(run_state_file_exists(fs, storage, kRunner, kRun));
  auto loaded = load_run_state(fs, storage, kRunner, kRun);
  ASSERT_TRUE(loaded) << loaded.error().fmt();
  EXPECT_EQ(loaded->cursors, state.cursors);
  EXPECT_EQ(loaded->paused_at, state.paused_at);
  EXPECT_FALSE(loaded->algorithms.begin()->second.timeline_baseline);
  EXPECT_EQ(loaded->algorithms.begin()->second.journal_sequences, (journal::JournalSequences{5, 6, 7}));
  EXPECT_EQ(loaded->algorithms.begin()->second.order_ids_drawn, 40U);

  // A failed rewrite leaves the record as it was.
  files::FaultyFileSystem faulty{files::real_file_system()};
  faulty.fail(files::FaultyFileSystem::Op::rename, 1);
  // The new count would show if the rewrite got through. With the rename failing, the error is
  // returned and the earlier record still loads with 3 steps.
  state.steps_completed = 99;
  auto failed = write_run_state(faulty, storage, state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RunnerError::Kind::IOError);
  EXPECT_EQ(failed.error().text().rfind("Failed to write ", 0), 0U) << failed.error().text();
  EXPECT_EQ(load_run_state(fs, storage, kRunner, kRun)->steps_completed, 3U);

  ASSERT_TRUE(delete_run_state(fs, storage, kRunner, kRun));
  EXPECT_FALSE(run_state_file_exists(fs, storage, kRunner, kRun));
  // Deleting a record that does not exist counts as success, so a cleanup can be repeated.
  EXPECT_TRUE(delete_run_state(fs, storage, kRunner, kRun));  // already gone
}

TEST(RunState, ReadsAnOptionalSavedState) {
  const auto dir = fixture::fresh_directory("optional_json");
  auto& fs = files::real_file_system();
  // An absent file is a success holding an empty optional, not an error, so there are two layers
  // to check: the result first, then the optional inside it.
  auto none = read_optional_json(fs, dir / "absent.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(files::write_atomic(files::real_file_system(), dir / "null.json", "null"));
  auto null = read_optional_json(fs, dir / "null.json");
  // A file containing null is present, so the optional is filled and holds a JSON null. Treating
  // it as absent would lose that difference.
  ASSERT_TRUE(null && *null);
  EXPECT_TRUE((*null)->is_null());

  // The text breaks off after the colon. A file that exists but cannot be parsed must give an
  // error naming its path, and must not pass for an absent one.
  ASSERT_TRUE(files::write_atomic(files::real_file_system(), dir / "bad.json", "{\"a\": "));
  auto bad = read_optional_json(fs, dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RunnerError::Kind::IOError);
  EXPECT_EQ(bad.error().text().rfind(fmt::format("Failed to parse {}: ", (dir / "bad.json").string()), 0), 0U)
      << bad.error().text();
}

}  // namespace
}  // namespace qv::engine::core::runner::run
