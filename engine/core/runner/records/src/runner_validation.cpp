/*
 * Builds a Runner from a description, edits an existing one, and decides whether a runner may
 * start a run. runner_from_description tests balances, holdings and data source kinds, and leaves
 * sweep shape, interval nesting, catalogue and algorithm checks to perform_sanity_checks, which
 * also receives the run's sources and algorithms. That function chains small checks that each
 * return a Status and hands back the first refusal, so a later check may count on what earlier
 * ones established. Refusals are validation errors with a readable text, except those that come
 * from an algorithm's own validate.
 */
#include "quarvelline/engine/core/runner/records/runner_validation.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "quarvelline/base/log.h"

namespace qv::engine::core::runner::records {

namespace {

constexpr log::Target kLog("RUNNER");

std::unexpected<RunnerError> refuse(std::string message) {
  return std::unexpected(RunnerError::validation(std::move(message)));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The distinct intervals of the sources, finest first.
std::vector<sdk::quant::Interval> distinct_intervals(const RunDataSources& sources) {
  // The set drops repeats as well as sorting: sources at 5m, 1m and 5m give 1m, 5m, and
  // check_intervals takes the front as the common grid.
  std::set<sdk::quant::Interval> set;
  for (const auto& [id, source] : sources) set.insert(source.interval());
  return {set.begin(), set.end()};
}

// No parameters, null and an empty object all run the definition's defaults: one setup.
bool no_parameters(const std::optional<json::Value>& p) {
  return !p || p->is_null() || (p->is_object() && p->as_object().empty());
}

// Compares what two instances would run with, not how it was written: null equals {}, but null
// differs from {"n": 5}. no_parameters is also true for an absent optional, so at the last line
// both hold a value and can be dereferenced.
bool same_parameters(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  const bool a_none = no_parameters(a);
  const bool b_none = no_parameters(b);
  if (a_none || b_none) return a_none == b_none;
  return *a == *b;
}

// Algorithms, parameters and source assignments are read from runner.algorithms, while the
// intervals come from the sources passed in. The first rule broken decides the message.
Status<RunnerError> check_sweep(const Runner& runner, const RunDataSources& sources) {
  if (!runner.config.is_multi()) {
    return std::unexpected(invalid_sweep(runner,
                                         "An instrument sweep gives every instrument its own account, and this "
                                         "runner's configuration keeps one account for all of them."));
  }
  std::map<DataSourceId, AlgorithmInstanceId> reader_of;
  for (const auto& [instance, description] : runner.algorithms) {
    if (description.data_sources.size() != 1) {
      return std::unexpected(invalid_sweep(
          runner, fmt::format("In an instrument sweep every algorithm instance reads exactly one instrument, and "
                              "instance {} reads {}.",
                              describe_instance(instance, description), description.data_sources.size())));
    }
    const DataSourceId& source = description.data_sources.front();
    // reader_of remembers which instance first claimed a source, so a second claim can name both.
    // The remembered id came from an earlier pass over this same map, so at() finds it.
    if (auto first = reader_of.find(source); first != reader_of.end()) {
      return std::unexpected(invalid_sweep(
          runner, fmt::format("In an instrument sweep every instrument has one algorithm instance, and data source "
                              "{} is read by instances {} and {}.",
                              source.to_string(), describe_instance(first->second, runner.algorithms.at(first->second)),
                              describe_instance(instance, description))));
    }
    reader_of.emplace(source, instance);
  }
  // begin() must not be dereferenced on an empty map, and perform_sanity_checks tests its separate
  // `algorithms` argument for emptiness, not this one. Comparing each instance with the first is
  // enough: if B and C both match A, they match each other.
  if (!runner.algorithms.empty()) {
    const auto& [ref_id, ref] = *runner.algorithms.begin();
    for (const auto& [instance, description] : runner.algorithms) {
      if (instance == ref_id) continue;
      if (description.id != ref.id) {
        return std::unexpected(invalid_sweep(
            runner, fmt::format("An instrument sweep runs one setup on every instrument, and instances {} and {} run "
                                "different algorithms.",
                                describe_instance(ref_id, ref), describe_instance(instance, description))));
      }
      if (!same_parameters(description.parameters, ref.parameters)) {
        return std::unexpected(invalid_sweep(
            runner, fmt::format("An instrument sweep runs one setup on every instrument, and instances {} and {} are "
                                "configured differently.",
                                describe_instance(ref_id, ref), describe_instance(instance, description))));
      }
    }
  }
  const auto intervals = distinct_intervals(sources);
  // Stricter than check_intervals: 1m beside 5m is refused in a sweep even though the finer
  // candles fold into the coarser.
  if (intervals.size() > 1) {
    std::vector<std::string> texts;
    for (auto interval : intervals) texts.push_back(interval.fmt());
    return std::unexpected(invalid_sweep(
        runner, fmt::format("An instrument sweep reads every instrument at one interval, and this one mixes {}.",
                            join(texts))));
  }
  return {};
}

}  // namespace

// Reduces single, multi and sweep kinds to the one distinction the data source check needs. The
// switch has no default, so a compiler that warns about unhandled enumerators can point at a new
// kind; the return after it serves values outside the listed ones.
RunnerMode mode_of(RunnerKind kind) {
  switch (kind) {
    case RunnerKind::simulation:
    case RunnerKind::multi_simulation:
    case RunnerKind::sweep_simulation: return RunnerMode::simulation;
    case RunnerKind::paper:
    case RunnerKind::multi_paper:
    case RunnerKind::sweep_paper: return RunnerMode::paper;
  }
  return RunnerMode::simulation;
}

Status<RunnerError> check_data_source_kind(RunnerMode mode, const RunnerId& runner, const DataSourceId& source,
                                           const DataSourceDescription& description) {
  const bool live = description.is_live();
  // Comparing two booleans covers all four cases: live with paper and historical with simulation
  // pass, and the two mixed pairs go on to a refusal worded for the mode.
  if (live == (mode == RunnerMode::paper)) return {};
  kLog.error("{}: Data source {} does not match the runner's kind ({}).", runner.to_string(), source.to_string(),
             as_str(mode));
  if (mode == RunnerMode::simulation) {
    return refuse(fmt::format("Runner {}: Data source {} is a live subscription, and a simulation replays history "
                              "\u2014 it binds only historical sources.",
                              runner.to_string(), source.to_string()));
  }
  return refuse(fmt::format("Runner {}: Data source {} is a historical range, and a paper runner follows the market "
                            "\u2014 it binds only live sources.",
                            runner.to_string(), source.to_string()));
}

Status<RunnerError> check_initial_holdings(const broker::SimulatorConfig& config) {
  if (auto held = config.check_initial_holdings(); !held) return refuse(held.error().message());
  return {};
}

// Works on a local Runner and returns it only after balances, holdings and source kinds have
// passed, so a refusal hands back nothing half-made. The status becomes ready even when the
// description lists no algorithms; a run without them is refused later, in perform_sanity_checks.
Result<Runner, RunnerError> runner_from_description(const RunnerId& id, const RunnerDescription& description,
                                                    Instant now, RandomSource& random) {
  // Covers the whole list before the map is filled, because insert_or_assign lets a later entry
  // for an asset replace an earlier one: BTC -1 followed by BTC 2 would leave just 2 and hide the
  // negative.
  for (const AssetBalance& balance : description.initial_balances) {
    if (balance.amount < 0.0) return refuse("Initial balance cannot be negative");
  }
  broker::SimulatorConfig settings;
  for (const AssetBalance& balance : description.initial_balances) {
    settings.initial_holdings.insert_or_assign(balance.asset, balance.amount);
  }
  settings.primary_quote_asset = description.primary_quote_asset;
  settings.maker_fee = description.maker_fee;
  settings.taker_fee = description.taker_fee;
  settings.margin = description.margin;
  if (auto held = check_initial_holdings(settings); !held) return std::unexpected(std::move(held.error()));

  // Everything but the two single-account kinds counts as multi, sweeps included, because
  // check_sweep refuses a configuration that is not multi.
  const bool multi = description.kind != RunnerKind::simulation && description.kind != RunnerKind::paper;
  Runner runner;
  runner.type = mode_of(description.kind);
  runner.id = id;
  // Only the chosen branch of the conditional is evaluated, so settings is moved from once; it
  // must not be read after this line.
  runner.config = multi ? BrokerConfig::multi_simulated(std::move(settings)) : BrokerConfig::simulated(std::move(settings));
  for (const auto& [source, data] : description.data) {
    if (auto fits = check_data_source_kind(runner.type, id, source, data); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
  }
  runner.data = description.data;
  if (description.algorithms) {
    for (const AlgorithmDescription& algorithm : *description.algorithms) add_algorithm(runner, algorithm, random);
  }
  runner.name = description.name;
  runner.status = RunnerStatus::ready;
  runner.created_at = now;
  runner.sweep = description.kind == RunnerKind::sweep_simulation || description.kind == RunnerKind::sweep_paper;
  return runner;
}

// Each member of the update is optional, and an absent one leaves the runner's value alone. Only
// the configuration can be refused, and just its holdings are tested here; its other values and
// margin rules wait for perform_sanity_checks.
Status<RunnerError> apply_update(Runner& runner, const SimulationUpdate& update) {
  // Checked before anything changes, so that a refused update leaves the runner as it was.
  if (update.config) {
    if (auto held = check_initial_holdings(update.config->settings()); !held) return held;
  }
  if (update.name) runner.name = *update.name;
  if (update.is_favorite) runner.is_favorite = *update.is_favorite;
  if (update.config) runner.config = *update.config;
  return {};
}

// Returns the key the description is stored under, which is what remove_algorithm takes. An id
// already in the map is drawn again, so insert_or_assign never replaces an existing instance, even
// when the random source repeats itself.
AlgorithmInstanceId add_algorithm(Runner& runner, AlgorithmDescription description, RandomSource& random) {
  AlgorithmInstanceId instance = random.uuid_v4();
  while (runner.algorithms.contains(instance)) instance = random.uuid_v4();
  runner.algorithms.insert_or_assign(instance, std::move(description));
  return instance;
}

// erase reports how many entries it removed, so an unknown id shows up as 0 without a separate
// lookup, and the map is then unchanged.
Status<RunnerError> remove_algorithm(Runner& runner, const AlgorithmInstanceId& instance) {
  if (runner.algorithms.erase(instance) == 0) {
    return refuse(fmt::format("Algorithm with id {} not found.", instance.to_string()));
  }
  return {};
}

RunnerError invalid_sweep(const Runner& runner, std::string_view reason) {
  kLog.error("{}: Not a valid instrument sweep: {}", runner.id.to_string(), reason);
  return RunnerError::validation(fmt::format("Runner {}: {}", runner.id.to_string(), reason));
}

namespace {

// The sources' intervals nest: every coarser candle closes on the finest one's grid.
Status<RunnerError> check_intervals(const std::string& rid, const RunDataSources& sources) {
  const auto intervals = distinct_intervals(sources);
  // Starts at 1 because the front is compared with each of the others; with one interval the loop
  // does not run and the check passes. For 1m, 2m and 3m the pairs tried are 1m-2m and 1m-3m. That
  // 2m does not fit into 3m is no obstacle, since only the finest grid counts.
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (!intervals.front().can_fold_into(intervals[i])) {
      kLog.error("{}: Interval {} does not nest in {}.", rid, intervals.front(), intervals[i]);
      return refuse(fmt::format("Runner {}: A {} candle does not close on the {} grid, so the two sources cannot "
                                "share a run. Pick intervals where every coarser candle is a whole number of finer "
                                "ones with the same boundaries.",
                                rid, intervals[i], intervals.front()));
    }
  }
  return {};
}

// The broker's holdings, values and margin rules are ones a run can use.
Status<RunnerError> check_broker_settings(const std::string& rid, const broker::SimulatorConfig& settings) {
  if (auto held = check_initial_holdings(settings); !held) return held;
  // Values the stored form keeps readable but no run can use (a fee rate of NaN or 2).
  if (auto values = settings.check_values(); !values) {
    kLog.error("{}: Broker configuration refused: {}", rid, values.error().message());
    return refuse(fmt::format("Runner {}: {}", rid, values.error().message()));
  }
  if (settings.margin) {
    // The sense is the reverse of the checks above: a value here is the refusal text, and an empty
    // result means the margin rules are accepted.
    if (auto refused = broker::validate_margin_config(*settings.margin)) {
      kLog.error("{}: Margin configuration refused: {}", rid, *refused);
      return refuse(fmt::format("Runner {}: {}", rid, *refused));
    }
  }
  return {};
}

// Every source's pair is in the catalogue, and one of them is quoted in `quote`.
Status<RunnerError> check_quoted(const std::string& rid, const RunDataSources& sources, const TickerLookup& lookup,
                                 const sdk::market::AssetId& quote) {
  std::vector<std::string> symbols;
  bool quoted = false;
  // Runs to the end even after a match, because each source must be found in the catalogue and the
  // refusal below lists every symbol read.
  for (const auto& [source, description] : sources) {
    const sdk::market::Ticker* ticker = lookup(description.ticker());
    if (ticker == nullptr) {
      return refuse(fmt::format("Runner {}: Trading pair for data source {} not found in catalog.", rid,
                                source.to_string()));
    }
    symbols.push_back(ticker->symbol);
    quoted = quoted || ticker->quote == quote;
  }
  if (!quoted) {
    kLog.error("{}: No data source quotes the primary quote asset {}.", rid, quote.to_string());
    return refuse(fmt::format("Runner {}: No data source is quoted in the primary quote asset {}. The runner reads {}, "
                              "none of which is priced in it.",
                              rid, quote.to_string(), join(symbols)));
  }
  return {};
}

// One instance: it reads sources of the runner whose pairs are known, its algorithm accepts
// them, and an instance holding several pairs reads only pairs quoted in `quote`.
Status<RunnerError> check_instance(const std::string& rid, const AlgorithmInstanceId& instance,
                                   const RunAlgorithm& run_algorithm, const RunDataSources& sources,
                                   const TickerLookup& lookup, const sdk::market::AssetId& quote) {
  // The algorithm pointer may be null, so messages fall back to the instance id; the same test
  // guards the validate call below.
  const std::string algorithm_id =
      run_algorithm.algorithm != nullptr ? run_algorithm.algorithm->id().to_string() : instance.to_string();
  if (run_algorithm.data_sources.empty()) {
    kLog.error("{}: Algorithm {} has no data sources assigned.", rid, algorithm_id);
    return refuse(fmt::format("Runner {}: Algorithm {} has no data sources assigned.", rid, algorithm_id));
  }
  std::vector<sdk::market::Ticker> instance_tickers;
  instance_tickers.reserve(run_algorithm.data_sources.size());
  for (const DataSourceId& source : run_algorithm.data_sources) {
    const auto found = sources.find(source);
    if (found == sources.end()) {
      return refuse(fmt::format("Runner {}: Data source with id {} not found.", rid, source.to_string()));
    }
    const sdk::market::Ticker* ticker = lookup(found->second.ticker());
    if (ticker == nullptr) {
      return refuse(fmt::format("Runner {}: Trading pair for data source {} not found in catalog.", rid,
                                source.to_string()));
    }
    instance_tickers.push_back(*ticker);
  }
  if (run_algorithm.algorithm != nullptr) {
    if (auto valid = run_algorithm.algorithm->validate(instance_tickers); !valid) {
      kLog.error("{}: Validation failed. Algorithm {}: {}", rid, algorithm_id, valid.error().fmt());
      return std::unexpected(RunnerError::algorithm(std::move(valid.error())));
    }
  }
  // A single-source instance is not held to the quote. Take USDT as the primary quote and two
  // sources, one quoted in USDT and one in BTC: check_quoted is content with the first, an
  // instance reading only the BTC-quoted pair passes here, and one reading both is refused with
  // that pair named.
  if (instance_tickers.size() >= 2) {
    std::vector<std::string> foreign;
    for (const sdk::market::Ticker& ticker : instance_tickers) {
      if (ticker.quote != quote) foreign.push_back(ticker.symbol);
    }
    if (!foreign.empty()) {
      kLog.error("{}: Algorithm {} is multi-asset but reads {} pairs not quoted in {}.", rid, algorithm_id,
                 foreign.size(), quote.to_string());
      return refuse(fmt::format("Runner {}: Algorithm {} holds several pairs at once, so every one of them must be "
                                "quoted in the primary quote asset {}. {} is not.",
                                rid, algorithm_id, quote.to_string(), join(foreign)));
    }
  }
  return {};
}

}  // namespace

// The source kinds and the sweep's assignments are checked on the runner's own data and
// algorithms, while intervals, pairs and instances are checked on the arguments. Both arguments
// must be non-empty before anything else is tried.
Status<RunnerError> perform_sanity_checks(const Runner& runner, const RunDataSources& sources,
                                          const RunAlgorithms& algorithms, const TickerLookup& tickers) {
  const std::string rid = runner.id.to_string();
  kLog.info("{}: Performing sanity checks...", rid);
  if (algorithms.empty()) {
    kLog.error("{}: No algorithms added to the runner.", rid);
    return refuse("No algorithms added to the runner.");
  }
  if (sources.empty()) {
    kLog.error("{}: No data providers added to the runner.", rid);
    return refuse("No data providers added to the runner.");
  }
  // Repeats the test made in runner_from_description, since a Runner can also be filled member by
  // member and arrive here without passing through it.
  for (const auto& [source, description] : runner.data) {
    if (auto fits = check_data_source_kind(runner.type, runner.id, source, description); !fits) return fits;
  }
  if (runner.sweep) {
    // Comes before check_intervals so that a sweep mixing intervals is told the sweep rule rather
    // than advised to pick intervals that nest.
    if (auto sweep = check_sweep(runner, sources); !sweep) return sweep;
  }
  if (auto nested = check_intervals(rid, sources); !nested) return nested;
  const broker::SimulatorConfig& settings = runner.config.settings();
  if (auto usable = check_broker_settings(rid, settings); !usable) return usable;

  // Covers an unset `tickers`: each pair then resolves to null, and check_quoted refuses at the
  // first source instead of an empty function being called.
  const TickerLookup lookup = [&](const sdk::market::TickerId& id) -> const sdk::market::Ticker* {
    return tickers ? tickers(id) : nullptr;
  };
  const sdk::market::AssetId& quote = settings.primary_quote_asset;
  if (auto quoted = check_quoted(rid, sources, lookup, quote); !quoted) return quoted;
  for (const auto& [instance, run_algorithm] : algorithms) {
    if (auto checked = check_instance(rid, instance, run_algorithm, sources, lookup, quote); !checked) return checked;
  }
  kLog.info("{}: All algorithms validated successfully.", rid);
  return {};
}

}  // namespace qv::engine::core::runner::records
