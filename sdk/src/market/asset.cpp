/*
 * Maps asset types to and from their text, and reads the common fields of an Asset out of
 * whichever alternative its variant holds.
 */
#include "quarvelline/sdk/market/asset.h"

#include <array>

namespace qv::sdk::market {
namespace {

// Indexed by the numeric value of AssetType in both directions, so the order must follow the
// enumerators.
constexpr std::array<std::string_view, 5> kTypeTexts = {"fiat", "crypto", "stock", "etf", "fund"};

}  // namespace

std::string_view asset_type_text(AssetType type) {
  return kTypeTexts[static_cast<std::size_t>(type)];
}

std::optional<AssetType> parse_asset_type(std::string_view text) {
  for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == text) return static_cast<AssetType>(i);
  }
  return std::nullopt;
}

// The reference points into the held alternative, so it lasts only as long as that value does.
const AssetId& Asset::id() const {
  return std::visit([](const auto& a) -> const AssetId& { return a.id; }, value_);
}

const std::string& Asset::symbol() const {
  return std::visit([](const auto& a) -> const std::string& { return a.symbol; }, value_);
}

const std::string& Asset::name() const {
  return std::visit([](const auto& a) -> const std::string& { return a.name; }, value_);
}

std::optional<std::string_view> Asset::sign() const {
  if (const auto* fiat = std::get_if<FiatAsset>(&value_)) return std::string_view(fiat->sign);
  if (const auto* crypto = std::get_if<CryptoAsset>(&value_)) {
    // A crypto asset may lack a sign, and then gives nothing.
    if (crypto->sign) return std::string_view(*crypto->sign);
  }
  return std::nullopt;
}

}  // namespace qv::sdk::market
