#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::engine::core::runner::queries {

// One data source of a run's recorded set-up.
struct QuerySource {
  records::DataSourceId id;
  records::DataSourceDescription description;
};

// The data sources that the instance read for the ticker, longest interval first, then by id
// text. Not found: "The run has no algorithm instance {}", "Algorithm instance {} did not read
// ticker {} in this run".
Result<std::vector<QuerySource>, records::RunnerError> find_algorithm_instance(const records::Runner& setup,
                                                                                    const Uuid& instance,
                                                                                    const Uuid& ticker);

// The first of those sources (the coarsest) whose candles fold into `interval`, or the
// validation error "Candles at {} cannot be folded from any interval algorithm instance {}
// read for ticker {}. It read: {}. ...".
Result<QuerySource, records::RunnerError> resolve_query_data_source(const records::Runner& setup,
                                                                         const Uuid& instance, const Uuid& ticker,
                                                                         sdk::quant::Interval interval);

// The earliest start and latest end over the historical sources; none when no source has a
// range (live sources have none).
std::optional<std::pair<Instant, Instant>> merge_time_spans(const std::vector<QuerySource>& sources);

}  // namespace qv::engine::core::runner::queries
