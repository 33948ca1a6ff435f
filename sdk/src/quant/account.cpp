// Balances, account views and seeds.
#include "quarvelline/sdk/quant/account.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quarvelline/base/json/float_text.h"

namespace qv::sdk::quant {

std::string BalanceError::fmt() const {
  switch (kind_) {
    case Kind::InsufficientFree:
      return fmt::format("insufficient free collateral: needed {}, have {}", json::float_display(needed_),
                         json::float_display(available_));
    case Kind::InsufficientFrozen:
      return fmt::format("insufficient frozen collateral: needed {}, have {}", json::float_display(needed_),
                         json::float_display(available_));
    case Kind::InvalidAmount:
      // For this kind needed_ holds the rejected amount itself.
      return fmt::format("amount is not a usable quantity: {}", json::float_display(needed_));
  }
  return {};
}

// Adds a signed amount, a negative one being a withdrawal. With 10 free, -10 leaves 0, while -12
// fails with needed 12 and available 10. A failure leaves the balance as it was.
Status<BalanceError> Holding::adjust_free(double& free_balance, double amount) {
  // Comes first because a NaN would pass the comparison below and spoil the balance.
  if (!std::isfinite(amount)) return std::unexpected(BalanceError::invalid_amount(amount));
  if (amount < 0.0 && free_balance < -amount) {
    return std::unexpected(BalanceError::insufficient_free(-amount, free_balance));
  }
  free_balance += amount;
  return {};
}

AccountView AccountView::taken(std::optional<MarginTerms> terms, std::map<AssetId, Holding> holdings,
                               double assets, double liabilities, bool margin_call, bool liquidated) {
  AccountView view;
  view.terms = std::move(terms);
  view.holdings = std::move(holdings);
  view.assets = assets;
  view.liabilities = liabilities;
  view.equity = assets - liabilities;
  // 150 of assets against 100 owed gives 1.5; with nothing owed the level is infinite, which
  // avoids dividing by zero.
  view.margin_level = liabilities > 0.0 ? assets / liabilities : std::numeric_limits<double>::infinity();
  view.margin_call = margin_call;
  view.liquidated = liquidated;
  return view;
}

// Returned by value, since an asset not held yields a fresh default Holding.
Holding AccountView::holding(const AssetId& asset) const {
  auto found = holdings.find(asset);
  return found == holdings.end() ? Holding{} : found->second;
}

// A leverage of 1 needs no margin terms. Others must equal a listed level exactly, so 2.5 is
// refused when only 2 and 3 are listed.
bool AccountView::allows_leverage(double leverage) const {
  if (leverage == 1.0) return true;
  if (!terms) return false;
  return std::find(terms->leverage_levels.begin(), terms->leverage_levels.end(), leverage) !=
         terms->leverage_levels.end();
}

double AccountView::borrowing_capacity(double leverage) const {
  if (!allows_leverage(leverage) || leverage <= 1.0) return 0.0;
  if (!std::isfinite(equity) || !(equity > 0.0)) return 0.0;
  // At leverage 3 with equity 100 and 50 already owed, 2 * 100 - 50 leaves 150 to borrow.
  const double capacity = (leverage - 1.0) * equity - liabilities;
  // A NaN liability gives no capacity rather than a NaN one.
  return capacity > 0.0 ? capacity : 0.0;
}

}  // namespace qv::sdk::quant
