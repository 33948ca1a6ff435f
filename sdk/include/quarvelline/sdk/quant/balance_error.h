#pragma once

#include <cstdint>
#include <string>

namespace qv::sdk::quant {

// A refused change of a balance: not enough free or frozen collateral, or an amount that
// is not a finite number.
class BalanceError {
 public:
  enum class Kind : std::uint8_t { InsufficientFree, InsufficientFrozen, InvalidAmount };

  static BalanceError insufficient_free(double needed, double available) {
    return BalanceError(Kind::InsufficientFree, needed, available);
  }
  static BalanceError insufficient_frozen(double needed, double available) {
    return BalanceError(Kind::InsufficientFrozen, needed, available);
  }
  static BalanceError invalid_amount(double amount) { return BalanceError(Kind::InvalidAmount, amount, 0.0); }

  Kind kind() const { return kind_; }
  double needed() const { return needed_; }        // InsufficientFree / InsufficientFrozen
  double available() const { return available_; }  // InsufficientFree / InsufficientFrozen
  double amount() const { return needed_; }         // InvalidAmount

  // "insufficient free collateral: needed 10.5, have 10", "amount is not a usable quantity: NaN".
  std::string fmt() const;
  std::string message() const { return fmt(); }

  friend bool operator==(const BalanceError&, const BalanceError&) = default;

 private:
  BalanceError(Kind kind, double first, double second) : kind_(kind), needed_(first), available_(second) {}

  Kind kind_;
  double needed_;
  double available_;
};

}  // namespace qv::sdk::quant
