/*
 * Pins the exact JSON text that state changes and run events are turned into. Each test builds an
 * event, passes it through state_change_payload or run_event_payload, and compares or searches
 * what json::dump makes of the result. Because whole strings are compared, member order and number
 * formatting are part of what is checked, along with null for absent or non-finite values. The ids
 * below are shared by the events and the expected strings.
 */
#include "quarvelline/engine/core/runner/controller/run_event_payload.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qv::engine::core::runner::controller {
namespace {

const Uuid kRun = *Uuid::parse("00000000-0000-4000-8000-0000000000e1");
const Uuid kInstance = *Uuid::parse("00000000-0000-4000-8000-0000000000d1");
// Must stay below kRun: namespace-scope objects in one file are initialised in the order they are
// defined, and this one reads kRun.
const std::string kR = kRun.to_string();

// Equity and liabilities are fixed because the expected strings spell them out as 120.5 and 80.0.
// The margin level is taken as given, not worked out from those two, so a test can pass infinity
// beside non-zero liabilities.
broker::AccountEvent margin_call(double margin_level, std::optional<double> amount) {
  broker::AccountEvent e;
  e.algorithm = kInstance;
  e.kind = broker::AccountEventKind::margin_call;
  e.amount = amount;
  e.equity = 120.5;
  e.liabilities = 80.0;
  e.margin_level = margin_level;
  return e;
}

TEST(RunEventPayloadTest, EveryKindIsWrittenWithItsMembersSortedByName) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    json::Value payload;
    std::string want;
  };
  // The progress value shows that the float is printed at its own precision: 100/3 gives
  // 33.333332, where widening to double first would show more digits. Whole floating-point values
  // keep their ".0", while the pulse's step count is a plain integer.
  const Case cases[] = {
      {"state change", state_change_payload({kRun, records::RunnerStatus::running}),
       R"({"kind":"state_change","run_id":")" + kR + R"(","state":"running"})"},
      {"discarded paused run", state_change_payload({std::nullopt, records::RunnerStatus::ready}),
       R"({"kind":"state_change","run_id":null,"state":"ready"})"},
      {"update", run_event_payload({kRun, run::RunEvent::Update{"Saving run results..."}}),
       R"({"kind":"update","message":"Saving run results...","run_id":")" + kR + "\"}"},
      {"update clearing the message", run_event_payload({kRun, run::RunEvent::Update{}}),
       R"({"kind":"update","message":null,"run_id":")" + kR + "\"}"},
      {"progress in single precision", run_event_payload({kRun, run::RunEvent::Progress{100.0F / 3.0F}}),
       R"({"kind":"progress","run_id":")" + kR + R"(","value":33.333332})"},
      {"progress of nothing", run_event_payload({kRun, run::RunEvent::Progress{0.0F}}),
       R"({"kind":"progress","run_id":")" + kR + R"(","value":0.0})"},
      {"pulse", run_event_payload({kRun, run::RunEvent::Pulse{42}}),
       R"({"kind":"pulse","run_id":")" + kR + R"(","steps":42})"},
      {"margin call", run_event_payload({kRun, run::RunEvent::Margin{margin_call(1.25, 10.0)}}),
       R"({"algorithm":")" + kInstance.to_string() +
           R"(","amount":10.0,"equity":120.5,"event":"margin_call","kind":"margin","liabilities":80.0,"margin_level":1.25,"run_id":")" +
           kR + "\"}"},
      {"margin level of an account without liabilities, NaN amount",
       run_event_payload({kRun, run::RunEvent::Margin{margin_call(inf, nan)}}),
       R"({"algorithm":")" + kInstance.to_string() +
           R"(","amount":null,"equity":120.5,"event":"margin_call","kind":"margin","liabilities":80.0,"margin_level":null,"run_id":")" +
           kR + "\"}"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(c.payload), c.want);
  }
}

TEST(RunEventPayloadTest, NonFiniteFiguresAreNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(json::dump(run_event_payload({kRun, run::RunEvent::Progress{nan}})),
            R"({"kind":"progress","run_id":")" + kR + R"(","value":null})");
  // An amount that was never set must read as null, just as the NaN amount does in the table
  // above.
  broker::AccountEvent e = margin_call(1.5, std::nullopt);
  e.equity = -std::numeric_limits<double>::infinity();
  const std::string text = json::dump(run_event_payload({kRun, run::RunEvent::Margin{e}}));
  EXPECT_NE(text.find("\"equity\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"amount\":null"), std::string::npos) << text;
}

TEST(RunEventPayloadTest, AStepCarriesItsCandlesAndSnapshotsSortedAtEveryDepth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sorts before kInstance (c1 against d1), so its entry must come first under "algorithms"
  // although it is added last. The same id also keys the candle.
  const Uuid source = *Uuid::parse("00000000-0000-4000-8000-0000000000c1");
  run::LiveStep step;
  step.run_id = kRun;
  step.timestamp_ms = 1'704'067'200'000;
  sdk::quant::OHLC candle;
  candle.open = 1.0;
  candle.high = 2.0;
  candle.low = 0.5;
  candle.close = 1.5;
  candle.volume = nan;
  step.candles[source] = candle;
  run::AlgorithmSnapshot snapshot;
  // NaN and the empty optionals both end as null, while real zeros stay 0.0; the 100.0 is the
  // total.
  snapshot.account = run::AccountPoint{nan, 0.0, 100.0, std::nullopt, 0.0, std::nullopt};
  snapshot.indicators["sma_fast"] = nan;
  // Given as z then a and expected as a then z, so sorting must reach objects nested inside
  // arrays.
  snapshot.orders.push_back(json::Value(json::Object::from_members({{"z", json::Value(1)}, {"a", json::Value(2)}})));
  step.algorithms[kInstance] = snapshot;
  // A missing account is written as null, but empty collections keep their shape: [] for the lists
  // and {} for the indicators.
  step.algorithms[source] = run::AlgorithmSnapshot{};  // no account, nothing this step

  EXPECT_EQ(json::dump(run_event_payload({kRun, run::RunEvent::Step{step}})),
            R"({"algorithms":{")" + source.to_string() +
                R"(":{"account":null,"account_events":[],"decisions":[],"indicators":{},"orders":[]},")" +
                kInstance.to_string() +
                R"(":{"account":{"free":null,"frozen":0.0,"liabilities":0.0,"margin_level":null,"percent":null,)"
                R"("total":100.0},"account_events":[],"decisions":[],"indicators":{"sma_fast":null},)"
                R"("orders":[{"a":2,"z":1}]}},"candles":{")" +
                source.to_string() +
                R"(":{"close":1.5,"high":2.0,"low":0.5,"open":1.0,"volume":null}},"kind":"step","run_id":")" + kR +
                R"(","timestamp":1704067200000})");
}

}  // namespace
}  // namespace qv::engine::core::runner::controller
