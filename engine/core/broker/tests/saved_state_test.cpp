// The saved account records: state, positions, lots, reservations and the snapshot.
#include "quarvelline/engine/core/broker/saved_state.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qv::engine::core::broker {
namespace {

using namespace std::chrono_literals;

// Writes the saved account records as JSON and reads them back. A filled snapshot must return with
// equal values and be written again as the same text. Hand-written texts then show which members
// may be left out and which exact message a malformed one gets. Those messages carry columns, so
// any change to the length of the base texts moves the expected numbers.
const Uuid kA = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kQ = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");
const Uuid kT = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000003");
const Uuid kI = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000004");
const Uuid kO = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000005");
const Instant kAt = Instant(std::chrono::sys_days{std::chrono::year{2024} / 1 / 2});
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives "ok" on success, so accepted and refused texts can be checked by the same string
// comparison.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

// Many values are set away from their defaults, so that a member lost in writing or reading comes
// back different.
SimulatedBrokerSnapshot sample() {
  SimulatedBrokerSnapshot s;
  s.state.initiator = kI;
  s.state.timestamp = kAt;
  s.state.quote_asset = kQ;
  OHLC c;
  c.open_time = kAt;
  c.close_time = kAt + 1min;
  c.open = 100;
  c.high = 110;
  c.low = 90;
  s.state.conversions[kT] = c;
  s.state.balances[kA] = {2.0, 0.5};
  s.state.balances[kQ] = {-3.0, 0.0};
  s.state.liabilities[kA] = {1.0, 0.25};
  s.state.margin_account = true;
  s.state.last_accrual = kAt;
  s.state.liquidations = 2;
  s.state.bankruptcy = Bankruptcy{12.5, kAt};
  s.state.usable_prices[kT].take(c);
  Order o;
  o.id = kO;
  o.ticker = kT;
  o.quantity = 1.0;
  o.created_at = kAt;
  o.updated_at = kAt;
  s.orders[kO] = o;
  s.pending = {kO};
  // One key of each kind, a group and a single order, since the two are written under different
  // tags.
  s.reservations = {{ReservationKey::group(kT), {kQ, 200.0}}, {ReservationKey::order(kO), {kA, 1.0}}};
  s.actions = {Action::cancel_order(kI, kO)};
  // The largest u64 fits neither a signed 64-bit integer nor a double exactly, so a detour through
  // either would change it.
  s.rng = std::numeric_limits<std::uint64_t>::max();
  s.steps = 7;
  s.liquidating = {kO};
  Lot lot;
  lot.quantity = 1.5;
  lot.cost = 150.25;
  lot.opened_quantity = 2;
  lot.opened_cost = 200;
  lot.opened_at = kAt;
  lot.opened_step = 3;
  lot.order = kO;
  // proceeds stays unset, so an empty optional makes the trip beside the filled ones.
  lot.short_lot = true;
  s.positions.lots[kA].push_back(lot);
  s.positions.realized = -4.5;
  s.positions.trips_closed = 1;
  return s;
}

TEST(SavedStateTest, SnapshotRoundTripsEveryValue) {
  SimulatedBrokerSnapshot s = sample();
  {
    // Works on a copy because NaN never equals itself: with it in place, the equality checks
    // further down would fail.
    SimulatedBrokerSnapshot odd = s;
    odd.state.conversions[kT].high = std::numeric_limits<double>::quiet_NaN();
    odd.state.balances[kA].frozen_collateral = -kInf;
    const std::string odd_text = json::to_text(odd);
    auto odd_back = json::from_text<SimulatedBrokerSnapshot>(odd_text);
    ASSERT_TRUE(odd_back) << odd_back.error().message();
    EXPECT_TRUE(std::isnan(odd_back->state.conversions.at(kT).high));
    // JSON has no infinity, so the value and its sign are lost: -inf becomes null, and null reads
    // as NaN. Writing that gives null again, which keeps the text stable.
    EXPECT_TRUE(std::isnan(odd_back->state.balances.at(kA).frozen_collateral));  // written as null
    EXPECT_NE(odd_text.find(R"("high":null)"), std::string::npos) << odd_text;
    EXPECT_EQ(json::to_text(*odd_back), odd_text);
  }
  const std::string text = json::to_text(s, json::Layout::pretty);
  auto back = json::from_text<SimulatedBrokerSnapshot>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->state, s.state);
  EXPECT_EQ(back->positions, s.positions);
  EXPECT_EQ(back->positions.lots.at(kA).front().cost, 150.25);
  EXPECT_EQ(back->rng, s.rng);
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
  EXPECT_EQ(back->reservations, s.reservations);
  // Comparing the text also covers members not compared one by one above, such as the orders,
  // actions and steps.
  EXPECT_EQ(json::to_text(*back, json::Layout::pretty), text);
  // Reservations are a list of key and value pairs, because a JSON object cannot have an object as
  // its key.
  EXPECT_NE(json::to_text(s).find(R"("reservations":[[{"group":"aaaaaaaa-0000-4000-8000-000000000003"},)"
                                  R"({"asset":"aaaaaaaa-0000-4000-8000-000000000002","amount":200.0}])"),
            std::string::npos);
}

TEST(SavedStateTest, DefaultsAndRefusals) {
  // Leaves out the debts, margin members, accrual time, liquidation count and bankruptcy, which
  // must take their defaults. Whole numbers are accepted where doubles are expected.
  const std::string state6 =
      R"({"initiator":"aaaaaaaa-0000-4000-8000-000000000004","timestamp":"2024-01-02T00:00:00Z","conversions":{},)"
      R"("balances":{},"quote_asset":"aaaaaaaa-0000-4000-8000-000000000002",)"
      R"("net_worth":{"free_collateral":0,"frozen_collateral":0}})";
  auto state = json::from_text<SimulatedBrokerState>(state6);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->liabilities.empty());
  EXPECT_FALSE(state->margin_account || state->margin_call || state->last_accrual || state->bankruptcy);
  EXPECT_EQ(state->liquidations, 0u);
  EXPECT_TRUE(state->pairs().empty());

  // Also without positions, steps and liquidating. This text is 311 characters long, the base for
  // the columns expected below.
  const std::string bare = R"({"state":)" + state6 + R"(,"orders":{},"pending":[],"open":[],"reservations":[],)"
                                                     R"("actions":[],"rng":5})";
  auto snapshot = json::from_text<SimulatedBrokerSnapshot>(bare);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->steps, 0u);
  EXPECT_TRUE(snapshot->positions.lots.empty());
  EXPECT_TRUE(snapshot->liquidating.empty());
  const std::string written = json::to_text(*snapshot);
  // Positions absent from the input are still written out in full.
  EXPECT_NE(written.find(R"("positions":{"lots":{},"realized":0.0,"unpriced_reductions":0,"trips_closed":0})"),
            std::string::npos);

  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  std::string no_rng = bare;
  // The 8 characters are the member with its leading comma. The text shrinks to 303, and a missing
  // field is reported at the closing brace, hence column 303.
  no_rng.erase(no_rng.find(R"(,"rng":5)"), 8);
  std::string steps_float = bare;
  // Goes in just before the final brace. The 12 characters fill columns 311 to 322, and the error
  // points at the end of 3.0.
  steps_float.insert(steps_float.size() - 1, R"(,"steps":3.0)");
  std::string short_pair = bare;
  // The 17 characters are the whole empty member. The new pair has a key but no amount, and is
  // refused at its closing bracket.
  short_pair.replace(short_pair.find(R"("reservations":[])"), 17,
                     R"("reservations":[[{"order":"aaaaaaaa-0000-4000-8000-000000000005"}]])");
  std::string plain_key = bare;
  // A bare string names the kind of key but carries no id.
  plain_key.replace(plain_key.find(R"("reservations":[])"), 17, R"("reservations":[["order",{}]])");
  const Case cases[] = {
      {"no rng", no_rng, "missing field `rng` at line 1 column 303"},
      {"steps float", steps_float, "invalid type: floating point `3.0`, expected u64 at line 1 column 322"},
      {"short pair", short_pair, "invalid length 1, expected a tuple of size 2 at line 1 column 338"},
      {"plain key", plain_key, "invalid type: unit variant, expected newtype variant at line 1 column 296"},
      {"no net worth",
       R"({"initiator":"aaaaaaaa-0000-4000-8000-000000000004","timestamp":"2024-01-02T00:00:00Z","conversions":{},)"
       R"("balances":{},"quote_asset":"aaaaaaaa-0000-4000-8000-000000000002"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This text is a state on its own, not a snapshot, so it is read as another type and its
    // message stands here rather than in the table.
    if (c.name == "no net worth") {
      EXPECT_EQ(read_error<SimulatedBrokerState>(c.text), "missing field `net_worth` at line 1 column 171");
    } else {
      EXPECT_EQ(read_error<SimulatedBrokerSnapshot>(c.text), c.want);
    }
  }
  // Leaving margin_account out gives false, but an explicit null is refused. The error comes at
  // the null itself, before the missing members are noticed.
  EXPECT_EQ(read_error<SimulatedBrokerState>(R"({"initiator":"aaaaaaaa-0000-4000-8000-000000000004","margin_account":null})"),
            "invalid type: null, expected a boolean at line 1 column 73");

  // Lots: only `short` may be left off the positional form; missing optional members are none.
  auto lot = json::from_text<Lot>(R"({"quantity":1,"opened_quantity":1,"opened_at":"2024-01-02T00:00:00Z","opened_step":0})");
  ASSERT_TRUE(lot);
  EXPECT_FALSE(lot->cost || lot->opened_cost || lot->proceeds || lot->order || lot->short_lot);
  // Writing leaves nothing out: empty optionals appear as null, and short_lot is written as
  // "short".
  EXPECT_EQ(json::to_text(*lot), R"({"quantity":1.0,"cost":null,"opened_quantity":1.0,"opened_cost":null,)"
                                 R"("proceeds":null,"opened_at":"2024-01-02T00:00:00Z","opened_step":0,"order":null,)"
                                 R"("short":false})");
  EXPECT_EQ(read_error<Lot>(R"([1,null,1,null,null,"2024-01-02T00:00:00Z",0,null])"), "ok");
  // With 7 elements the order is missing too. The object form lets it be absent, but here its null
  // has to be written.
  EXPECT_EQ(read_error<Lot>(R"([1,null,1,null,null,"2024-01-02T00:00:00Z",0])"),
            "invalid length 7, expected struct Lot with 9 elements at line 1 column 45");
  // A snapshot may omit positions entirely, but once given, they need their trips_closed count.
  EXPECT_EQ(read_error<Positions>(R"({"lots":{"aaaaaaaa-0000-4000-8000-000000000001":[]},"realized":0,"unpriced_reductions":0})"),
            "missing field `trips_closed` at line 1 column 89");
}

}  // namespace
}  // namespace qv::engine::core::broker
