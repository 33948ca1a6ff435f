/*
 * Feeds stored candles to the algorithms' indicators before a run, in passes over the history up
 * to a given end. Each pass reads every series, merges the candles by open time and feeds them
 * oldest first, giving each instance only the tickers of its own data sources. Between passes the
 * indicators go back to the snapshot taken at the start. The passes end when all the snapshotted
 * instances are warm, when the store yields too little, or when a read fails; each of those
 * instances then gets a status that is also logged and published.
 */
#include "warm_up.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/base/time_text.h"

namespace qv::engine::core::runner::run {
namespace {

constexpr log::Target kExec{"EXEC"};

// One output that is not finite makes the algorithm cold: {1.5, NaN} is not warm. No outputs at
// all counts as warm.
bool is_warm(const quant::algorithm::Algorithm& algorithm) {
  const std::vector<double> outputs = algorithm.indicator_outputs();
  return std::all_of(outputs.begin(), outputs.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

// Turns a time ending in T14:30:00Z into one ending in " 14:30:00 UTC". The suffix is added after
// the replacement, which would otherwise blank the T in UTC.
std::string date_time_label(Instant at) {
  std::string text = time_text::format_rfc3339(at, time_text::Fraction::shortest);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text + " UTC";
}

// The instances are taken by reference and their indicators changed in place, so the map must
// outlive the coroutine; the other arguments are held by value across its suspensions.
boost::asio::awaitable<std::map<AlgorithmInstanceId, WarmUpStatus>> warm_up(
    std::map<AlgorithmInstanceId, AlgorithmInstance>& algorithms, std::vector<WarmUpSeries> series,
    std::map<Uuid, sdk::market::TickerId> source_tickers, Instant end, WarmUpReader read, std::string prefix,
    std::function<void(std::string)> publish) {
  std::map<AlgorithmInstanceId, WarmUpStatus> statuses;
  // The instances the host can warm, with the indicator state to reset them to between passes.
  std::map<AlgorithmInstanceId, json::Value> saved;
  // Only an instance that yields a snapshot is fed. One without indicators is warm at once with 0
  // candles, and the rest are reported cold straight away.
  for (auto& [id, instance] : algorithms) {
    if (auto snapshot = instance.algorithm->store_indicators()) {
      saved.emplace(id, std::move(*snapshot));
    } else if (instance.algorithm->indicator_names().empty()) {
      statuses.emplace(id, WarmUpStatus{0, true, std::nullopt});
    } else {
      statuses.emplace(id, WarmUpStatus{0, false,
                                        instance.algorithm->cold_reason().value_or(
                                            "its indicators cannot be reached by the host")});
    }
  }
  // With no series, the instances in `saved` get no entry in the returned map.
  if (saved.empty() || series.empty()) co_return statuses;

  // A source without a known ticker is skipped; an instance left with no tickers is never fed.
  std::map<AlgorithmInstanceId, std::vector<sdk::market::TickerId>> tickers;
  for (const auto& [id, state] : saved) {
    std::vector<sdk::market::TickerId>& own = tickers[id];
    for (const Uuid& source : algorithms.at(id).data_sources) {
      if (auto ticker = source_tickers.find(source); ticker != source_tickers.end()) own.push_back(ticker->second);
    }
  }

  const std::string end_text = date_time_label(end);
  kExec.info("{}: Warming up indicators from the store, history ending {}", prefix, end_text);
  publish("Warming up indicators from the store...");

  std::uint64_t fed = 0;
  std::optional<std::string> read_failure;
  bool first = true;
  for (const std::int64_t pass : kWarmUpPasses) {
    if (!first) {
      // Each pass feeds its history from the beginning, so without the reset the candles of the
      // earlier pass would count twice.
      for (const auto& [id, state] : saved) {
        if (auto reset = algorithms.at(id).algorithm->restore_indicators(state); !reset) {
          kExec.warn("{}: Algorithm {} could not reset its indicators between warm-up passes: {}", prefix,
                     id.to_string(), reset.error().message());
        }
      }
    }
    first = false;
    // Ordered by open time, so candles of several tickers that open together form one step. For
    // the same ticker and time, the later series wins.
    std::map<Instant, quant::algorithm::Candles> merged;
    for (const WarmUpSeries& s : series) {
      // Called apart from the co_await: g++ 12 destroys argument temporaries of a coroutine
      // called inside a co_await expression twice.
      auto reading = read(s, pass, end);
      auto candles = co_await std::move(reading);
      if (!candles) {
        kExec.warn("{}: Warm-up history for data source {} could not be read: {}", prefix, s.source.to_string(),
                   candles.error());
        // This leaves only the loop over the series; the check after it ends the passes.
        read_failure = fmt::format("the history could not be read: {}", candles.error());
        break;
      }
      for (const sdk::quant::OHLC& candle : *candles) merged[candle.open_time].insert_or_assign(s.ticker, candle);
    }
    if (read_failure) {
      // Nothing of this pass was fed, and from the second pass on the indicators were reset.
      fed = 0;
      break;
    }
    // Counts distinct open times, not candles: two tickers sharing the same 100 open times give
    // 100.
    fed = merged.size();
    for (const auto& [time, at_time] : merged) {
      for (const auto& [id, own] : tickers) {
        quant::algorithm::Candles candles;
        for (const sdk::market::TickerId& ticker : own) {
          if (auto candle = at_time.find(ticker); candle != at_time.end()) candles.insert_or_assign(ticker, candle->second);
        }
        // An instance with no candle at this time is not updated, so its indicators see no empty
        // step.
        if (!candles.empty()) algorithms.at(id).algorithm->update_indicators(candles);
      }
    }
    const bool all_warm = std::all_of(saved.begin(), saved.end(),
                                      [&](const auto& entry) { return is_warm(*algorithms.at(entry.first).algorithm); });
    // Fewer times than the pass asked for means a longer pass is not worth trying: with a pass of
    // 500 and 320 times found, the loop ends even if some instance is still cold.
    if (all_warm || fed < static_cast<std::uint64_t>(pass)) break;
  }

  for (const auto& [id, state] : saved) {
    const AlgorithmInstance& instance = algorithms.at(id);
    // A failed read makes every snapshotted instance cold, whichever series failed and whatever
    // its outputs say.
    WarmUpStatus status{fed, is_warm(*instance.algorithm) && !read_failure, std::nullopt};
    if (read_failure) {
      status.cold_reason = *read_failure;
    } else if (!status.warm) {
      // The algorithm's own reason comes first; the count of candles is the fallback.
      status.cold_reason = instance.algorithm->cold_reason().value_or(fmt::format(
          "the store holds {} candles before {}, which did not fill every window", fed, end_text));
    }
    if (status.cold_reason) {
      kExec.warn("{}: Algorithm {} starts cold \u2014 {}", prefix, id.to_string(), *status.cold_reason);
      publish(fmt::format("{}: indicators not fully warmed \u2014 {}", instance.label, *status.cold_reason));
    } else {
      kExec.info("{}: Algorithm {} warmed up on {} candles", prefix, id.to_string(), fed);
      publish(fmt::format("{}: indicators warmed up on {} candles", instance.label, fed));
    }
    statuses.insert_or_assign(id, std::move(status));
  }
  co_return statuses;
}

}  // namespace qv::engine::core::runner::run
