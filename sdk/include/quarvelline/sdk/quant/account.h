#pragma once

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/sdk/quant/balance_error.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::sdk::quant {

// The balance of one asset: the part free to use and the part reserved for open orders.
struct Holding {
  double free_collateral = 0.0;
  double frozen_collateral = 0.0;

  // Adds the signed `amount` to `free_balance`; a debit beyond the balance or an amount
  // that is not finite fails and leaves the balance unchanged.
  static Status<BalanceError> adjust_free(double& free_balance, double amount);
  Status<BalanceError> adjust_free(double amount) { return adjust_free(free_collateral, amount); }

  friend bool operator==(const Holding&, const Holding&) = default;
};

// What an account owes of one asset: the principal still owed and the interest charged and
// not yet paid, both in units of the asset.
struct Liability {
  double borrowed = 0.0;
  double interest = 0.0;

  friend bool operator==(const Liability&, const Liability&) = default;
};

// An account's margin terms, copied from the broker's margin settings.
struct MarginTerms {
  std::vector<double> leverage_levels;  // the leverage values offered above 1
  double margin_call_level = 0.0;
  double normal_level = 0.0;
  double liquidation_level = 0.0;

  friend bool operator==(const MarginTerms&, const MarginTerms&) = default;
};

// The snapshot of one account a strategy receives with each step.
struct AccountView {
  std::optional<MarginTerms> terms;
  std::map<AssetId, Holding> holdings;
  // What the account owes, per asset with something owed.
  std::map<AssetId, Liability> borrowings;
  double assets = 0.0;
  double liabilities = 0.0;
  double equity = 0.0;
  double margin_level = std::numeric_limits<double>::infinity();
  bool margin_call = false;
  bool liquidated = false;

  // The empty view: no terms, no holdings, zero totals, infinite margin level.
  static AccountView empty() { return AccountView{}; }
  // A view taken now: equity is assets minus liabilities, the margin level assets over
  // liabilities (positive infinity without liabilities).
  static AccountView taken(std::optional<MarginTerms> terms, std::map<AssetId, Holding> holdings, double assets,
                           double liabilities, bool margin_call, bool liquidated);

  // The holding of `asset`; an asset never held reads as 0 free and 0 frozen.
  Holding holding(const AssetId& asset) const;
  // 1.0 always; otherwise only a leverage exactly equal to one of the offered levels.
  bool allows_leverage(double leverage) const;
  // How much more the account could borrow at `leverage`; 0 when it may not use it.
  double borrowing_capacity(double leverage) const;

  friend bool operator==(const AccountView&, const AccountView&) = default;
};

}  // namespace qv::sdk::quant
