/*
 * Turns short in-memory descriptions into what the run-query tests read: columnar files, info.json
 * records, a market catalogue and order events. The column helpers pair values with a column type,
 * write_timeline builds on them, and both paths end in write_fixture, which splits optionals into
 * values and validity before calling the writer. A RunSetup is filled by chained calls and then
 * handed to write_run_info. Small numbers stand for ids throughout, so a source, an algorithm and
 * a run match when they use the same number. Failed writes throw, so a test stops at its set-up.
 */
#include "support/query_fixtures.h"

#include <stdexcept>

#include <fmt/format.h>

#include "quarvelline/columnar/writer.h"

namespace qv::engine::core::runner::queries::testing {

// This helper and the three below keep the type tag and the variant alternative in step. A
// FixtureColumn built by hand must do the same, because write_fixture fills its buffer by the
// alternative but reads it back by the tag.
FixtureColumn f64(std::string name, std::vector<std::optional<double>> values) {
  return {std::move(name), columnar::ColumnType::float64, std::move(values)};
}
FixtureColumn times(std::string name, std::vector<std::optional<std::int64_t>> values) {
  return {std::move(name), columnar::ColumnType::timestamp_ms, std::move(values)};
}
FixtureColumn u64(std::string name, std::vector<std::optional<std::uint64_t>> values) {
  return {std::move(name), columnar::ColumnType::uint64, std::move(values)};
}
FixtureColumn text(std::string name, std::vector<std::optional<std::string>> values) {
  return {std::move(name), columnar::ColumnType::utf8, std::move(values)};
}

namespace {

// Plain values and validity bytes of one column, kept alive while the file is written.
struct Flat {
  // One of the four value vectors is filled per column; the others stay empty.
  std::vector<double> doubles;
  std::vector<std::int64_t> ints;
  std::vector<std::uint64_t> uints;
  std::vector<std::string> texts;
  std::vector<std::uint8_t> valid;
};

// Appends one entry to both outputs per row, so they stay equally long. A null leaves a default
// value as placeholder: {1.5, null} gives values {1.5, 0.0} and validity {1, 0}.
template <class T>
void flatten(const std::vector<std::optional<T>>& in, std::vector<T>& out, std::vector<std::uint8_t>& valid) {
  for (const auto& v : in) {
    out.push_back(v.value_or(T{}));
    valid.push_back(v ? 1 : 0);
  }
}

}  // namespace

void write_fixture(const std::filesystem::path& path, const std::vector<FixtureColumn>& columns,
                   std::size_t group_rows) {
  columnar::Schema schema;
  // Must outlive write_file, since the column values passed to it are spans into these buffers.
  std::vector<Flat> flats(columns.size());
  std::vector<columnar::ColumnValues> values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    schema.columns.push_back({columns[i].name, columns[i].type, true});
    Flat& flat = flats[i];
    // The stored alternative picks the buffer. The double value_type strips the vector and then
    // the optional, so a vector of optional int64 gives int64.
    std::visit(
        [&](const auto& list) {
          using V = typename std::decay_t<decltype(list)>::value_type::value_type;
          if constexpr (std::is_same_v<V, double>) {
            flatten(list, flat.doubles, flat.valid);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            flatten(list, flat.ints, flat.valid);
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            flatten(list, flat.uints, flat.valid);
          } else {
            flatten(list, flat.texts, flat.valid);
          }
        },
        columns[i].values);
  }
  // Spans are taken in a second pass, once the buffers have stopped growing; an append that
  // reallocated would leave an earlier span dangling.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Flat& flat = flats[i];
    columnar::ColumnValues v;
    switch (columns[i].type) {
      case columnar::ColumnType::float64: v.values = std::span<const double>(flat.doubles); break;
      // Timestamps and plain integers share the signed buffer; only the schema type tells them
      // apart.
      case columnar::ColumnType::timestamp_ms:
      case columnar::ColumnType::int64: v.values = std::span<const std::int64_t>(flat.ints); break;
      case columnar::ColumnType::uint64: v.values = std::span<const std::uint64_t>(flat.uints); break;
      case columnar::ColumnType::utf8: v.values = std::span<const std::string>(flat.texts); break;
    }
    v.valid = flat.valid;
    values.push_back(v);
  }
  std::filesystem::create_directories(path.parent_path());
  columnar::WriterOptions options;
  options.file_system = &files::real_file_system();
  // A small limit lets a short fixture span several row groups.
  options.max_row_group_rows = group_rows;
  auto written = columnar::write_file(path, schema, values, options);
  if (!written) throw std::runtime_error(fmt::format("fixture {}: {}", path.string(), written.error().message()));
}

void write_timeline(const std::filesystem::path& path, const std::vector<TimelineFixtureRow>& rows, bool margin,
                    std::size_t group_rows) {
  std::vector<std::optional<std::int64_t>> ts;
  // One column of zeros serves both free and frozen.
  std::vector<std::optional<double>> zero, total, percent, liabilities, margin_level;
  for (const auto& r : rows) {
    ts.emplace_back(r.timestamp_ms);
    zero.emplace_back(0.0);
    total.emplace_back(r.total);
    percent.emplace_back(r.percent);
    liabilities.emplace_back(r.liabilities);
    margin_level.emplace_back(r.margin_level);
  }
  std::vector<FixtureColumn> columns = {times("timestamp", ts), f64("free", zero), f64("frozen", zero),
                                        f64("total", total), f64("percent", percent)};
  // Without margin the two columns are absent, not null, and the rows' values for them are
  // ignored.
  if (margin) {
    columns.push_back(f64("liabilities", liabilities));
    columns.push_back(f64("margin_level", margin_level));
  }
  write_fixture(path, columns, group_rows);
}

}  // namespace qv::engine::core::runner::queries::testing

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"

namespace qv::engine::core::runner::queries::testing {

// Zero-padding to 12 hex digits keeps the text a well-formed UUID, which the unchecked dereference
// relies on. The number appears in hex: uid(10) ends in 00000000000a.
Uuid uid(unsigned n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)); }

// The simulated broker starts with 1000 of its primary quote asset, the same id that test_catalog
// uses as the quote of BTCUSDT.
RunSetup::RunSetup() {
  runner.id = uid(0x1);
  runner.name = "fixture";
  broker::SimulatorConfig settings;
  settings.primary_quote_asset = uid(0xa3);
  settings.initial_holdings[uid(0xa3)] = 1000.0;
  runner.config = broker::BrokerConfig::simulated(settings);
}

// Returns the set-up itself so calls chain. Reusing an id replaces the earlier source, live or
// historical.
RunSetup& RunSetup::source(unsigned id, const Uuid& ticker, sdk::quant::Interval interval, std::int64_t start_ms,
                           std::int64_t end_ms) {
  quant::data::DataSetDescription d;
  d.ticker = ticker;
  d.interval = interval;
  d.start = Instant(std::chrono::milliseconds(start_ms));
  d.end = Instant(std::chrono::milliseconds(end_ms));
  runner.data[uid(id)] = records::DataSourceDescription(d);
  return *this;
}

// The venue is not set here and keeps the description's default.
RunSetup& RunSetup::live_source(unsigned id, const Uuid& ticker, sdk::quant::Interval interval) {
  quant::data::LiveDataDescription d;
  d.ticker = ticker;
  d.interval = interval;
  runner.data[uid(id)] = records::DataSourceDescription(d);
  return *this;
}

// An empty definition leaves the algorithm id at its default. Otherwise it must be UUID text, and
// parameters must be valid JSON, as both parse results are dereferenced unchecked. Source numbers
// go through uid() in the given order and are not checked against the sources added.
RunSetup& RunSetup::algorithm(unsigned id, std::vector<unsigned> sources, std::string definition,
                              std::optional<std::string> parameters) {
  records::AlgorithmDescription d;
  if (!definition.empty()) d.id = sdk::quant::algorithm::AlgorithmId(*Uuid::parse(definition));
  if (parameters) d.parameters = *json::from_text<json::Value>(*parameters);
  for (unsigned s : sources) d.data_sources.push_back(uid(s));
  runner.algorithms[uid(id)] = d;
  return *this;
}

void write_run_info(const std::filesystem::path& storage, const Uuid& runner, const Uuid& run, const RunSetup& setup,
                    records::RunOutcome outcome) {
  records::ExecutionInfo info;
  info.id = run;
  info.runner = setup.runner;
  // Replaces the copied id after the whole runner is assigned, so the record agrees with its
  // directory and one set-up can serve several runners.
  info.runner.id = runner;
  info.outcome = std::move(outcome);
  auto saved = records::save_execution_info(files::real_file_system(), info, records::run_directory(storage, runner, run));
  if (!saved) throw std::runtime_error("write_run_info: " + saved.error().fmt());
}

}  // namespace qv::engine::core::runner::queries::testing

#include "support/catalog_fixture.h"

namespace qv::engine::core::runner::queries::testing {

const market_data::MarketCatalog& test_catalog() {
  // Built on the first call and shared by later ones, so the reference stays valid until the
  // program exits. If building throws, the next call tries again.
  static const market_data::MarketCatalog catalog = [] {
    auto built = market_data::testing::Fixture{}.build();
    if (!built) throw std::runtime_error("test catalogue: " + built.error().message());
    return std::move(*built);
  }();
  return catalog;
}

}  // namespace qv::engine::core::runner::queries::testing

namespace qv::engine::core::runner::queries::testing {

broker::OrderEvent filled_order(std::uint64_t seq, std::int64_t at_ms, const Uuid& algorithm, const Uuid& order,
                                const Uuid& ticker, sdk::quant::OrderSide side, double price, double quantity) {
  broker::OrderEvent e;
  e.seq = seq;
  e.timestamp = Instant(std::chrono::milliseconds(at_ms));
  e.algorithm = algorithm;
  e.order_id = order;
  e.status = sdk::quant::OrderStatus::filled;
  e.cause = broker::Cause::traded;
  e.ticker = ticker;
  e.side = side;
  // The same quantity is used for the order, this fill and the filled total, so an order of 2 is
  // complete after this single event.
  e.quantity = quantity;
  e.fill_price = price;
  e.fill_quantity = quantity;
  e.filled_quantity = quantity;
  return e;
}

}  // namespace qv::engine::core::runner::queries::testing
