// Fixtures of the run-query tests: recording files written with the columnar writer, column by
// column, so a test can hold nulls, odd types or missing columns where it needs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarvelline/columnar/schema.h"

namespace qv::engine::core::runner::queries::testing {

// One column of a fixture file: its name, type and values (none: null).
struct FixtureColumn {
  std::string name;
  columnar::ColumnType type = columnar::ColumnType::float64;
  std::variant<std::vector<std::optional<double>>, std::vector<std::optional<std::int64_t>>,
               std::vector<std::optional<std::uint64_t>>, std::vector<std::optional<std::string>>>
      values;
};

FixtureColumn f64(std::string name, std::vector<std::optional<double>> values);
FixtureColumn times(std::string name, std::vector<std::optional<std::int64_t>> values);
FixtureColumn u64(std::string name, std::vector<std::optional<std::uint64_t>> values);
FixtureColumn text(std::string name, std::vector<std::optional<std::string>> values);

// Writes the columns as one Parquet file (every column nullable), `group_rows` rows per row group.
void write_fixture(const std::filesystem::path& path, const std::vector<FixtureColumn>& columns,
                   std::size_t group_rows = 262'144);

// A broker timeline: one row per timestamp with the figures given (free/frozen 0); without
// `margin` the file has no liabilities and margin_level columns.
struct TimelineFixtureRow {
  std::int64_t timestamp_ms = 0;
  double total = 0.0;
  double percent = 0.0;
  double liabilities = 0.0;
  double margin_level = 0.0;
};
void write_timeline(const std::filesystem::path& path, const std::vector<TimelineFixtureRow>& rows,
                    bool margin = true, std::size_t group_rows = 262'144);

}  // namespace qv::engine::core::runner::queries::testing

#include "quarvelline/engine/core/runner/records/execution_info.h"

namespace qv::engine::core::runner::queries::testing {

// Fixed ids of the fixtures: uid(0x11) is 00000000-0000-4000-8000-000000000011.
Uuid uid(unsigned n);

// A runner set-up of historical sources and algorithm instances, for info.json.
struct RunSetup {
  records::Runner runner;

  RunSetup();
  // Adds a historical source (start/end in ms) and returns its id.
  RunSetup& source(unsigned id, const Uuid& ticker, sdk::quant::Interval interval, std::int64_t start_ms,
                   std::int64_t end_ms);
  RunSetup& live_source(unsigned id, const Uuid& ticker, sdk::quant::Interval interval);
  RunSetup& algorithm(unsigned id, std::vector<unsigned> sources, std::string definition = "",
                      std::optional<std::string> parameters = std::nullopt);
};

// Writes <storage>/runners/<runner>/<run>/info.json for a run that ended with `outcome`.
void write_run_info(const std::filesystem::path& storage, const Uuid& runner, const Uuid& run, const RunSetup& setup,
                    records::RunOutcome outcome = records::Completed{});

}  // namespace qv::engine::core::runner::queries::testing

#include "quarvelline/engine/core/broker/events.h"

namespace qv::engine::core::runner::queries::testing {

// The journal row of an order of `algorithm` on `ticker` filled whole at `price` at `at_ms`:
// status filled, cause traded, no fee.
broker::OrderEvent filled_order(std::uint64_t seq, std::int64_t at_ms, const Uuid& algorithm, const Uuid& order,
                                const Uuid& ticker, sdk::quant::OrderSide side, double price, double quantity);

}  // namespace qv::engine::core::runner::queries::testing

#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::core::runner::queries::testing {

// The market-data fixture catalogue: ticker uid(0x1) is BTCUSDT (base uid(0xa2), quote
// uid(0xa3)) on binance; uid(0x3) ETHUSDT.
const market_data::MarketCatalog& test_catalog();

}  // namespace qv::engine::core::runner::queries::testing
