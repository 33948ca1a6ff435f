/*
 * Maps the catalogue's assets to and from JSON by describing each kind's record once and letting
 * the JSON library derive both directions from it. The per-kind descriptions feed the tagged
 * description of the variant, which picks one by the "type" text. The codec at the end wraps that
 * variant, so callers read and write an Asset without touching its alternatives.
 */
#pragma once

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/tagged.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/sdk/market/asset.h"

namespace qv::sdk::market {

// An asset in JSON: the members of its kind's record beside "type" (anywhere in the object),
// or the positional form [type, values...]. A fiat asset's sign is required and no null.
inline auto json_description(qv::json::type_t<FiatAsset>) {
  namespace json = qv::json;
  return json::record<FiatAsset>("FiatAsset", json::field("id", &FiatAsset::id),
                                 json::field("symbol", &FiatAsset::symbol), json::field("name", &FiatAsset::name),
                                 json::field("sign", &FiatAsset::sign));
}
inline auto json_description(qv::json::type_t<CryptoAsset>) {
  namespace json = qv::json;
  // The sign goes through optional_field because a crypto asset may have none, unlike a fiat
  // asset.
  return json::record<CryptoAsset>("CryptoAsset", json::field("id", &CryptoAsset::id),
                                   json::field("symbol", &CryptoAsset::symbol),
                                   json::field("name", &CryptoAsset::name),
                                   json::optional_field("sign", &CryptoAsset::sign));
}
inline auto json_description(qv::json::type_t<StockAsset>) {
  namespace json = qv::json;
  return json::record<StockAsset>("StockAsset", json::field("id", &StockAsset::id),
                                  json::field("symbol", &StockAsset::symbol), json::field("name", &StockAsset::name));
}
inline auto json_description(qv::json::type_t<EtfAsset>) {
  namespace json = qv::json;
  return json::record<EtfAsset>("EtfAsset", json::field("id", &EtfAsset::id), json::field("symbol", &EtfAsset::symbol),
                                json::field("name", &EtfAsset::name));
}
inline auto json_description(qv::json::type_t<FundAsset>) {
  namespace json = qv::json;
  return json::record<FundAsset>("FundAsset", json::field("id", &FundAsset::id),
                                 json::field("symbol", &FundAsset::symbol), json::field("name", &FundAsset::name));
}
inline auto json_description(qv::json::type_t<Asset::Variant>) {
  // Texts pair with the variant's alternatives by position: "stock" is third, so it selects index
  // 2, StockAsset. Keep this order equal to that of Variant and AssetType; stock, ETF and fund
  // records have the same members, so a swap would still compile and read one kind as another.
  return qv::json::tagged<Asset::Variant>("type", "Asset", {"fiat", "crypto", "stock", "etf", "fund"});
}

}  // namespace qv::sdk::market

template <>
struct qv::json::Codec<qv::sdk::market::Asset> {
  static ReadStatus read(Reader& reader, qv::sdk::market::Asset& asset) {
    // Read into a local first, so a failed read returns its status and leaves the caller's asset
    // unchanged.
    qv::sdk::market::Asset::Variant value;
    if (auto s = Codec<qv::sdk::market::Asset::Variant>::read(reader, value); !s) return s;
    asset = qv::sdk::market::Asset(std::move(value));
    return {};
  }
  static void write(Writer& writer, const qv::sdk::market::Asset& asset) {
    Codec<qv::sdk::market::Asset::Variant>::write(writer, asset.value());
  }
};
