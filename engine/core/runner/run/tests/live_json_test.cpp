/*
 * Checks the JSON text of order events, decisions and account events. Each test fills a record by
 * hand, turns it into a JSON value and looks at what json::dump writes, mostly as the whole text,
 * so that a missing, renamed or extra key fails the test. Fields without a value appear as null
 * instead of being left out.
 */
#include "quarvelline/engine/core/runner/run/live_json.h"

#include <limits>

#include <gtest/gtest.h>

#include "quarvelline/base/time_text.h"

namespace qv::engine::core::runner::run {
namespace {

// The parse results are dereferenced unchecked while the program starts, so these texts have to be
// valid.
const Uuid kA = *Uuid::parse("30000000-0000-4000-8000-000000000003");
const Uuid kO = *Uuid::parse("70000000-0000-4000-8000-000000000007");
const Uuid kT = *Uuid::parse("22222222-2222-4222-8222-222222222222");

// Cause, status, leverage and time_in_force are not set here and show what an untouched event
// yields, so a changed default fails the comparison too.
TEST(LiveJson, OrderEventObjectHasEveryKey) {
  broker::OrderEvent e;
  e.timestamp = *time_text::parse_rfc3339("2024-03-01T12:00:00Z");
  e.algorithm = kA;
  e.order_id = kO;
  e.ticker = kT;
  e.quantity = 2.0;
  e.order_type = sdk::quant::OrderType::market();
  // Values keep their members in name order; every key is there.
  EXPECT_EQ(json::dump(order_event_json(e)),
            R"({"algorithm":"30000000-0000-4000-8000-000000000003","cause":"submitted","collateral_asset":null,)"
            R"("collateral_delta":null,"deadline":null,"fee":null,"fee_asset":null,"fill_price":null,)"
            R"("fill_quantity":null,"filled_quantity":0.0,"leverage":1.0,"limit_price":null,"liquidity":null,)"
            R"("margin_level":null,"oco_group":null,"order":"70000000-0000-4000-8000-000000000007",)"
            R"("order_type":"market","parent":null,"quantity":2.0,"remaining_quantity":0.0,"sequence":0,"side":"buy",)"
            R"("status":"pending","ticker":"22222222-2222-4222-8222-222222222222","time_in_force":"gtc",)"
            R"("timestamp":"2024-03-01T12:00:00Z","trigger_price":null})");
}

TEST(LiveJson, DecisionObjectsOfEachAction) {
  journal::DecisionRecord cancel;
  // Half a second comes out as .500, with three digits, while the whole second of the order event
  // above has no fraction.
  cancel.timestamp = *time_text::parse_rfc3339("2024-03-01T12:00:00.5Z");
  cancel.algorithm = kA;
  cancel.action = journal::DecisionRecord::ActionKind::cancel_order;
  cancel.order_id = kO;
  EXPECT_EQ(json::dump(decision_json(cancel)),
            R"({"action":"cancel_order","algorithm":"30000000-0000-4000-8000-000000000003","deadline":null,)"
            R"("limit_price":null,"oco_group":null,"order":"70000000-0000-4000-8000-000000000007","order_type":null,)"
            R"("parent":null,"quantity":null,"sequence":0,"side":null,"ticker":null,"time_in_force":null,)"
            R"("timestamp":"2024-03-01T12:00:00.500Z","trigger_price":null})");
  // The copy keeps the algorithm, order and timestamp of the cancel. The full set of keys is
  // compared above, so here only some of the values that a submit adds are looked for.
  journal::DecisionRecord submit = cancel;
  submit.action = journal::DecisionRecord::ActionKind::submit_order;
  submit.ticker = kT;
  submit.side = sdk::quant::OrderSide::sell;
  submit.order_type = sdk::quant::OrderType::market();
  submit.quantity = 1.5;
  submit.trigger_price = 90.0;
  submit.limit_price = 89.5;
  submit.time_in_force = sdk::quant::TimeInForce::Kind::GoodTillDate;
  submit.deadline = *time_text::parse_rfc3339("2024-03-02T00:00:00Z");
  const std::string text = json::dump(decision_json(submit));
  EXPECT_NE(text.find(R"("action":"submit_order")"), std::string::npos) << text;
  for (const char* part : {R"("deadline":"2024-03-02T00:00:00Z")", R"("limit_price":89.5)", R"("trigger_price":90.0)",
                           R"("time_in_force":"gtd")", R"("side":"sell")", R"("quantity":1.5)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

TEST(LiveJson, AccountEventWithoutLiabilitiesShowsNoMarginLevel) {
  broker::AccountEvent e;
  // The timestamp is left unset, which the expected text shows as the epoch.
  e.algorithm = kA;
  e.kind = broker::AccountEventKind::margin_call_cleared;
  e.assets = 100.0;
  e.equity = 100.0;
  // JSON has no number for infinity, so the level of an account without liabilities has to come
  // out as null.
  e.margin_level = std::numeric_limits<double>::infinity();
  const std::string text = json::dump(account_event_json(e));
  EXPECT_EQ(text,
            R"({"algorithm":"30000000-0000-4000-8000-000000000003","amount":null,"asset":null,"assets":100.0,)"
            R"("equity":100.0,"kind":"margin_call_cleared","liabilities":0.0,"margin_level":null,"order":null,)"
            R"("sequence":0,"timestamp":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qv::engine::core::runner::run
