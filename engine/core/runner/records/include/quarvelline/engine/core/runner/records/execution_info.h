#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/runner/records/prepared_record.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::records {

// How a run ended.
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  std::string message;  // the display text of the error that ended the run
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Paused {
  friend bool operator==(const Paused&, const Paused&) = default;
};

class RunOutcome : public std::variant<Completed, Failed, Cancelled, Paused> {
 public:
  using variant::variant;
  RunOutcome() = default;
  friend bool operator==(const RunOutcome& a, const RunOutcome& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

inline auto json_description(qv::json::type_t<Completed>) { return qv::json::record<Completed>("Completed"); }
inline auto json_description(qv::json::type_t<Failed>) {
  return qv::json::record<Failed>("Failed", qv::json::field("message", &Failed::message));
}
inline auto json_description(qv::json::type_t<Cancelled>) { return qv::json::record<Cancelled>("Cancelled"); }
inline auto json_description(qv::json::type_t<Paused>) { return qv::json::record<Paused>("Paused"); }
inline auto json_description(qv::json::type_t<RunOutcome>) {
  return qv::json::tagged<RunOutcome>("type", "RunOutcome", {"completed", "failed", "cancelled", "paused"});
}

// The information record of a run that ended (info.json): the set-up that ran, how it ended,
// when, how far it got, its seed, and the user's label and tags.
struct ExecutionInfo {
  static constexpr std::uint32_t kSchemaVersion = 6;

  std::uint32_t schema_version = kSchemaVersion;
  RunId id;
  Runner runner;  // a copy taken when the run started
  RunOutcome outcome;
  Instant started_at{};
  Instant finished_at{};
  std::uint64_t steps_completed = 0;
  std::optional<std::uint64_t> steps_total;  // none: no fixed end (a live feed)
  std::optional<std::uint64_t> seed;
  std::optional<std::string> label;
  std::vector<std::string> tags;

  // A later end of a resumed run keeps what the first end recorded and the user gave since:
  // the first start time, the label and the tags.
  void continue_from(const ExecutionInfo& earlier);
};

inline auto json_description(qv::json::type_t<ExecutionInfo>) {
  namespace json = qv::json;
  using I = ExecutionInfo;
  return json::record<I>("ExecutionInfo",                                                        //
                         json::field("schema_version", &I::schema_version),                      //
                         json::field("id", &I::id),                                              //
                         json::field("runner", &I::runner),                                      //
                         json::field("outcome", &I::outcome),                                    //
                         json::field("started_at", &I::started_at).with(json::as_text<json::Rfc3339Millis>),
                         json::field("finished_at", &I::finished_at).with(json::as_text<json::Rfc3339Millis>),
                         json::field("steps_completed", &I::steps_completed),  //
                         json::optional_field("steps_total", &I::steps_total),  //
                         json::optional_field("seed", &I::seed),                //
                         json::optional_field("label", &I::label),              //
                         json::field("tags", &I::tags));
}

Result<ExecutionInfo> execution_info_from_json(std::string_view text);

// Writes info.json into the run directory (created with its parents), atomically, pretty,
// through `fs`. Fails with an IOError
// "Failed to create run directory: {}" or "Failed to create info.json: {}".
Status<RunnerError> save_execution_info(files::FileSystem& fs, const ExecutionInfo& info,
                                        const std::filesystem::path& run_directory);
// The same written and synced under a temporary name (PreparedRecord), with the same failures
// once committed.
Result<PreparedRecord, RunnerError> prepare_execution_info(files::FileSystem& fs, const ExecutionInfo& info,
                                                          const std::filesystem::path& run_directory);

}  // namespace qv::engine::core::runner::records
