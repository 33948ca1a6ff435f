#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/saved_state.h"
#include "quarvelline/engine/core/journal/records.h"
#include "quarvelline/engine/core/runner/records/run_results.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::run {

// What a paused run keeps of one algorithm instance: its broker account, its running results,
// its broker timeline's baseline and the sequence numbers at which its journals continue.
struct AlgorithmState {
  broker::SimulatedBrokerSnapshot broker;
  records::AlgorithmResults results;
  // The timeline's base total; none while the timeline had no sample. A base that gives no
  // percentages is kept as 0, which reads back as such a base.
  std::optional<double> timeline_baseline;
  journal::JournalSequences journal_sequences;
  // How many values its order ids had drawn from the source the run derives for it (0 in a
  // record written before they were counted): the resumed run goes on from there.
  std::uint64_t order_ids_drawn = 0;

  friend bool operator==(const AlgorithmState&, const AlgorithmState&) = default;
};

// The record a paused run leaves in its run directory (state.json): everything the resumed
// run needs to continue where it stopped.
struct RunState {
  static constexpr std::uint32_t kSchemaVersion = 5;

  std::uint32_t schema_version = kSchemaVersion;
  Uuid id;      // the run
  Uuid runner;  // its runner
  Instant paused_at{};
  std::uint64_t steps_completed = 0;
  std::optional<std::uint64_t> steps_total;  // none: no fixed end
  // Per data source, the close time of the last candle a step consumed.
  std::map<Uuid, Instant> cursors;
  std::uint64_t seed = 0;
  std::map<sdk::quant::AlgorithmInstanceId, AlgorithmState> algorithms;

  friend bool operator==(const RunState&, const RunState&) = default;
};

inline auto json_description(json::type_t<AlgorithmState>) {
  using A = AlgorithmState;
  using S = journal::JournalSequences;
  static constexpr auto sequences =
      json::record<S>("JournalSequences", json::field("decisions", &S::decisions), json::field("orders", &S::orders),
                      json::defaulted_field("account", &S::account));
  return json::record<A>("AlgorithmState", json::field("broker", &A::broker), json::field("results", &A::results),
                         json::optional_field("timeline_baseline", &A::timeline_baseline),
                         json::field("journal_sequences", &A::journal_sequences).with(sequences),
                         json::defaulted_field("order_ids_drawn", &A::order_ids_drawn));
}

inline auto json_description(json::type_t<RunState>) {
  using R = RunState;
  return json::record<R>("RunState", json::field("schema_version", &R::schema_version), json::field("id", &R::id),
                         json::field("runner", &R::runner),
                         json::field("paused_at", &R::paused_at).with(json::as_text<json::Rfc3339Millis>),
                         json::field("steps_completed", &R::steps_completed),
                         json::optional_field("steps_total", &R::steps_total), json::field("cursors", &R::cursors),
                         json::field("seed", &R::seed), json::field("algorithms", &R::algorithms));
}

// <storage>/runners/<runner_id>/<run_id>/state.json
std::filesystem::path run_state_path(const std::filesystem::path& storage, const Uuid& runner_id, const Uuid& run_id);
// Whether the file system reports the record; false on any error.
bool run_state_file_exists(files::FileSystem& fs, const std::filesystem::path& storage, const Uuid& runner_id,
                           const Uuid& run_id);

// The record as written: pretty, two-space indent, a non-finite baseline as null.
std::string run_state_text(const RunState& state);
// Creates the run directory and writes state.json atomically. IOError "Failed to create run
// directory: {}" or "Failed to write {}: {}".
Status<records::RunnerError> write_run_state(files::FileSystem& fs, const std::filesystem::path& storage,
                                            const RunState& state);
// Reads and checks a paused run's record: NotFound "Run {} of runner {} is not paused" without
// a file, IOError "Failed to read {}: {}" / "Failed to parse {}: {}", ValidationError for any
// schema version but 5. Changes nothing on disk.
Result<RunState, records::RunnerError> load_run_state(files::FileSystem& fs, const std::filesystem::path& storage,
                                                     const Uuid& runner_id, const Uuid& run_id);
// The same from a record's text; `path` names it in the messages.
Result<RunState, records::RunnerError> parse_run_state(std::string_view text, const std::filesystem::path& path);
// Removes the record; a record already gone is no error. IOError "Failed to remove {}: {}".
Status<records::RunnerError> delete_run_state(files::FileSystem& fs, const std::filesystem::path& storage,
                                             const Uuid& runner_id, const Uuid& run_id);

// One saved-state file: none when the file system reports nothing at `path`; IOError "Failed
// to read {}: {}" or "Failed to parse {}: {}" otherwise.
Result<std::optional<json::Value>, records::RunnerError> read_optional_json(files::FileSystem& fs,
                                                                           const std::filesystem::path& path);

// The largest saved-state file read back (state.json, an instance's state): a bound on what a
// damaged or foreign file can make the engine allocate.
inline constexpr std::size_t kMaxStateBytes = std::size_t{256} << 20;

}  // namespace qv::engine::core::runner::run
