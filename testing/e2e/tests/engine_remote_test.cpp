// The running program with a remote strategy whose program hangs: the ordered shutdown waits for
// the remote session threads at most its grace, names the ones left and ends in time.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/candle_months.h"
#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/e2e/patience.h"
#include "quarvelline/testing/strategy_server.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRemoteId = "7b0e2c4a-5d61-4f8e-9a3b-2c1d0e9f8a77";
constexpr std::string_view kSource = "5a1f0c2e-3b4d-4e6f-8a9b-0c1d2e3f4a5b";

class EngineRemoteTest : public EngineTest {};

TEST_F(EngineRemoteTest, TheShutdownEndsInTimeBesideASessionThatHangs) {
  auto started = StrategyServer::start();
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<StrategyServer> program = std::move(*started);
  // The first step holds the program (its one thread) until the test lets it go; the state
  // is refused with a close frame, so the connection is lost when the run pauses.
  std::mutex mutex;
  std::condition_variable changed;
  bool stepping = false;
  bool released = false;
  program->handle("step", [&](const ReceivedCall&) {
    std::unique_lock lock(mutex);
    stepping = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return StrategyReply::ok(R"({"actions":[]})");
  });
  program->on("store_state", StrategyReply::cut());
  // A reopen may take 30 s, far past the shutdown's grace for the session threads.
  setup_.extra_environment.push_back("QUARVELLINE_ENGINE_REMOTE_ALGORITHM__CONNECT_TIMEOUT_MS=30000");
  start_engine();

  auto ticker = catalogue_ticker("BTCUSDT");
  ASSERT_TRUE(ticker) << ticker.error().message();
  MonthSeries series{*ticker, sdk::quant::Interval::OneHour, std::chrono::year{2024} / std::chrono::January / 1, 1, 3};
  ASSERT_TRUE(write_months(setup_.data(), series));
  const std::string quote = ticker->quote.to_string();
  const std::string body = fmt::format(
      R"({{"type":"simulation","name":"remote","initial_balances":[{{"asset":"{}","amount":1000}}],)"
      R"("primary_quote_asset":"{}","maker_fee":0.001,"taker_fee":0.002,)"
      R"("data":{{"{}":{{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z",)"
      R"("interval":"1h","ticker":"{}"}}}},)"
      R"("algorithms":[{{"id":"{}","label":"far","parameters":{{"url":"{}"}},"data_sources":["{}"]}}]}})",
      quote, quote, kSource, ticker->id.to_string(), kRemoteId, program->ws_url(), kSource);
  const ApiClient api = client();
  const Reply created = api.post("/v1/runner", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body.substr(1, 36);
  const std::string operate = "/v1/runner/" + id + "/operate";
  auto socket = EventSocket::open(setup_.port, token());
  ASSERT_TRUE(socket) << socket.error().message();
  ASSERT_TRUE((*socket)->next());  // the welcome
  ASSERT_TRUE((*socket)->send(R"({"action":"subscribe","topics":[")" + id + R"("]})"));
  ASSERT_TRUE((*socket)->next());  // subscribed

  const Reply start = api.post(operate, R"("start")");
  ASSERT_EQ(start.status, 200) << start.body;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, patience(60s), [&] { return stepping; })) << "no step came";
  }
  // Paused while its first step is out; from now on the program takes no new connection.
  const Reply pausing = api.post(operate, R"("pause")");
  EXPECT_EQ(pausing.status, 202) << pausing.body;
  program->stall_upgrades();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const auto paused = (*socket)->until([](const json::Value& m) {
    const json::Value& payload = member(m, "payload");
    return text_of(payload, "kind") == "state_change" && text_of(payload, "state") == "paused";
  });
  ASSERT_TRUE(paused) << "the run did not pause";
  // The instance is gone and its session tries to say "terminate" over a new connection, whose
  // handshake hangs: the session thread is busy for the 30 s of its connect time-out.
  ASSERT_TRUE(program->wait_until([&] { return program->stalled_upgrades() == 1; }, patience(60s)));

  (*socket).reset();  // no open connection for the shutdown to wait on
  engine().signal(SIGINT);
  const EngineProcess::Exit exit = engine().wait(patience(40s));
  EXPECT_FALSE(exit.signalled) << "the engine did not end by itself";
  EXPECT_EQ(exit.code, 0);
  const std::vector<std::string> said = messages(engine().log(), "Shutting down");
  const std::size_t straggler = find_message(said, "1 remote strategy sessions did not end within 5 s");
  EXPECT_NE(straggler, std::string::npos);
  EXPECT_NE(find_message(said, "Stopped", straggler == std::string::npos ? 0 : straggler), std::string::npos);
  // The engine did not wait for the session to give up: its notification was never written off.
  EXPECT_EQ(find_message(said, "terminate was not delivered"), std::string::npos);
  if (HasFailure()) {
    for (const std::string& m : messages(engine().log())) std::fprintf(stderr, "engine: %s\n", m.c_str());
  }
  program->stop();
}

}  // namespace
}  // namespace qv::testing::e2e
