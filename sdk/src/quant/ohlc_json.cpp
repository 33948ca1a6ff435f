// Candle JSON.
#include "quarvelline/sdk/quant/ohlc_json.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "quarvelline/base/json/float_text.h"

namespace qv::sdk::quant {

// Stops at the first field that is NaN or infinite and names it. A floating field added to the
// candle has to be listed here to be checked.
Status<> check_candle_finite(const OHLC& candle) {
  const std::pair<std::string_view, double> floats[] = {
      {"open", candle.open},
      {"high", candle.high},
      {"low", candle.low},
      {"close", candle.close},
      {"volume", candle.volume},
      {"quote_asset_volume", candle.quote_asset_volume},
      {"taker_buy_base_asset_volume", candle.taker_buy_base_asset_volume},
      {"taker_buy_quote_asset_volume", candle.taker_buy_quote_asset_volume},
  };
  for (const auto& [name, value] : floats) {
    if (!std::isfinite(value)) {
      return fail("candle field `{}` is not a finite number: {}", name, json::float_display(value));
    }
  }
  return {};
}

Result<std::string> ohlc_to_json(const OHLC& candle) {
  // Checked before writing because JSON has no form for NaN or infinity; on failure no text is
  // made.
  if (auto finite = check_candle_finite(candle); !finite) return std::unexpected(finite.error());
  return json::to_text(candle);
}

}  // namespace qv::sdk::quant
