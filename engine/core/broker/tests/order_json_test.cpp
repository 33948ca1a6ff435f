// Orders, fills, totals and queued actions in their stored form; order events from orders.
#include "quarvelline/engine/core/broker/order_json.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/engine/core/broker/events.h"

namespace qv::engine::core::broker {
namespace {

using namespace std::chrono_literals;
using sdk::quant::Action;
using sdk::quant::Fill;
using sdk::quant::FillTotals;
using sdk::quant::Order;
using sdk::quant::OrderSide;
using sdk::quant::OrderStatus;
using sdk::quant::OrderType;
using sdk::quant::TimeInForce;

// Each id repeats one digit, so a value that lands in the wrong field stands out in the expected
// texts. The parse results are dereferenced unchecked, which needs these literals to stay valid.
const Uuid kOrder = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kTicker = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kBase = *Uuid::parse("33333333-3333-4333-8333-333333333333");
const Uuid kAlgo = *Uuid::parse("44444444-4444-4444-8444-444444444444");
// Noon UTC on 1 March 2024, written 2024-03-01T12:00:00Z. It has no fraction of a second, so the
// stored text has none either.
const Instant kAt = Instant(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}) + 12h;

// Gives "ok" for a text that reads and the error message otherwise, so one column of a case table
// can hold both outcomes. The caller must name T, as it cannot be deduced from the text.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

// Sets only the ids, quantity and times. Side, kind, status, time in force and leverage stay at
// the defaults of Order, which the exact text in the new-market-order test pins down.
Order market_order() {
  Order o;
  o.id = kOrder;
  o.ticker = kTicker;
  o.quantity = 2.0;
  o.created_at = kAt;
  o.updated_at = kAt;
  return o;
}

// Every kind is written, read back and also turned into an order event, because the event flattens
// the nested forms into plain text and optional prices.
TEST(OrderKindsTest, EveryKindStatusAndTimeInForceRoundTripsInEachSpelling) {
  struct TypeCase {
    OrderType type;
    std::string json;
    std::optional<double> limit;
    std::optional<double> trigger;
  };
  // A kind without data is a bare string, and one with prices is an object under its name. In the
  // event the prices fall into two columns: a stop limit of 105 and 106 fills both, trigger 105
  // and limit 106, while a market order fills neither.
  const TypeCase types[] = {
      {OrderType::market(), R"("market")", std::nullopt, std::nullopt},
      {OrderType::limit(100.5), R"({"limit":{"price":100.5}})", 100.5, std::nullopt},
      {OrderType::stop_market(90), R"({"stop_market":{"stop_price":90.0}})", std::nullopt, 90.0},
      {OrderType::stop_limit(105, 106), R"({"stop_limit":{"stop_price":105.0,"limit_price":106.0}})", 106.0, 105.0},
      {OrderType::take_profit(120), R"({"take_profit":{"trigger_price":120.0}})", std::nullopt, 120.0},
      {OrderType::stop_loss(80), R"({"stop_loss":{"trigger_price":80.0}})", std::nullopt, 80.0},
  };
  for (const auto& c : types) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::to_text(c.type), c.json);
    EXPECT_EQ(json::from_text<OrderType>(c.json), c.type);
    Order o = market_order();
    o.order_type = c.type;
    const OrderEvent e = OrderEvent::from_order(kAt, kAlgo, o, Cause::submitted);
    EXPECT_EQ(e.order_type_text(), c.type.as_str());
    EXPECT_EQ(e.limit_price, c.limit);
    EXPECT_EQ(e.trigger_price, c.trigger);
  }

  const std::pair<OrderStatus, std::string_view> statuses[] = {
      {OrderStatus::pending, "Pending"},   {OrderStatus::open, "Open"},         {OrderStatus::triggered, "Triggered"},
      {OrderStatus::partially_filled, "PartiallyFilled"}, {OrderStatus::filled, "Filled"},
      {OrderStatus::canceled, "Canceled"}, {OrderStatus::rejected, "Rejected"}, {OrderStatus::expired, "Expired"}};
  // A status has two names, the stored text and the variant name, for example "pending" and
  // "Pending". Reading also accepts the object form with a null value.
  for (const auto& [status, variant] : statuses) {
    const std::string text = json::to_text(status);
    SCOPED_TRACE(text);
    EXPECT_EQ(text, fmt::format("\"{}\"", sdk::quant::as_str(status)));
    EXPECT_EQ(json::from_text<OrderStatus>(text), status);
    // The text already has its quotes and doubled braces print as single ones, so "open" becomes
    // {"open":null}.
    EXPECT_EQ(json::from_text<OrderStatus>(fmt::format("{{{}:null}}", text)), status);
    EXPECT_EQ(status_variant_name(status), variant);
  }
  for (OrderSide side : {OrderSide::buy, OrderSide::sell}) {
    const std::string text = json::to_text(side);
    EXPECT_EQ(json::from_text<OrderSide>(text), side);
    EXPECT_EQ(json::from_text<OrderSide>(fmt::format("{{{}:null}}", text)), side);
  }

  struct TifCase {
    TimeInForce tif;
    std::string json;
    std::string_view flat;
    std::string_view variant;
  };
  // The stored form uses the variant names, while the event uses short codes such as gtc. A
  // deadline's fraction is written with as many digits as it needs in groups: none for a whole
  // second, .500 for half a second, and nine digits for one nanosecond.
  const TifCase tifs[] = {
      {TimeInForce::good_till_canceled(), R"("GoodTillCanceled")", "gtc", "GoodTillCanceled"},
      {TimeInForce::immediate_or_cancel(), R"("ImmediateOrCancel")", "ioc", "ImmediateOrCancel"},
      {TimeInForce::fill_or_kill(), R"("FillOrKill")", "fok", "FillOrKill"},
      {TimeInForce::good_till_date(kAt), R"({"GoodTillDate":"2024-03-01T12:00:00Z"})", "gtd", "GoodTillDate"},
      {TimeInForce::good_till_date(kAt + 500ms), R"({"GoodTillDate":"2024-03-01T12:00:00.500Z"})", "gtd", "GoodTillDate"},
      {TimeInForce::good_till_date(kAt + 1ns), R"({"GoodTillDate":"2024-03-01T12:00:00.000000001Z"})", "gtd", "GoodTillDate"},
  };
  for (const auto& c : tifs) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::to_text(c.tif), c.json);
    EXPECT_EQ(json::from_text<TimeInForce>(c.json), c.tif);
    Order o = market_order();
    o.time_in_force = c.tif;
    const OrderEvent e = OrderEvent::from_order(kAt, kAlgo, o, Cause::submitted);
    EXPECT_EQ(e.time_in_force_text(), c.flat);
    // Only a dated order has a deadline. For the other kinds both sides are empty, so this also
    // checks that the event invents none.
    EXPECT_EQ(e.deadline, c.tif.until());
    EXPECT_EQ(time_in_force_variant_name(c.tif.kind()), c.variant);
  }
  // An offset is converted on reading: 14:00 at +02:00 is 12:00 UTC, the same instant as kAt.
  EXPECT_EQ(json::from_text<TimeInForce>(R"({"GoodTillDate":"2024-03-01T14:00:00+02:00"})"),
            TimeInForce::good_till_date(kAt));
  EXPECT_EQ(json::from_text<TimeInForce>(R"({"FillOrKill":null})"), TimeInForce::fill_or_kill());
}

// The messages are compared in full, column included, so a change in how far the reader gets
// before it gives up shows up as well as a change in wording.
TEST(OrderKindsTest, RefusesMalformedKinds) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The column tells where reading stopped. In {"limit":{}} it is 11, the inner closing brace,
  // where the missing price is noticed; with a repeated price it is 27, the end of the second key.
  // Unknown keys inside a kind are skipped, but a second kind beside the first is refused.
  const Case types[] = {
      {R"("limit")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {R"("Market")", "unknown variant `Market`, expected one of `market`, `limit`, `stop_market`, `stop_limit`, "
                      "`take_profit`, `stop_loss` at line 1 column 8"},
      {R"({"limit":{}})", "missing field `price` at line 1 column 11"},
      {R"({"limit":{"price":1,"price":2}})", "duplicate field `price` at line 1 column 27"},
      {R"({"limit":[101]})", "ok"},
      {R"({"limit":[1,2]})", "trailing characters at line 1 column 13"},
      {R"({"limit":{"price":1,"note":"x"}})", "ok"},
      {R"({"limit":{"price":1},"market":null})", "expected value at line 1 column 21"},
      {R"({"limit":{"price":null}})", "ok"},  // the stored form of a price that is not finite: NaN
      {R"({"limit":{"price":"NaN"}})", "invalid type: string \"NaN\", expected f64 at line 1 column 23"},
      {R"({})", "expected value at line 1 column 2"},
      {R"(3)", "expected value at line 1 column 1"},
  };
  for (const auto& c : types) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error<OrderType>(c.text), c.want);
  }
  // The case table only shows that the array form is accepted. This checks that its single element
  // becomes the price.
  EXPECT_EQ(json::from_text<OrderType>(R"({"limit":[101]})"), OrderType::limit(101));
  // GoodTillDate as a bare string lacks its date and is refused. Names match exactly, so the
  // lower-case spelling with underscores is unknown here although order kinds use that style.
  EXPECT_EQ(read_error<TimeInForce>(R"("GoodTillDate")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 14");
  EXPECT_EQ(read_error<TimeInForce>(R"("good_till_canceled")"),
            "unknown variant `good_till_canceled`, expected one of `GoodTillCanceled`, `ImmediateOrCancel`, "
            "`FillOrKill`, `GoodTillDate` at line 1 column 20");
  // With only two choices the message joins them with "or" instead of listing them after "one of".
  EXPECT_EQ(read_error<OrderSide>(R"("Buy")"), "unknown variant `Buy`, expected `buy` or `sell` at line 1 column 5");
}

TEST(OrderRecordTest, NewMarketOrderWritesEveryKeyInOrderAndReadsBack) {
  const Order o = market_order();
  const std::string text = json::to_text(o);
  // The text is compared whole because key order is part of the stored form. Empty lists and
  // absent ids are written out, but totals, which are unset here, leave no key at all.
  EXPECT_EQ(text, R"({"id":"11111111-1111-4111-8111-111111111111","parent_id":null,"dependent_orders":[],)"
                  R"("oco_group":null,"ticker":"22222222-2222-4222-8222-222222222222","side":"buy",)"
                  R"("order_type":"market","quantity":2.0,"status":"pending","time_in_force":"GoodTillCanceled",)"
                  R"("created_at":"2024-03-01T12:00:00Z","updated_at":"2024-03-01T12:00:00Z","fills":[],)"
                  R"("leverage":1.0})");
  EXPECT_EQ(json::from_text<Order>(text), o);
  const OrderEvent e = OrderEvent::from_order(kAt, kAlgo, o, Cause::submitted);
  // An event built from an order alone gets sequence number 0 and an infinite margin level. With
  // no fills the remaining quantity is 2 - 0 = 2.
  EXPECT_EQ(e.seq, 0u);
  EXPECT_EQ(e.margin_level, std::numeric_limits<double>::infinity());
  EXPECT_EQ(e.filled_quantity, 0.0);
  EXPECT_EQ(e.remaining_quantity, 2.0);
  EXPECT_FALSE(e.fill_price || e.fee || e.liquidity || e.collateral_asset || e.deadline);
}

TEST(OrderRecordTest, TotalsStandForTheFillsAndNonFiniteValuesRoundTrip) {
  Order o = market_order();
  // Three values that are not finite go in, NaN, infinity and negative infinity, and all come back
  // as NaN, since null keeps neither kind nor sign. NaN never equals itself, so the order is
  // checked field by field.
  o.quantity = std::numeric_limits<double>::quiet_NaN();
  o.leverage = std::numeric_limits<double>::infinity();
  o.order_type = OrderType::stop_limit(-std::numeric_limits<double>::infinity(), 1);
  // The fill and the totals disagree on purpose: 1 unit at 100 against 3 units for 330. The later
  // 3.0 and 330.0 can only come from the totals, which take precedence over the list of fills.
  o.fills.push_back(Fill{100.0, 1.0, 0.001, kBase, kAt});
  o.totals = FillTotals{3.0, 330.0, 0.5};
  o.status = OrderStatus::partially_filled;
  const std::string text = json::to_text(o, json::Layout::pretty);
  auto back = json::from_text<Order>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_NE(text.find("\"quantity\": null"), std::string::npos) << text;
  EXPECT_TRUE(std::isnan(back->quantity));  // a value that is not finite is null, read back as NaN
  EXPECT_TRUE(std::isnan(back->leverage));
  // The stop price was lost to null, but the kind and its other price must survive. The pointer is
  // null for a different kind, hence the assertion before it is used.
  const auto* kind = std::get_if<OrderType::StopLimit>(&back->order_type.value);
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(std::isnan(kind->stop_price));
  EXPECT_EQ(kind->limit_price, 1.0);
  EXPECT_EQ(back->totals, o.totals);
  EXPECT_EQ(back->filled_quantity(), 3.0);
  EXPECT_EQ(back->notional(), 330.0);
  EXPECT_EQ(back->total_fees(), 0.5);
  // Texts can be compared where values cannot: NaN is written as null again, so a second writing
  // must match the first exactly.
  EXPECT_EQ(json::to_text(*back, json::Layout::pretty), text);
  // Totals, when present, stand between fills and leverage. The array form goes by position, so
  // this place matters there too.
  EXPECT_LT(text.find("\"fills\""), text.find("\"totals\""));
  EXPECT_LT(text.find("\"totals\""), text.find("\"leverage\""));
}

TEST(OrderRecordTest, ReadsObjectAndArrayFormsWithTheExactMessages) {
  // The record is built from pieces so that a case can leave out the id list or the ticker. All of
  // it stays on one line, which makes the error column a plain count of characters.
  const std::string id = R"("id":"11111111-1111-4111-8111-111111111111")";
  const std::string tk = R"("ticker":"22222222-2222-4222-8222-222222222222")";
  const std::string rest = R"("side":"sell","order_type":{"limit":{"price":100}},"quantity":3,"status":"open",)"
                           R"("time_in_force":"FillOrKill","created_at":"2024-03-01T14:00:00+02:00",)"
                           R"("updated_at":"2024-03-01T12:00:00Z")";
  // There are no outer braces, so a case can append more keys before closing. The parent, the
  // group, totals and leverage are left out, which makes them optional, while dependent_orders has
  // to be there even when empty.
  const std::string full = id + ",\"dependent_orders\":[]," + tk + "," + rest + ",\"fills\":[]";
  // The closing bracket is left off so that cases can add elements. The 13 values end with the
  // fills, leaving out totals and leverage, the two that may be missing at the end.
  const std::string positional13 =
      R"(["11111111-1111-4111-8111-111111111111",null,[],null,"22222222-2222-4222-8222-222222222222","buy",)"
      R"("market",1,"pending","GoodTillCanceled","2024-03-01T12:00:00Z","2024-03-01T12:00:00Z",[])";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // When ticker and fills are both missing, the ticker is named, as it comes first in the record.
  // Keys match by exact case, so "Quantity" is an unknown key and its text value is skipped. In
  // the array form 12 elements are too few, 13 are enough, and a 16th counts as trailing
  // characters.
  const Case cases[] = {
      {"minimal", "{" + full + "}", "ok"},
      {"upper-case id", "{" + full + R"(,"parent_id":"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"})", "ok"},
      {"totals null", "{" + full + R"(,"totals":null})", "ok"},
      {"leverage null", "{" + full + R"(,"leverage":null})", "ok"},  // written for a NaN leverage, read as NaN
      {"leverage a text", "{" + full + R"(,"leverage":"inf"})", "invalid type: string \"inf\", expected f64 at line 1 column 328"},
      {"no dependents", "{" + id + "," + tk + "," + rest + ",\"fills\":[]}",
       "missing field `dependent_orders` at line 1 column 290"},
      {"no ticker, no fills", "{" + id + ",\"dependent_orders\":[]," + rest + "}",
       "missing field `ticker` at line 1 column 253"},
      {"case-folded key skipped", "{" + full + R"(,"Quantity":"x"})", "ok"},
      {"second quantity", "{" + full + R"(,"quantity":4})", "duplicate field `quantity` at line 1 column 322"},
      {"fill without asset",
       "{" + id + ",\"dependent_orders\":[]," + tk + "," + rest +
           R"(,"fills":[{"price":1,"quantity":3,"fee":0,"timestamp":"2024-03-01T12:00:00Z"}]})",
       "missing field `fee_asset` at line 1 column 377"},
      {"not a record", "\"order\"", "invalid type: string \"order\", expected struct Order at line 1 column 7"},
      {"positional 13", positional13 + "]", "ok"},
      {"positional 12", R"(["11111111-1111-4111-8111-111111111111",null,[],null,"22222222-2222-4222-8222-222222222222",)"
                        R"("buy","market",1,"pending","GoodTillCanceled","2024-03-01T12:00:00Z","2024-03-01T12:00:00Z"])",
       "invalid length 12, expected struct Order with 15 elements at line 1 column 184"},
      {"positional 16", positional13 + ",null,1,2]", "trailing characters at line 1 column 195"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error<Order>(c.text), c.want);
  }
  auto read = json::from_text<Order>("{" + full + R"(,"parent_id":"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA","totals":null})");
  ASSERT_TRUE(read);
  // The creation time was given as 14:00 at +02:00, so it must equal noon UTC, and it is written
  // back in that form below.
  EXPECT_EQ(read->created_at, kAt);
  // A missing leverage becomes 1.0, unlike an explicit null, which reads as NaN.
  EXPECT_EQ(read->leverage, 1.0);
  EXPECT_FALSE(read->totals);
  const std::string back = json::to_text(*read);
  // Ids are read in either letter case but written in lower case, so a record can change its text
  // on the first rewrite without changing its meaning.
  EXPECT_NE(back.find(R"("parent_id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa")"), std::string::npos);
  EXPECT_NE(back.find(R"("created_at":"2024-03-01T12:00:00Z")"), std::string::npos);
  // A null for totals reads as unset, and unset totals are not written, so the key disappears.
  EXPECT_EQ(back.find("totals"), std::string::npos);
  auto positional = json::from_text<Order>(positional13 + "]");
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->totals);
  EXPECT_EQ(positional->leverage, 1.0);

  // Position decides the field: price, quantity, fee, fee asset, time. The second element, 3, is
  // therefore the quantity.
  EXPECT_EQ(json::from_text<Fill>(R"([1, 3, 0, "33333333-3333-4333-8333-333333333333", "2024-03-01T12:00:00Z"])")
                ->quantity,
            3.0);
  EXPECT_EQ(read_error<Fill>(R"([1, 3, 0])"), "invalid length 3, expected struct Fill with 5 elements at line 1 column 9");
  // Totals have no optional part: leaving out the fees is an error, not a fee of zero.
  EXPECT_EQ(read_error<FillTotals>(R"({"quantity":1,"notional":2})"),
            "missing field `fees` at line 1 column 27");
  EXPECT_EQ(json::from_text<FillTotals>("[1,2,3]"), (FillTotals{1, 2, 3}));
}

TEST(ActionRecordTest, QueueRoundTripsAndTagStandsAnywhere) {
  Order submitted = market_order();
  // One action of each kind, so the round trip covers the one that carries a whole order and the
  // two that carry only an order id.
  const std::vector<Action> queue = {Action::submit_order(kAlgo, submitted), Action::cancel_order(kAlgo, kOrder),
                                     Action::close_order(kAlgo, kOrder)};
  const std::string text = json::to_text(queue, json::Layout::pretty);
  EXPECT_EQ(json::from_text<std::vector<Action>>(text), queue);
  // The fields stand beside the type tag in one flat object, and the tag is written first.
  EXPECT_EQ(json::to_text(queue[1]),
            R"({"type":"cancel_order","initiator":"44444444-4444-4444-8444-444444444444",)"
            R"("order_id":"11111111-1111-4111-8111-111111111111"})");
  EXPECT_EQ(json::to_text(std::vector<Action>{}), "[]");
  EXPECT_EQ(json::from_text<std::vector<Action>>("[]"), std::vector<Action>{});

  std::string order_text = json::to_text(submitted);
  // Cutting from the leverage key to the end also removes the closing brace, which is put back
  // next. This works only while leverage is the last key; if the key were absent, erase would
  // throw.
  order_text.erase(order_text.find(",\"leverage\""));
  order_text += "}";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The tag may come last, so fields seen before it must be kept until the kind is known. Fields
  // that the kind does not use are skipped whatever their shape, as with the order inside a
  // cancel. With nothing but a tag, the initiator is reported missing before the order.
  const Case cases[] = {
      {"tag last", R"({"initiator":"44444444-4444-4444-8444-444444444444","order_id":"11111111-1111-4111-8111-111111111111","type":"close_order"})", "ok"},
      {"cancel with an order", R"({"type":"cancel_order","order":{"x":1},"initiator":"44444444-4444-4444-8444-444444444444","order_id":"11111111-1111-4111-8111-111111111111"})", "ok"},
      {"submit without leverage", R"({"type":"submit_order","initiator":"44444444-4444-4444-8444-444444444444","order":)" + order_text + "}", "ok"},
      {"submit without order", R"({"type":"submit_order","initiator":"44444444-4444-4444-8444-444444444444"})", "missing field `order` at line 1 column 74"},
      {"submit without both", R"({"type":"submit_order"})", "missing field `initiator` at line 1 column 23"},
      {"capitalised tag", R"({"type":"Cancel_order"})", "unknown variant `Cancel_order`, expected one of `submit_order`, `cancel_order`, `close_order` at line 1 column 22"},
      {"shortened tag", R"({"type":"cancel"})", "unknown variant `cancel`, expected one of `submit_order`, `cancel_order`, `close_order` at line 1 column 16"},
      {"no tag", R"({"initiator":"44444444-4444-4444-8444-444444444444"})", "missing field `type` at line 1 column 52"},
      {"not an object", "true", "invalid type: boolean `true`, expected internally tagged enum Action at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error<Action>(c.text), c.want);
  }
  auto read = json::from_text<Action>(R"({"type":"submit_order","initiator":"44444444-4444-4444-8444-444444444444","order":)" + order_text + "}");
  ASSERT_TRUE(read);
  // An order nested in an action follows the same rule as one on its own: leverage left out reads
  // as 1.0. std::get throws if the action was read as another kind.
  EXPECT_EQ(std::get<Action::SubmitOrder>(read->value).order.leverage, 1.0);
  EXPECT_EQ(std::get<Action::SubmitOrder>(read->value).order.id, kOrder);
}

TEST(CauseTest, TextsRoundTrip) {
  // The loop takes the causes to be numbered from 0 without gaps up to kCauseCount, so a cause
  // added within that range is checked without changing the test.
  for (std::size_t i = 0; i < kCauseCount; ++i) {
    const auto cause = static_cast<Cause>(i);
    EXPECT_EQ(parse_cause(as_str(cause)), cause);
  }
  // The round trip alone would still pass if a text changed in both directions, so a few spellings
  // are fixed here. Reading is exact about case, and "Submitted" gives no cause.
  EXPECT_EQ(as_str(Cause::submitted), "submitted");
  EXPECT_EQ(as_str(Cause::liquidation_unwind), "liquidation_unwind");
  EXPECT_EQ(parse_account_event_kind("margin_call_cleared"), AccountEventKind::margin_call_cleared);
  EXPECT_FALSE(parse_cause("Submitted"));
}

}  // namespace
}  // namespace qv::engine::core::broker
