// Drivers and fixtures of the cloud data plane tests.
#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/data/repository/data_event.h"
#include "quarvelline/engine/quant/data/data_services.h"

namespace qv::engine::data::cloud::fixture {

// Timers that move only when the test says so and remember the length of every sleep.
class TestTimers final : public async::Timers {
 public:
  TimePoint now() const override { return inner_.now(); }
  boost::asio::awaitable<async::WaitStatus> sleep_until(TimePoint deadline) override;
  void advance(Duration by) { inner_.advance(by); }
  std::size_t pending() const { return inner_.pending(); }
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  async::ManualTimers inner_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A single-threaded loop the test runs by hand: coroutines started on it run only while the
// test waits for a condition, which it checks between events (a bound of 20 s on real time
// catches a condition that never comes).
class Loop {
 public:
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> work) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, [out, work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
      auto value = co_await std::move(work);
      out->emplace(std::move(value));
    }, boost::asio::detached);
    return out;
  }

  template <class Pred>
  void run_until(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition not reached";
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto out = start(std::move(work));
    run_until([&] { return out->has_value(); });
    if (!out->has_value()) throw std::runtime_error("the work did not end");
    return std::move(**out);
  }

  // Lets every ready handler run (the loop's queued work, no waiting).
  void drain() {
    io_.restart();
    io_.poll();
  }

 private:
  boost::asio::io_context io_;
};

// The events a download published, in order.
class CapturedEvents final : public quant::data::DataEventBus {
 public:
  void publish(const Uuid& topic, const repository::DataEvent& event) override;
  void publish_run_update(const Uuid& topic, const Uuid& run_id, const std::string& message) override;
  std::vector<repository::DataEvent> events() const;
  // "kind" of each event, in order.
  std::vector<std::string> kinds() const;

 private:
  mutable std::mutex mutex_;
  std::vector<repository::DataEvent> events_;
};

// The bytes of a small Parquet month file of `rows` rows.
std::string month_object(std::uint64_t rows);

}  // namespace qv::engine::data::cloud::fixture
