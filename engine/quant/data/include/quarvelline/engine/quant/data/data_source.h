#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/quant/data/dataset.h"
#include "quarvelline/engine/quant/data/live/live_data_set.h"

namespace qv::engine::quant::data {

// The engine's services as a run hands them to its sources.
struct SourceServices {
  DataServices data;
  live::LiveServices live;
};

// The data source of a run: historical or live. The run initialises it once, then takes
// candles with pop_candle and refills with next until next answers false.
class DataSource {
 public:
  explicit DataSource(DataSet historical) : kind_(std::move(historical)) {}
  explicit DataSource(live::LiveDataSet live) : kind_(std::move(live)) {}

  boost::asio::awaitable<Status<AdapterError>> initialize(std::optional<std::string> access_token,
                                                          std::optional<DataEventSink> sink, SourceServices services);
  std::optional<std::uint64_t> planned_count() const;
  // Taken every step: a replay's candle comes from the buffer in hand without a call.
  std::optional<sdk::quant::OHLC> pop_candle() {
    if (DataSet* replay = std::get_if<DataSet>(&kind_)) return replay->pop_candle();
    return std::get<live::LiveDataSet>(kind_).pop_candle();
  }
  // The same candle made or copied in `held` (valid while `held` is), without the copy that
  // pop_candle returns.
  [[gnu::always_inline]] const sdk::quant::OHLC* take_candle(sdk::quant::OHLC& held) {
    if (DataSet* replay = std::get_if<DataSet>(&kind_)) return replay->take_candle(held);
    auto candle = std::get<live::LiveDataSet>(kind_).pop_candle();
    if (!candle) return nullptr;
    held = *candle;
    return &held;
  }
  boost::asio::awaitable<Result<bool, AdapterError>> next();

  DataSet* historical() { return std::get_if<DataSet>(&kind_); }
  live::LiveDataSet* live() { return std::get_if<live::LiveDataSet>(&kind_); }

 private:
  std::variant<DataSet, live::LiveDataSet> kind_;
};

}  // namespace qv::engine::quant::data
