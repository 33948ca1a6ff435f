/*
 * Sets up what tests of download jobs need: silent logging, a small runtime and a root path, a
 * catalogue that knows one ticker, and a bus adapter that wraps payloads in clock-stamped events.
 */
#include "support/job_fixture.h"

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "support/month_files.h"

namespace qv::engine::core::repository::fixture {

std::optional<JobGround> job_ground() {
  log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
  auto runtime = async::Runtime::create({.workers = 2, .blocking_threads = 2});
  if (!runtime) return std::nullopt;
  // The folder is asked for only once the runtime exists, and "data" is only joined to its path
  // here, not created.
  return JobGround{std::move(*runtime), qv::engine::data::repository::fixture::fresh_directory() / "data"};
}

OneTicker::OneTicker() : btc(qv::engine::data::repository::fixture::ticker(kBtcId, "BTCUSDT", "binance")) {}

std::optional<sdk::market::Ticker> OneTicker::ticker(const sdk::market::TickerId& id) const {
  if (id != btc.id) return std::nullopt;
  return btc;
}

void BusEvents::publish(const Uuid& topic, const qv::engine::data::repository::DataEvent& event) {
  bus_.publish(events::Event(events::Topic(topic), Instant(clock_->now_utc()), event.serialize()));
}

void BusEvents::publish_run_update(const Uuid& topic, const Uuid& run_id, const std::string& message) {
  // The run's id goes into the payload as text, separately from the topic, with members set in
  // name order.
  json::Object update;
  update.set("kind", json::Value("update"));
  update.set("message", json::Value(message));
  update.set("run_id", json::Value(run_id.to_string()));
  bus_.publish(events::Event(events::Topic(topic), Instant(clock_->now_utc()), json::Value(std::move(update))));
}

}  // namespace qv::engine::core::repository::fixture
