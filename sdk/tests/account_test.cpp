/*
 * Checks account snapshots, changes to one holding, the wording of balance errors and the
 * derivation of seeds against fixed expected values. Views come either from AccountView::taken,
 * which derives equity and margin level from totals, or from with_levels, which writes the fields
 * straight into an empty view. The larger tests walk a table of named rows under SCOPED_TRACE, so
 * a failing comparison tells which row it came from.
 */
#include "quarvelline/sdk/quant/account.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "quarvelline/sdk/quant/seed.h"

namespace qv::sdk::quant {
namespace {

// Dereferenced without a check while the program's static data is set up, so the literal has to
// stay a valid UUID.
const AssetId kBtc = *Uuid::parse("3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05");
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sets equity and liabilities directly and leaves the other totals as the empty view has them.
// That allows combinations no real totals would give, such as infinite equity.
AccountView with_levels(std::vector<double> levels, double equity, double liabilities) {
  AccountView view = AccountView::empty();
  view.terms = MarginTerms{std::move(levels), 1.5, 2.0, 1.1};
  view.equity = equity;
  view.liabilities = liabilities;
  return view;
}

TEST(AccountViewTest, EmptyViewAndMissingHoldings) {
  const AccountView view = AccountView::empty();
  EXPECT_FALSE(view.terms);
  EXPECT_TRUE(view.holdings.empty());
  EXPECT_EQ(view.assets, 0.0);
  EXPECT_EQ(view.liabilities, 0.0);
  EXPECT_EQ(view.equity, 0.0);
  // With no liabilities the level is infinite, not the result of a division by zero.
  EXPECT_EQ(view.margin_level, kInf);
  EXPECT_FALSE(view.margin_call || view.liquidated);
  EXPECT_EQ(view.holding(kBtc), (Holding{0.0, 0.0}));

  // Equity is 1000 - 250 = 750 and the margin level 1000 / 250 = 4. The margin call flag is taken
  // as passed in, not worked out from that level.
  const AccountView taken = AccountView::taken(std::nullopt, {{kBtc, Holding{1.0, 0.5}}}, 1000.0, 250.0, true, false);
  EXPECT_EQ(taken.equity, 750.0);
  EXPECT_EQ(taken.margin_level, 4.0);
  EXPECT_EQ(taken.holding(kBtc), (Holding{1.0, 0.5}));
  EXPECT_TRUE(taken.margin_call);
  EXPECT_EQ(AccountView::taken(std::nullopt, {}, 10.0, 0.0, false, false).margin_level, kInf);
}

// Leverage 1 needs no terms and no entry in the levels. Other values must equal an offered level
// exactly, so 2.0000001 does not pass for 2, and NaN is refused because it equals nothing.
TEST(AccountViewTest, LeverageIsAllowedAtOneOrAtAnOfferedLevel) {
  struct Case {
    const char* name;
    std::optional<std::vector<double>> levels;
    double leverage;
    bool want;
  };
  const Case cases[] = {
      {"1 without terms", std::nullopt, 1.0, true},
      {"2 without terms", std::nullopt, 2.0, false},
      {"1 with terms", std::vector<double>{3.0}, 1.0, true},
      {"2 offered", std::vector<double>{2.0, 3.0}, 2.0, true},
      {"2 not offered", std::vector<double>{3.0}, 2.0, false},
      {"close to 2 is not 2", std::vector<double>{2.0}, 2.0000001, false},
      {"NaN", std::vector<double>{2.0}, std::nan(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountView view = AccountView::empty();
    if (c.levels) view.terms = MarginTerms{*c.levels, 0.0, 0.0, 0.0};
    EXPECT_EQ(view.allows_leverage(c.leverage), c.want);
  }
}

// The expected room is equity * (leverage - 1) - liabilities, but not below zero: 1000 * 2 - 500 =
// 1500, while 1000 * 2 - 2500 would be -500 and gives 0. Equity that is not a positive finite
// number, a level not offered and absent terms also give 0.
TEST(AccountViewTest, BorrowingCapacity) {
  struct Case {
    const char* name;
    AccountView view;
    double leverage;
    double want;
  };
  const Case cases[] = {
      {"3x with room", with_levels({3.0}, 1000.0, 500.0), 3.0, 1500.0},
      {"3x over-borrowed", with_levels({3.0}, 1000.0, 2500.0), 3.0, 0.0},
      {"no equity", with_levels({3.0}, 0.0, 0.0), 3.0, 0.0},
      {"negative equity", with_levels({3.0}, -10.0, 0.0), 3.0, 0.0},
      {"infinite equity", with_levels({3.0}, kInf, 0.0), 3.0, 0.0},
      {"NaN equity", with_levels({3.0}, std::nan(""), 0.0), 3.0, 0.0},
      {"level not offered", with_levels({3.0}, 1000.0, 0.0), 2.0, 0.0},
      {"leverage 1", with_levels({3.0}, 1000.0, 0.0), 1.0, 0.0},
      {"no terms", AccountView::empty(), 3.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.view.borrowing_capacity(c.leverage), c.want);
  }
}

TEST(HoldingTest, AdjustFreeChangesTheBalanceOrRefusesAndKeepsIt) {
  struct Case {
    const char* name;
    double balance;
    double amount;
    double want_balance;
    std::optional<std::string> want_error;
  };
  const Case cases[] = {
      {"credit", 10.0, 2.5, 12.5, std::nullopt},
      {"debit of the whole balance", 10.0, -10.0, 0.0, std::nullopt},
      {"debit beyond it", 10.0, -10.5, 10.0, "insufficient free collateral: needed 10.5, have 10"},
      {"NaN", 10.0, std::nan(""), 10.0, "amount is not a usable quantity: NaN"},
      {"infinity", 10.0, kInf, 10.0, "amount is not a usable quantity: inf"},
      {"minus infinity", 10.0, -kInf, 10.0, "amount is not a usable quantity: -inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frozen part starts at 1 instead of 0, so a change that wrongly touched it would show.
    Holding holding{c.balance, 1.0};
    auto result = holding.adjust_free(c.amount);
    EXPECT_EQ(holding.free_collateral, c.want_balance);
    EXPECT_EQ(holding.frozen_collateral, 1.0);
    if (c.want_error) {
      // ASSERT leaves the whole test at once, so error() is not read from a result that holds
      // none.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().fmt(), *c.want_error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
  double balance = 10.0;
  // The static form works on a bare double. A debit of -10.5 is reported as a positive need of
  // 10.5, and the balance stays at 10.
  auto refused = Holding::adjust_free(balance, -10.5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BalanceError::insufficient_free(10.5, 10.0));
  EXPECT_EQ(balance, 10.0);
}

TEST(BalanceErrorTest, MessagesWriteNumbersInPlainShortestForm) {
  struct Case {
    BalanceError error;
    std::string_view want;
  };
  // Very large and very small numbers are written out without an exponent, 1.5e-7 as 0.00000015,
  // and negative zero keeps its sign.
  const Case cases[] = {
      {BalanceError::insufficient_free(100.0, 0.25), "insufficient free collateral: needed 100, have 0.25"},
      {BalanceError::insufficient_frozen(1e20, 0.1), "insufficient frozen collateral: needed 100000000000000000000, have 0.1"},
      {BalanceError::insufficient_frozen(1.5e-7, -0.0), "insufficient frozen collateral: needed 0.00000015, have -0"},
      {BalanceError::invalid_amount(-kInf), "amount is not a usable quantity: -inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error.fmt(), c.want);
  }
}

TEST(DeriveSeedTest, RepeatsAndSeparatesComponents) {
  struct Case {
    std::uint64_t seed;
    std::string_view label;
    std::uint64_t want;
  };
  // Reference values worked out independently of this code.
  const Case cases[] = {
      {0, "", 0xf52a15e9a9b5e89bULL},
      {42, "", 0x4e43d7f82e037c16ULL},
      {42, "broker", 0xf3e80ad8109c7063ULL},
      {42, "account:3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05", 0x0e71b242929ec747ULL},
      {0xffffffffffffffffULL, "x", 0x118e257dba433e31ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(derive_seed(c.seed, c.label), c.want);
  }
}

}  // namespace
}  // namespace qv::sdk::quant
