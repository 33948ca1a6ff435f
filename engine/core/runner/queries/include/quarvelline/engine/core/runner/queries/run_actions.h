#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/engine/core/runner/queries/finished_run.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/market_data/market_catalog.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::core::runner::queries {

// The status texts of the orders journal, exactly: pending, open, triggered,
// partially_filled, filled, canceled, rejected, expired.
std::optional<sdk::quant::OrderStatus> order_status_from_str(std::string_view text);

struct AssetAmount {
  Uuid asset;
  double amount = 0.0;
  friend bool operator==(const AssetAmount&, const AssetAmount&) = default;
};

// One order of an instance as its journal rows tell it.
struct OrderAction {
  Uuid order_id;
  std::optional<Uuid> parent_id;
  std::optional<Uuid> oco_group;
  Instant submitted_at{};
  std::optional<Instant> resolved_at;
  std::string status;  // of the order's last row, as stored
  std::string cause;
  Uuid ticker;
  std::string side;
  std::string order_type;
  double quantity = 0.0;  // NaN when the first row had none (written null)
  std::optional<double> limit_price;
  std::optional<double> trigger_price;
  std::string time_in_force;
  std::optional<Instant> deadline;
  double filled_quantity = 0.0;
  std::optional<double> average_fill_price;
  std::vector<AssetAmount> fees;
  std::uint64_t fill_count = 0;
  double leverage = 1.0;
  std::optional<double> margin_level;
  std::uint64_t events = 0;

  friend bool operator==(const OrderAction&, const OrderAction&) = default;
};

struct ClosingFill {
  Uuid order_id;
  Instant at{};
  double price = 0.0;
  double quantity = 0.0;
  friend bool operator==(const ClosingFill&, const ClosingFill&) = default;
};

// A bought tranche paired first in, first out with the sells that emptied it.
struct ActionRoundTrip {
  Uuid opened_by;
  Instant opened_at{};
  Instant closed_at{};
  double quantity = 0.0;
  double cost = 0.0;
  double proceeds = 0.0;
  double pnl = 0.0;
  std::vector<ClosingFill> closed_by;
  friend bool operator==(const ActionRoundTrip&, const ActionRoundTrip&) = default;
};

struct RoundTrips {
  std::vector<ActionRoundTrip> round_trips;
  double unattributed_quantity = 0.0;  // sold with no open tranche to take from
};

struct ActionsPage {
  Uuid algorithm_id;
  Uuid ticker_id;
  std::optional<Instant> from;  // submitted_at of the first and last action
  std::optional<Instant> to;
  std::vector<OrderAction> actions;
  std::vector<ActionRoundTrip> round_trips;
  double unattributed_quantity = 0.0;
};
// Compact JSON; non-finite numbers as null; times with three fraction digits. A long page is
// written in slices on `arena` (on this thread without one).
std::string to_json(const ActionsPage& page, compute::ComputeArena* arena = nullptr);

// The window of both folds: whole milliseconds, `from` included, `to` excluded.
struct ActionWindow {
  Instant from{};
  Instant to{};
};

// The columns of the orders journal that the folds read; binding fails with the table
// library's text (a DataError).
inline const std::vector<std::string>& order_journal_columns() {
  static const std::vector<std::string> names = {
      "seq",         "timestamp",     "deadline",      "algorithm",   "order_id",      "parent_id",
      "oco_group",   "status",        "cause",         "ticker",      "side",          "order_type",
      "time_in_force", "fee_asset",   "quantity",      "limit_price", "trigger_price", "fill_price",
      "fill_quantity", "fee",         "filled_quantity", "leverage",  "margin_level"};
  return names;
}

// One OrderAction per order of the ticker submitted in the window, by submission time. A long
// journal is folded in parts on `arena` (on this thread without one).
Result<std::vector<OrderAction>, records::RunnerError> build_order_actions(const journal::Table& table,
                                                                                const Uuid& algorithm,
                                                                                const Uuid& ticker,
                                                                                const ActionWindow& window,
                                                                                compute::ComputeArena* arena = nullptr);
// The instance's fills on the ticker paired FIFO; round trips opened in the window, in the
// order they closed. `catalog` gives the ticker's base and quote assets.
Result<RoundTrips, records::RunnerError> pair_round_trips(const journal::Table& table, const Uuid& algorithm,
                                                               const Uuid& ticker, const ActionWindow& window,
                                                               const market_data::MarketCatalog& catalog);

struct FoldedActions {
  std::vector<OrderAction> actions;
  RoundTrips trips;
};
// Reads the journal files through `fs` (projected to the folds' columns) and runs both folds side
// by side on `arena` (on this thread when null). Blocks.
Result<FoldedActions, records::RunnerError> fold_order_journal(files::FileSystem& fs,
                                                                    std::span<const std::filesystem::path> files,
                                                                    bool merged, const Uuid& algorithm,
                                                                    const Uuid& ticker, const ActionWindow& window,
                                                                    const market_data::MarketCatalog& catalog,
                                                                    compute::ComputeArena* arena);

struct RunActionsQuery {
  Uuid algorithm;
  Uuid ticker;
  std::optional<Instant> from;
  std::optional<Instant> to;
};

// The actions page of a recorded run (the run ended and is not paused: "its orders are").
// Blocks on the file system: call it on the blocking pool. Its folds run on `arena` (on this
// thread when null).
Result<ActionsPage, records::RunnerError> run_actions(const RunRef& run, const RunActionsQuery& query,
                                                           const market_data::MarketCatalog& catalog,
                                                           compute::ComputeArena* arena);

// The page of folded results: from/to from the first and last action.
ActionsPage actions_page(const Uuid& algorithm, const Uuid& ticker, FoldedActions folded);

}  // namespace qv::engine::core::runner::queries
