/*
 * Builds repeatable inputs for strategy tests and checks their results. Ids are derived from names
 * and times counted from one fixed start, so tickers, candles and holdings made separately still
 * refer to the same assets. The parsing and order helpers report problems as gtest expectations
 * and then carry on with a usable value, while log capture works by swapping the installed log
 * sink.
 */
#include "support/strategy_fixture.h"

#include <gtest/gtest.h>

#include "quarvelline/base/time_text.h"

namespace qv::engine::quant::algorithm::fixture {

Uuid id_of(std::string_view name) {
  // A version 5 UUID is a hash of namespace and name, so id_of("USDT") equals the quote id of
  // btc() in every run.
  static const Uuid space = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  return Uuid::v5(space, name);
}

sdk::market::Ticker ticker(std::string_view symbol, std::string_view base, std::string_view quote) {
  sdk::market::Ticker t;
  t.id = id_of(symbol);
  t.symbol = std::string(symbol);
  t.base = id_of(base);
  t.quote = id_of(quote);
  t.market = "binance";
  return t;
}

sdk::market::Ticker btc() { return ticker("BTCUSDT", "BTC", "USDT"); }
sdk::market::Ticker eth() { return ticker("ETHUSDT", "ETH", "USDT"); }
sdk::market::Ticker sol_eur() { return ticker("SOLEUR", "SOL", "EUR"); }

qv::Instant at(int days, int hours) {
  static const qv::Instant start = *time_text::parse_rfc3339("2024-01-01T00:00:00Z");
  return start + std::chrono::hours(24 * days + hours);
}

sdk::quant::OHLC candle(double close, qv::Instant open_time) {
  sdk::quant::OHLC c;
  c.open_time = open_time;
  c.open = c.high = c.low = c.close = close;
  // The last millisecond of the hour: an open at 00:00 closes at 00:59:59.999, so hourly candles
  // do not overlap.
  c.close_time = open_time + std::chrono::hours(1) - std::chrono::milliseconds(1);
  return c;
}

Candles candles_of(const sdk::market::Ticker& t, double close, qv::Instant open_time) {
  return Candles{{t.id, candle(close, open_time)}};
}

Holdings holdings(std::initializer_list<std::pair<sdk::quant::AssetId, double>> free,
                  std::initializer_list<std::pair<sdk::quant::AssetId, double>> frozen) {
  Holdings out;
  for (const auto& [asset, amount] : free) out[asset].free_collateral = amount;
  // An asset named in both lists gets both amounts in one entry, since this loop sets only the
  // frozen field.
  for (const auto& [asset, amount] : frozen) out[asset].frozen_collateral = amount;
  return out;
}

OrderSource seeded_orders(std::uint64_t seed) {
  // The same instant as at(0), in milliseconds since the epoch.
  return OrderSource(std::make_shared<ManualClock>(UtcMillis(std::chrono::milliseconds(1'704'067'200'000))),
                     std::make_shared<SeededRandom>(seed));
}

json::Value js(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

std::string text(const json::Value& value) { return json::dump(value); }
std::string text(const std::optional<json::Value>& value) { return value ? json::dump(*value) : "none"; }

std::vector<sdk::quant::Order> submitted(const Actions& actions) {
  std::vector<sdk::quant::Order> out;
  for (const sdk::quant::Action& a : actions) {
    const auto* submit = std::get_if<sdk::quant::Action::SubmitOrder>(&a.value);
    EXPECT_NE(submit, nullptr) << a.type();
    // EXPECT_NE does not end the function, so this skip keeps the null pointer from being
    // dereferenced below.
    if (submit == nullptr) continue;
    EXPECT_TRUE(submit->initiator.is_nil());
    out.push_back(submit->order);
  }
  return out;
}

LogCapture::LogCapture() : sink_(std::make_shared<qv::log::CapturingSink>()) {
  qv::log::install(sink_, qv::log::Level::trace);
}

// Installs a null sink at info level rather than the previous sink, so captures should not be
// nested.
LogCapture::~LogCapture() { qv::log::install(std::shared_ptr<qv::log::CapturingSink>(), qv::log::Level::info); }

bool LogCapture::contains(qv::log::Level level, std::string_view fragment) const {
  return sink_->contains("ALGORITHM", level, fragment);
}

std::size_t LogCapture::count(std::string_view fragment) const {
  std::size_t n = 0;
  // Counts lines of every level, each once even if the fragment occurs in it twice.
  for (const auto& line : sink_->lines()) n += line.message.find(fragment) != std::string::npos ? 1U : 0U;
  return n;
}

}  // namespace qv::engine::quant::algorithm::fixture
