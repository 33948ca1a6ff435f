#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quarvelline/sdk/market/ids.h"

namespace qv::sdk::market {

struct FiatAsset {
  AssetId id;
  std::string symbol;
  std::string name;
  std::string sign;  // currency sign, e.g. "$", "kr", "R$"
  friend bool operator==(const FiatAsset&, const FiatAsset&) = default;
};

struct CryptoAsset {
  AssetId id;
  std::string symbol;
  std::string name;
  std::optional<std::string> sign;
  friend bool operator==(const CryptoAsset&, const CryptoAsset&) = default;
};

struct StockAsset {
  AssetId id;
  std::string symbol;
  std::string name;
  friend bool operator==(const StockAsset&, const StockAsset&) = default;
};

struct EtfAsset {
  AssetId id;
  std::string symbol;
  std::string name;
  friend bool operator==(const EtfAsset&, const EtfAsset&) = default;
};

struct FundAsset {
  AssetId id;
  std::string symbol;
  std::string name;
  friend bool operator==(const FundAsset&, const FundAsset&) = default;
};

// The kinds of asset, in the order of their variant index.
enum class AssetType : std::uint8_t { fiat = 0, crypto = 1, stock = 2, etf = 3, fund = 4 };

// "fiat", "crypto", "stock", "etf", "fund".
std::string_view asset_type_text(AssetType type);
std::optional<AssetType> parse_asset_type(std::string_view text);

// One asset of the catalogue: a currency, a crypto asset, a stock, an ETF or a fund.
class Asset {
 public:
  using Variant = std::variant<FiatAsset, CryptoAsset, StockAsset, EtfAsset, FundAsset>;

  Asset() = default;  // an empty fiat asset, for readers to fill
  Asset(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit from each variant

  AssetType type() const { return static_cast<AssetType>(value_.index()); }
  const AssetId& id() const;
  const std::string& symbol() const;
  const std::string& name() const;
  // The sign of a fiat asset, or of a crypto asset that has one; none otherwise.
  std::optional<std::string_view> sign() const;

  const Variant& value() const { return value_; }

  friend bool operator==(const Asset&, const Asset&) = default;

 private:
  Variant value_;
};

}  // namespace qv::sdk::market
