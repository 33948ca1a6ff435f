#include "candle_feed.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/log.h"

namespace qv::engine::core::runner::run {
namespace {
constexpr log::Target kExec{"EXEC"};
}  // namespace

void CandleFeed::place(const std::vector<Uuid>& source_ids, std::map<Uuid, RunDataSource>& sources) {
  slots_.clear();
  tickers_.clear();
  for (const Uuid& id : source_ids) {
    Slot slot;
    slot.id = id;
    slot.source = &sources.at(id);
    tickers_.push_back(slot.source->ticker);
    slots_.push_back(std::move(slot));
  }
  // The tickers in ascending order, as a broker's account keeps its own.
  std::sort(tickers_.begin(), tickers_.end());
  tickers_.erase(std::unique(tickers_.begin(), tickers_.end()), tickers_.end());
  for (Slot& slot : slots_) {
    slot.ticker = static_cast<std::size_t>(std::lower_bound(tickers_.begin(), tickers_.end(), slot.source->ticker) -
                                           tickers_.begin());
  }
  chosen_.assign(tickers_.size(), nullptr);
  pending_count_ = 0;
}

boost::asio::awaitable<Status<records::RunnerError>> CandleFeed::collect(bool live, const std::string& prefix) {
  for (Slot& slot : slots_) {
    if (slot.pending != nullptr || slot.exhausted) continue;
    auto& source = slot.source->source;
    for (;;) {
      if (const sdk::quant::OHLC* candle = source.take_candle(slot.held)) {
        slot.pending = candle;
        ++pending_count_;
        break;
      }
      // A live run takes what has arrived and never waits for a source.
      if (live) break;
      // Between two chunks a backtest that shares its worker in turns may hand it over: it says
      // so and lets its executor go on to the next handler.
      compute::offer_turn();
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      auto more = co_await source.next();
      if (!more) co_return std::unexpected(records::RunnerError::data_adapter(more.error().message()));
      if (!*more) {
        kExec.info("{}: Data source {} has no more data.", prefix, slot.id.to_string());
        slot.exhausted = true;
        break;
      }
    }
  }
  co_return Status<records::RunnerError>{};
}

}  // namespace qv::engine::core::runner::run
