#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/data_services.h"
#include "quarvelline/engine/quant/data/descriptions.h"
#include "quarvelline/engine/quant/data/ohlc_stream.h"

namespace qv::engine::quant::data {

// The historical data source: replays the stored candles of one ticker and interval over
// [start, end) in time order, one decoded chunk at a time, reading the next chunk ahead on
// the blocking pool while the run consumes the current one.
class DataSet {
 public:
  explicit DataSet(DataSetDescription description) : description_(std::move(description)) {}

  DataSetDescription& description() { return description_; }
  const DataSetDescription& description() const { return description_; }

  // Makes the range present in the repository and plans its chunks.
  boost::asio::awaitable<Status<AdapterError>> initialize(std::optional<std::string> access_token,
                                                          std::optional<DataEventSink> sink, DataServices services);
  std::optional<std::uint64_t> planned_count() const { return stream_.planned(); }
  std::optional<sdk::quant::OHLC> pop_candle() { return stream_.pop_candle(); }
  // The same candle made in `held`.
  const sdk::quant::OHLC* take_candle(sdk::quant::OHLC& held) { return stream_.take_candle(held); }
  // true: new candles are buffered; false: every chunk has been handed out.
  boost::asio::awaitable<Result<bool, AdapterError>> next() { return stream_.next(); }

  // The preparation: catalogue look-up, month plan, publication check, download of missing
  // months, chunk plan. A failure leaves the dataset as it was.
  static boost::asio::awaitable<Status<engine::data::repository::DataSourceError>> prepare(DataSet& dataset, DataServices services,
                                                                 std::optional<std::string> access_token,
                                                                 std::optional<DataEventSink> sink);

  // The candles of the `count` buckets that end at `history_end`, for an indicator warm-up.
  static boost::asio::awaitable<Result<std::vector<sdk::quant::OHLC>, std::string>> prepare_for_warm_up(
      DataServices services, std::optional<std::string> access_token, std::optional<DataEventSink> sink,
      sdk::market::TickerId ticker, sdk::quant::Interval interval, std::int64_t count, Instant history_end);

  const OhlcStream& stream() const { return stream_; }

 private:
  DataSetDescription description_;
  OhlcStream stream_;
};

// "January 2024, February 2024 and March 2024"; at most six months written out, then
// "and N more".
std::string describe_month_list(const std::vector<qv::engine::data::repository::Month>& months);

// The months of a range that a stream reads: every month touched by [start, end), none when
// start is not before end.
std::vector<qv::engine::data::repository::Month> planned_months(Instant start, Instant end);

}  // namespace qv::engine::quant::data
