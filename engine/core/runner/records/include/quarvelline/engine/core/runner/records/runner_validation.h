#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/algorithm_error.h"

namespace qv::engine::core::runner::records {

// The kinds of runner a create request asks for.
enum class RunnerKind : std::uint8_t { simulation, multi_simulation, sweep_simulation, paper, multi_paper, sweep_paper };

struct AssetBalance {
  sdk::market::AssetId asset;
  double amount = 0.0;
};

// The content of a create request.
struct RunnerDescription {
  RunnerKind kind = RunnerKind::simulation;
  std::string name;
  std::vector<AssetBalance> initial_balances;
  sdk::market::AssetId primary_quote_asset;
  double maker_fee = 0.0;
  double taker_fee = 0.0;
  std::optional<broker::MarginConfig> margin;
  std::map<DataSourceId, DataSourceDescription> data;
  std::optional<std::vector<AlgorithmDescription>> algorithms;
};

// The content of a change request; what is none stays as it is.
struct SimulationUpdate {
  std::optional<std::string> name;
  std::optional<bool> is_favorite;
  std::optional<BrokerConfig> config;
};

// What the pre-run check needs of an algorithm instance the factory built.
class CheckedAlgorithm {
 public:
  virtual ~CheckedAlgorithm() = default;
  // The id of the instance's algorithm definition.
  virtual AlgorithmId id() const = 0;
  // Whether the instance accepts these tickers (in the order of its data sources).
  virtual Status<sdk::quant::AlgorithmError> validate(std::span<const sdk::market::Ticker> tickers) const = 0;
};

// One algorithm instance of a run: the data sources it reads and the instance itself.
struct RunAlgorithm {
  std::vector<DataSourceId> data_sources;
  const CheckedAlgorithm* algorithm = nullptr;
};

using RunDataSources = std::map<DataSourceId, DataSourceDescription>;
using RunAlgorithms = std::map<AlgorithmInstanceId, RunAlgorithm>;
// The catalogue's ticker look-up: null for an unknown ticker.
using TickerLookup = std::function<const sdk::market::Ticker*(const sdk::market::TickerId&)>;

RunnerMode mode_of(RunnerKind kind);

// Builds a new runner from a create request: balances not negative, the primary quote asset
// held, data sources of the runner's kind; each algorithm gets a fresh random instance id.
// `now` is its creation time.
Result<Runner, RunnerError> runner_from_description(const RunnerId& id, const RunnerDescription& description,
                                                    Instant now, RandomSource& random);

// Applies a change request as a whole: a refused configuration changes nothing.
Status<RunnerError> apply_update(Runner& runner, const SimulationUpdate& update);

// Stores the description under a fresh random instance id and returns the id. Checks nothing.
AlgorithmInstanceId add_algorithm(Runner& runner, AlgorithmDescription description, RandomSource& random);
// "Algorithm with id {} not found." when the runner has no such instance.
Status<RunnerError> remove_algorithm(Runner& runner, const AlgorithmInstanceId& instance);

// A simulation binds only historical sources and a paper runner only live ones.
Status<RunnerError> check_data_source_kind(RunnerMode mode, const RunnerId& runner, const DataSourceId& source,
                                           const DataSourceDescription& description);
// The primary quote asset must be among the initial holdings (at any amount).
Status<RunnerError> check_initial_holdings(const broker::SimulatorConfig& config);

// The full check before every run; the first failure in the documented order is returned.
Status<RunnerError> perform_sanity_checks(const Runner& runner, const RunDataSources& sources,
                                          const RunAlgorithms& algorithms, const TickerLookup& tickers);

// Logs the reason and gives "Runner {}: {}".
RunnerError invalid_sweep(const Runner& runner, std::string_view reason);

}  // namespace qv::engine::core::runner::records
