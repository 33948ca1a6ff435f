// The instrument catalogue and the event bus that the download jobs' tests share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/engine/core/events/event_bus.h"
#include "quarvelline/engine/data/repository/data_event.h"
#include "quarvelline/engine/quant/data/data_services.h"

namespace qv::engine::core::repository::fixture {

inline constexpr std::string_view kBtcId = "0b6a3b8e-52b5-4a3e-9a43-7b4c2a1d9e01";

// A catalogue of one ticker: BTCUSDT of binance, under kBtcId.
class OneTicker final : public qv::engine::quant::data::TickerCatalog {
 public:
  OneTicker();
  std::optional<sdk::market::Ticker> ticker(const sdk::market::TickerId& id) const override;

  sdk::market::Ticker btc;
};

// Every DataEvent on the bus under its topic, and a run's update under the run's id, each
// stamped by the test's clock.
class BusEvents final : public qv::engine::quant::data::DataEventBus {
 public:
  BusEvents(events::EventBus bus, std::shared_ptr<const Clock> clock) : bus_(std::move(bus)), clock_(std::move(clock)) {}
  void publish(const Uuid& topic, const qv::engine::data::repository::DataEvent& event) override;
  void publish_run_update(const Uuid& topic, const Uuid& run_id, const std::string& message) override;

 private:
  events::EventBus bus_;
  std::shared_ptr<const Clock> clock_;
};

// What the download jobs' tests start from: logging silent, a runtime of two workers and two
// blocking threads, and the repository's folder ("data" in a fresh folder of the test's own).
struct JobGround {
  std::unique_ptr<async::Runtime> runtime;
  std::filesystem::path root;
};
// None when the runtime could not be made.
std::optional<JobGround> job_ground();

}  // namespace qv::engine::core::repository::fixture
