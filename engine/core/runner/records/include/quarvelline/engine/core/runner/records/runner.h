#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/core/broker/broker_config.h"
#include "quarvelline/engine/core/runner/records/descriptions.h"

namespace qv::engine::core::runner::records {

using RunnerId = Uuid;
using RunId = Uuid;
using broker::BrokerConfig;

// A simulation replays history (historical sources only); a paper runner follows live feeds.
enum class RunnerMode : std::uint8_t { simulation, paper };
enum class RunnerStatus : std::uint8_t { ready, running, paused, stopped, error };

std::string_view as_str(RunnerMode mode);
std::string_view as_str(RunnerStatus status);

// A saved runner set-up with its current state: the record stored as runner.json, returned by
// the runner routes and copied into every run's info.json.
struct Runner {
  RunnerMode type = RunnerMode::simulation;
  RunnerId id;
  std::string name;
  RunnerStatus status = RunnerStatus::ready;
  Instant created_at{};
  std::optional<Instant> last_run_at;  // when the status last became running
  bool is_favorite = false;
  std::map<DataSourceId, DataSourceDescription> data;
  std::map<AlgorithmInstanceId, AlgorithmDescription> algorithms;
  BrokerConfig config;
  std::optional<RunId> paused_run;  // the paused run that can be resumed
  bool sweep = false;               // one set-up run on every instrument
};

namespace detail {
// Date-times written with exactly three fraction digits; null reads as none.
struct OptionalMillis {
  json::ReadStatus read(json::Reader& reader, std::optional<Instant>& value) const;
  void write(json::Writer& writer, const std::optional<Instant>& value) const;
};
}  // namespace detail

inline auto json_description(qv::json::type_t<RunnerMode>) {
  return qv::json::enumeration<RunnerMode>({{RunnerMode::simulation, "simulation"}, {RunnerMode::paper, "paper"}});
}
inline auto json_description(qv::json::type_t<RunnerStatus>) {
  return qv::json::enumeration<RunnerStatus>({{RunnerStatus::ready, "ready"},
                                              {RunnerStatus::running, "running"},
                                              {RunnerStatus::paused, "paused"},
                                              {RunnerStatus::stopped, "stopped"},
                                              {RunnerStatus::error, "error"}});
}
inline auto json_description(qv::json::type_t<Runner>) {
  namespace json = qv::json;
  return json::record<Runner>(
      "Runner",                                                                        //
      json::field("type", &Runner::type),                                              //
      json::field("id", &Runner::id),                                                  //
      json::field("name", &Runner::name),                                              //
      json::field("status", &Runner::status),                                          //
      json::field("created_at", &Runner::created_at).with(json::as_text<json::Rfc3339Millis>),  //
      json::optional_field("last_run_at", &Runner::last_run_at).with(detail::OptionalMillis{}),
      json::field("is_favorite", &Runner::is_favorite),  //
      json::field("data", &Runner::data),                //
      json::field("algorithms", &Runner::algorithms),    //
      json::field("config", &Runner::config),            //
      json::defaulted_field("paused_run", &Runner::paused_run),
      json::defaulted_field("sweep", &Runner::sweep));
}

// The record as JSON: pretty for runner.json, compact for API replies.
std::string to_json(const Runner& runner, json::Layout layout = json::Layout::pretty);
// Reads a whole runner.json text; only white space may follow the record. The error's message
// is the reader's ("missing field `name` at line 3 column 1").
Result<Runner> runner_from_json(std::string_view text);

}  // namespace qv::engine::core::runner::records
