#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/engine/core/runner/run/live_history.h"

namespace qv::engine::core::runner::run {

inline auto json_description(qv::json::type_t<WarmUpStatus>) {
  namespace json = qv::json;
  return json::record<WarmUpStatus>("WarmUpStatus",                                   //
                                    json::field("fed", &WarmUpStatus::fed),           //
                                    json::field("warm", &WarmUpStatus::warm),         //
                                    json::optional_field("cold_reason", &WarmUpStatus::cold_reason));
}

}  // namespace qv::engine::core::runner::run

namespace qv::engine::api::runners {

// What GET /live/{id} answers: the live run's id and clock, since when it runs, how many steps
// it recorded (dropped ones included), the span its in-memory history still holds, each
// instance's warm-up, and the runner's data sources and algorithms.
struct LiveRunInfo {
  core::runner::records::RunId run_id;
  core::runner::records::RunnerId runner_id;
  std::string clock = "live";
  Instant started_at{};
  std::uint64_t steps = 0;
  std::optional<Instant> history_from;
  std::optional<Instant> history_to;
  std::map<core::runner::records::AlgorithmInstanceId, core::runner::run::WarmUpStatus> warm_up;
  std::map<core::runner::records::DataSourceId, core::runner::records::DataSourceDescription> data;
  std::map<core::runner::records::AlgorithmInstanceId, core::runner::records::AlgorithmDescription> algorithms;
};

inline auto json_description(qv::json::type_t<LiveRunInfo>) {
  namespace json = qv::json;
  using I = LiveRunInfo;
  return json::record<I>("LiveRunInfo",                                                      //
                         json::field("run_id", &I::run_id),                                  //
                         json::field("runner_id", &I::runner_id),                            //
                         json::field("clock", &I::clock),                                    //
                         json::field("started_at", &I::started_at).with(json::as_text<json::Rfc3339Millis>),
                         json::field("steps", &I::steps),                                    //
                         json::optional_field("history_from", &I::history_from).with(core::runner::records::detail::OptionalMillis{}),
                         json::optional_field("history_to", &I::history_to).with(core::runner::records::detail::OptionalMillis{}),
                         json::field("warm_up", &I::warm_up),                                //
                         json::field("data", &I::data),                                      //
                         json::field("algorithms", &I::algorithms));
}

// The earliest and latest step times a history holds, in milliseconds (the steps are not
// assumed to be in order); none when it holds no step.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> history_span_ms(
    const core::runner::run::LiveHistoryState& history);

// The same span as instants; none when it holds no step or a time lies outside the calendar.
std::pair<std::optional<Instant>, std::optional<Instant>> history_span(const core::runner::run::LiveHistoryState& history);

}  // namespace qv::engine::api::runners
