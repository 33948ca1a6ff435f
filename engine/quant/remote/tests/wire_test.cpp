/*
 * Pins down how step messages are read and written on the remote protocol: exact error texts,
 * conversion of wire actions, the JSON shape of outgoing records, and defaults. Two tests compare
 * a direct path with one that goes through json::Value: read_step_reply against careful_read, and
 * write_step_params against step_request with session_params. The value-based path is the
 * reference in both, so a change to a record's members or rules has to reach both paths. The cases
 * sit in tables whose text is under SCOPED_TRACE, so a failure names its input, and the ids, clock
 * and seed are fixed so that runs repeat.
 */
#include "quarvelline/engine/quant/remote/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/quant/remote/message_writer.h"
#include "quarvelline/engine/quant/remote/protocol.h"

namespace qv::engine::quant::remote {
namespace {

using namespace std::chrono_literals;

// Parsing gives a result that is dereferenced at once, so both literals have to stay well-formed
// UUIDs or the constants have no value to take.
const Uuid kTicker = *Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
const Uuid kAsset = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// Each call builds a new source with the clock held at one instant and the same seed, so a
// conversion does not depend on the wall clock or on the cases run before it.
algorithm::OrderSource orders() {
  return algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{1'700'000'000'000ms}),
                                std::make_shared<SeededRandom>(3));
}

// Folds both outcomes into one string, "read" for success or the reader's error text, so one table
// column covers both. Callers pass well-formed JSON, which means a text returned here comes from
// StepResult::read and not from the parser.
std::string step_reply_error(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  auto read = StepResult::read(*value);
  return read ? std::string("read") : read.error();
}

TEST(RemoteWireTest, StepResultsAreReadWithTheReadersTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string t = kTicker.to_string();
  // A complete order with its tags by name. The quantity is the integer 3, so a whole number has
  // to be accepted where the reader expects an f64.
  const std::string order = R"({"ticker":")" + t + R"(","side":"buy","order_type":{"type":"market"},"quantity":3,)" +
                            R"("time_in_force":{"type":"good_till_canceled"}})";
  // The cases fix several rules at once. A missing "actions" reads as none, but an explicit null
  // is an error. An action may be an object with its tag in any position or an array with the tag
  // first, and a tag may be a name or a variant index: order type 1 takes a price, while 6 is
  // refused because the indexes run from 0 to 5. An id is read without hyphens and in upper case.
  const Case cases[] = {
      {"{}", "read"},
      {R"({"actions":null})", "invalid type: null, expected a sequence"},
      {R"({"actions":[{}]})", "missing field `type`"},
      {R"({"actions":[{"order":)" + order + R"(,"type":"submit_order","comment":1}]})", "read"},
      {R"({"actions":[["cancel_order",")" + t + R"("]]})", "read"},
      {R"({"actions":[{"type":"cancel_order","order_id":")" + std::string("0F0E0D0C0B0A49088706050403020100") + R"("}]})",
       "read"},
      {R"({"actions":[{"type":"cancel_order","order_id":"nope"}]})", "UUID parsing failed: "},
      {R"({"actions":[{"type":"hold"}]})",
       "unknown variant `hold`, expected one of `submit_order`, `cancel_order`, `close_order`"},
      {R"({"actions":[5]})", "invalid type: integer `5`, expected internally tagged enum WireAction"},
      {R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
           R"(","side":"buy","order_type":{"type":1,"price":10},"quantity":1}}]})",
       "missing field `time_in_force`"},
      {R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
           R"(","side":"buy","order_type":{"type":6},"quantity":1,"time_in_force":{"type":0}}}]})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
           R"(","side":"buy","order_type":{"type":"stop_loss"},"quantity":1,"time_in_force":{"type":0}}}]})",
       "missing field `trigger_price`"},
      {R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
           R"(","side":"buy","order_type":{"type":"market"},"quantity":"3","time_in_force":{"type":0}}}]})",
       "invalid type: string \"3\", expected f64"},
      {R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
           R"(","side":"buy","order_type":{"type":"market"},"quantity":3,"time_in_force":"good_till_canceled"}}]})",
       "invalid type: string \"good_till_canceled\", expected internally tagged enum WireTimeInForce"},
      {R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
           R"(","side":"buy","order_type":{"type":"market"},"quantity":3,"time_in_force":{"type":"good_till_cancel"}}}]})",
       "unknown variant `good_till_cancel`, expected one of `good_till_canceled`, `immediate_or_cancel`, "
       "`fill_or_kill`, `good_till_date`"},
      {R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
           R"(","side":"hold","order_type":["market"],"quantity":3,"time_in_force":{"type":0}}}]})",
       "unknown variant `hold`, expected `buy` or `sell`"},
      {R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
           R"(","side":"buy","order_type":["market",1],"quantity":3,"time_in_force":{"type":0}}}]})",
       "invalid length 1, expected 0 elements in sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = step_reply_error(c.text);
    // A wanted text ending in ": " is matched as a prefix, because what follows it is the UUID
    // parser's own detail. The other texts must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A step reply read the careful way: the message as a value, its id and result checked, the
// result's "log" taken out and the rest read by StepResult::read.
struct CarefulRead {
  std::vector<WireAction> actions;
  // Stays empty when the result has no "log" member, which keeps a missing log distinct from one
  // of whatever value was sent; {"log":7} gives 7.
  std::optional<json::Value> log;
};
// Returns nothing for a refusal at any stage, without saying which. An empty id argument means
// that any id is accepted, including a missing one.
std::optional<CarefulRead> careful_read(std::string_view text, std::optional<std::uint64_t> id) {
  auto message = decode_message(text, RemoteEncoding::Json);
  if (!message) return std::nullopt;
  // The kind is tested before the number is taken, so the string "1" and the floating point 1.0 do
  // not pass for the id 1.
  if (id && !(message->id && message->id->kind() == json::Value::Kind::unsigned_integer &&
              message->id->as_unsigned() == *id)) {
    return std::nullopt;
  }
  // A reply with "error":null is expected to be read, so this relies on decode_message leaving the
  // error unset for a null.
  if (message->error || !message->result) return std::nullopt;
  json::Value result = std::move(*message->result);
  CarefulRead out;
  if (result.is_object()) {
    if (const json::Value* log = result.find("log")) {
      // The log is copied before the erase, since the pointer refers to the member that is about
      // to be removed.
      out.log = *log;
      result.as_object().erase("log");
    }
  }
  // The result is read after the log has left it, so the log's shape has no say in whether the
  // actions are read.
  auto read = StepResult::read(result);
  if (!read) return std::nullopt;
  out.actions = std::move(read->actions);
  return out;
}

TEST(RemoteWireTest, AStepReplyReadInOnePassIsWhatTheCarefulReadingGives) {
  const std::string t = kTicker.to_string();
  const std::string order = R"({"ticker":")" + t + R"(","side":"buy","order_type":{"type":"limit","price":61000.5},)" +
                            R"("quantity":0.01,"time_in_force":{"type":"good_till_date","until":"2024-03-01T12:00:00Z"}})";
  const std::string cancel = R"({"type":"cancel_order","order_id":")" + t + R"("})";
  // Wraps a result in an envelope with id 1, the same number that Case::id defaults to, so cases
  // built with it need not give an id.
  const auto reply = [](std::string result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; };
  // Gives arrays inside each other, so nested(2) is "[[]]". It is used to reach the depth limit
  // from both sides.
  const auto nested = [](std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
  // The order above with members replaced (an empty value leaves the member out) or added.
  const auto submit = [&](std::vector<std::pair<std::string, std::string>> changed) {
    std::vector<std::pair<std::string, std::string>> members = {
        {"ticker", '"' + t + '"'}, {"side", R"("buy")"}, {"order_type", R"({"type":"limit","price":61000.5})"},
        {"quantity", "0.01"}, {"time_in_force", R"({"type":"good_till_date","until":"2024-03-01T12:00:00Z"})"}};
    // Each change replaces the member of that name or is appended after the five defaults. For
    // example, {"quantity",""} blanks the quantity, which the loop below then leaves out, while
    // {"leverage","2"} matches nothing and becomes a sixth member.
    for (auto& [name, value] : changed) {
      auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
      if (at == members.end()) {
        members.emplace_back(name, value);
      } else {
        at->second = value;
      }
    }
    std::string out = "{";
    for (const auto& [name, value] : members) {
      if (value.empty()) continue;
      // The text is just "{" with size 1 until a member has been written, so no comma leads even
      // when the first member is left out.
      if (out.size() > 1) out += ',';
      // Values go in as raw JSON, so a string value has to bring its own quotes, as "ticker" and
      // "side" do above.
      out += '"' + name + "\":" + value;
    }
    return out + "}";
  };
  const auto actions = [](std::string new_order) {
    return R"({"actions":[{"type":"submit_order","order":)" + new_order + "}]}";
  };
  struct Case {
    std::string text;
    bool one_pass;  // whether the one-pass reading takes it (the careful one decides otherwise)
    // An empty id asks both readers to accept any id, as in the case whose id is the string "7".
    std::optional<std::uint64_t> id = 1;
  };
  // A false here says that the one-pass reader must decline, not that the message is bad: the
  // careful reading may still accept it, as with names given twice. The depth cases mark the
  // limit. The message and result objects add two levels, so nested(125) makes 127 levels and is
  // taken, while nested(126) makes 128 and is declined.
  const Case cases[] = {
      {reply(R"({"protocol":1,"name":"x","actions":[{"type":"submit_order","order":)" + order + "}," + cancel + "]}"), true},
      {reply(R"({"actions":[{"order":)" + order + R"(,"type":"submit_order","note":[1,{"a":null}]}]})"), true},
      {reply(R"({"log":[{"level":"info","message":"hi"}],"actions":[)" + cancel + "]}"), true},
      {reply(R"({"log":7})"), true},
      {reply("{}"), true},
      {R"({"id":1,"method":"step","params":{"a":[1.5,-2]},"result":{"actions":[]},"error":null})", true},
      {R"({"id":"7","result":{"actions":[)" + cancel + "]}}", true, std::nullopt},  // HTTP: any id
      {reply(R"({"x":)" + nested(125) + "}"), true},
      // Tags first, as programs write them: each object read as its variant's record as it comes,
      // unknown members skipped; any other form the general way.
      {reply(R"({"actions":[{"type":"submit_order","note":1,"order":)" + submit({{"extra", "[1,{}]"}}) + "}]}"), true},
      {reply(R"({"actions":[{"type":"close_order","order_id":")" + t + R"("}]})"), true},
      {reply(actions(submit({{"order_type", R"({"type":"stop_limit","stop_price":5,"limit_price":4.5})"},
                             {"leverage", "2"}}))), true},
      {reply(actions(submit({{"order_type", R"({"type":"market","x":[]})"}, {"leverage", "null"}}))), true},
      {reply(actions(submit({{"order_type", R"({"type":1,"price":5})"}}))), true},
      {reply(actions(submit({{"order_type", R"({ "price":5, "type":"limit"})"}}))), true},
      {reply(actions(submit({{"time_in_force", R"({"type":"immediate_or_cancel"})"}, {"side", R"({"sell":null})"}}))), true},
      // Taken only among held members (an empty object as a side's data): the union is read
      // again with its members held, as the careful reading reads it.
      {reply(actions(submit({{"side", R"({"sell":{}})"}}))), true},
      {reply(actions(submit({{"order_type", R"({"type":"take_profit","trigger_price":7,"trigger_price":8})"}}))), false},
      {reply(actions(submit({{"quantity", ""}}))), false},
      {reply(actions(submit({{"order_type", R"({"type":"limit"})"}}))), false},
      // Names given twice: the value keeps the later one, which the one pass leaves to it.
      {reply(R"({"actions":[],"actions":[)" + cancel + "]}"), false},
      {reply(R"({"actions":[{"type":"cancel_order","type":"close_order","order_id":")" + t + R"("}]})"), false},
      {reply(R"({"a":{"b":1,"b":2}})"), false},
      {R"({"id":1,"params":{"a":1,"a":2},"result":{}})", false},
      // Only the careful reading tells these apart, with its texts.
      {reply(R"({"x":1e400})"), false},
      {reply(R"({"x":)" + nested(126) + "}"), false},
      {reply("null"), false},
      {reply(R"([[]])"), false},
      {reply(R"({"actions":null})"), false},
      {reply(R"({"actions":[{"type":"hold"}]})"), false},
      {reply(R"({"actions":[{"type":"cancel_order","order_id":"nope"}]})"), false},
      {R"({"id":2,"result":{}})", false},
      {R"({"id":"1","result":{}})", false},
      {R"({"id":1.0,"result":{}})", false},
      {R"({"result":{}})", false},
      {R"({"id":1})", false},
      {R"({"id":1,"method":5,"result":{}})", false},
      {R"({"id":1,"result":{},"error":{"code":-32000,"message":"no"}})", false},
      {R"([1,null,null,{}])", false},
      {R"({"id":1,"result":{}} {"id":1,"result":{}})", false},
      {R"({"id":1,"result":{"actions":[]})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The trace is cut to 160 characters to keep long cases, such as the deeply nested ones, from
    // flooding a failure message.
    SCOPED_TRACE(c.text.substr(0, 160));
    const std::optional<StepReply> fast = read_step_reply(c.text, c.id);
    const std::optional<CarefulRead> careful = careful_read(c.text, c.id);
    // This check does not stop the loop body, so a wrong answer in either direction is reported
    // and the next case still runs.
    EXPECT_EQ(fast.has_value(), c.one_pass);
    // When the one pass declines there is nothing to compare, and the careful result is not looked
    // at.
    if (!fast) continue;
    // From here on the one pass has accepted, so the careful reading must have accepted too. The
    // assertion also guards the dereferences of it below.
    ASSERT_TRUE(careful) << "the one pass took what the careful reading refuses";
    EXPECT_EQ(fast->actions, careful->actions);
    EXPECT_EQ(fast->log, careful->log);
  }
  // The typical reply gives its two actions.
  auto typical = read_step_reply(cases[0].text, 1);
  ASSERT_TRUE(typical);
  ASSERT_EQ(typical->actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WireSubmitOrder>(typical->actions[0]));
}

TEST(RemoteWireTest, ActionsAreCheckedAgainstTheSetUpTickers) {
  const std::string t = kTicker.to_string();
  // Builds a submit action from a fixed sell limit order at 10, with the members under test added
  // at the end. It goes through StepResult::read, so the input to into_action has the form a real
  // reply gives it.
  const auto action = [&](std::string order_members) {
    // The side is written as a one-member object with a null, a second accepted form of "sell",
    // and the expiry carries a +01:00 offset so that the conversion to UTC can be seen below.
    auto value = json::parse_value(R"({"actions":[{"type":"submit_order","order":{"ticker":")" + t +
                                   R"(","side":{"sell":null},"order_type":{"type":"limit","price":10},)" +
                                   R"("time_in_force":{"type":"good_till_date","until":"2024-03-01T13:00:00+01:00"},)" +
                                   order_members + "}}]}");
    auto read = StepResult::read(*value);
    EXPECT_TRUE(read) << read.error();
    return read ? read->actions.at(0) : WireAction{};
  };
  struct Case {
    std::string members;
    std::vector<Uuid> tickers;
    std::string want;
  };
  // An order is refused when its ticker is not among those given, its quantity is 0 or negative,
  // or its leverage is 0.5. The refusal texts carry the offending value. A missing leverage and a
  // null one are both accepted and come out as 1.
  const Case cases[] = {
      {R"("quantity":2)", {kTicker}, "ok"},
      {R"("quantity":2,"leverage":null)", {kTicker}, "ok"},
      {R"("quantity":2)", {}, "an order on " + t + ", which this instance does not read"},
      {R"("quantity":0)", {kTicker}, "an order for a quantity of 0"},
      {R"("quantity":-1.5)", {kTicker}, "an order for a quantity of -1.5"},
      {R"("quantity":2,"leverage":0.5)", {kTicker}, "an order at a leverage of 0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const WireAction wire = action(c.members);
    auto converted = into_action(wire, c.tickers, orders());
    EXPECT_EQ(converted ? std::string("ok") : converted.error(), c.want);
    // A refused action has no converted value, so the checks on the resulting order apply to the
    // accepted cases alone.
    if (!converted) continue;
    const auto& submit = std::get<sdk::quant::Action::SubmitOrder>(converted->value);
    EXPECT_EQ(submit.order.side, sdk::quant::OrderSide::sell);
    EXPECT_EQ(submit.order.order_type, sdk::quant::OrderType::limit(10));
    EXPECT_EQ(submit.order.leverage, 1.0);
    // 13:00 at +01:00 is 12:00 UTC, so the offset must have been applied and not just dropped.
    EXPECT_EQ(time_text::format_rfc3339(*submit.order.time_in_force.until()), "2024-03-01T12:00:00Z");
  }
}

TEST(RemoteWireTest, StepRecordsGoOutSortedWithNullsForMissingAndNonFiniteValues) {
  sdk::quant::Order order = sdk::quant::Order::limit(kTicker, sdk::quant::OrderSide::buy, 3, 10,
                                                     sdk::quant::TimeInForce::good_till_canceled(),
                                                     Instant(UtcMillis{1'709'294'400'250ms}), kAsset);
  // The two fills add up to 1 + 2 = 3, the whole quantity, which makes the status "filled". The
  // notional is 10*1 + 12*2 = 34, and the fees 0.1 + 0.2 show the usual binary rounding,
  // 0.30000000000000004. The empty second argument is the update time, hence the 1970 "updated_at"
  // below.
  order.add_fill({10, 1, 0.1, kAsset, {}}, {});
  order.add_fill({12, 2, 0.2, kAsset, {}}, {});
  // The whole text is compared, so it fixes member order, nulls for ids that are not set, ".0" on
  // whole doubles, and a time fraction written for .250 but left out when it is zero.
  EXPECT_EQ(json::dump(wire_order_from(order)),
            R"({"created_at":"2024-03-01T12:00:00.250Z","filled":{"fees":0.30000000000000004,"notional":34.0,)"
            R"("quantity":3.0},"id":"11111111-2222-4333-8444-555555555555","leverage":1.0,"oco_group":null,)"
            R"("order_type":{"price":10.0,"type":"limit"},"parent_id":null,"quantity":3.0,"side":"buy",)"
            R"("status":"filled","ticker":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
            R"("time_in_force":{"type":"good_till_canceled"},"updated_at":"1970-01-01T00:00:00Z"})");
  const sdk::quant::Order bare = sdk::quant::Order::market(kTicker, sdk::quant::OrderSide::sell, 1,
                                                           sdk::quant::TimeInForce::good_till_canceled(), {}, kAsset);
  // With no fills the totals are negative zero, and the sign has to survive into the text. Adding
  // to -0.0 gives the added number unchanged, so it does not disturb later sums.
  EXPECT_EQ(json::dump(*wire_order_from(bare).find("filled")), R"({"fees":-0.0,"notional":-0.0,"quantity":-0.0})");
  // A default account has no margin level and no terms, and both are sent as null instead of being
  // left out.
  EXPECT_EQ(json::dump(wire_account_from(sdk::quant::AccountView{})),
            R"({"assets":0.0,"borrowings":{},"equity":0.0,"liabilities":0.0,"liquidated":false,)"
            R"("margin_call":false,"margin_level":null,"terms":null})");
  sdk::quant::OHLC candle;
  // JSON has no NaN, so the volume has to go out as null. The trade count is an integer and is
  // written without ".0".
  candle.volume = std::numeric_limits<double>::quiet_NaN();
  candle.number_of_trades = 12;
  // One microsecond past the second needs six fraction digits, against the three used for
  // milliseconds above.
  candle.open_time = Instant(std::chrono::sys_seconds{1'709'294'400s}) + 1us;
  const json::Value wire = wire_candle(candle);
  EXPECT_EQ(json::dump(*wire.find("volume")), "null");
  EXPECT_EQ(json::dump(*wire.find("number_of_trades")), "12");
  EXPECT_EQ(wire.find("open_time")->as_string(), "2024-03-01T12:00:00.000001Z");

  const algorithm::Candles candles{{kTicker, candle}};
  StepInputs in;
  in.seq = 1;
  // StepInputs holds a pointer to the candles, so the map has to outlive every use of it.
  in.candles = &candles;
  // Indicators that are not set leave the member out altogether, unlike the other records. Once
  // set, the member appears, and a value that is not finite becomes null inside it.
  EXPECT_EQ(json::dump(step_request(in)).find("\"indicators\""), std::string::npos);
  json::Object indicators;
  indicators.set("fast", json::Value(std::numeric_limits<double>::infinity()));
  in.indicators = std::move(indicators);
  const json::Value with = step_request(in);
  EXPECT_EQ(json::dump(*with.find("indicators")), R"({"fast":null})");
  // Joins the names in the order they are stored to show that they are sorted. Records that were
  // not supplied, such as holdings and fills, still have their members.
  std::string order_of_members;
  for (const json::Member& m : with.as_object()) order_of_members += m.name + " ";
  EXPECT_EQ(order_of_members, "account candles fills holdings indicators open_orders seq ");
}

// A step's params written straight into their bytes are the bytes of the same params built as a
// value, with the session put in and encoded, in both encodings.
TEST(RemoteWireTest, StepParamsWrittenStraightAreTheValuesBytes) {
  const Instant at = Instant(UtcMillis{1'709'294'400'250ms});
  const Uuid other = *Uuid::parse("ffffffff-0000-4000-8000-00000000000a");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  // The six orders cover each order type the wire knows and all four times in force, so every
  // branch of the direct writer is compared. Prices and quantities include NaN, negative zero, and
  // 1e-7 and 1e22, where both paths have to agree on how the number is spelled.
  std::vector<sdk::quant::Order> orders;
  const auto gtc = sdk::quant::TimeInForce::good_till_canceled();
  orders.push_back(sdk::quant::Order::market(kTicker, sdk::quant::OrderSide::sell, 1, gtc, at, kAsset));
  orders.push_back(sdk::quant::Order::limit(kTicker, sdk::quant::OrderSide::buy, 3, 10.5,
                                            sdk::quant::TimeInForce::good_till_date(at + 90min + 1us), at, other));
  orders.push_back(sdk::quant::Order::stop_market(kTicker, sdk::quant::OrderSide::buy, 2, nan, gtc, at, kAsset));
  orders.push_back(sdk::quant::Order::stop_limit(kTicker, sdk::quant::OrderSide::sell, 2, 9, 8.75,
                                                 sdk::quant::TimeInForce::fill_or_kill(), at, kAsset));
  orders.push_back(sdk::quant::Order::take_profit(kTicker, sdk::quant::OrderSide::sell, 1e-7, 1e22,
                                                  sdk::quant::TimeInForce::immediate_or_cancel(), at, kAsset));
  orders.push_back(sdk::quant::Order::stop_loss(kTicker, sdk::quant::OrderSide::sell, 5, -0.0, gtc, at, kAsset));
  // Fills 1 of 3, so this order is partly filled and its update time differs from its creation
  // time. With the two ids set below it is also the one order whose optional links are not null.
  orders[1].add_fill({10, 1, 0.1, kAsset, at}, at + 1ms);
  orders[1].parent_id = kAsset;
  orders[1].oco_group = other;
  // Sets the totals directly, so an infinity turns up in a nested record too.
  orders[2].totals = sdk::quant::FillTotals{1.5, 15.0, inf};
  orders[3].leverage = 3;

  algorithm::Candles candles;
  sdk::quant::OHLC candle;
  candle.open_time = at;
  // One nanosecond short of the hour gives 13:00:00.249999999, which needs all nine fraction
  // digits.
  candle.close_time = at + 1h - 1ns;
  candle.open = 61234.5;
  candle.volume = nan;
  // 70000 is above 65535, so MessagePack has to use its 32-bit integer form. The call id below is
  // the same number for the same effect.
  candle.number_of_trades = 70000;
  // The larger id goes in first (ffffffff before 0f0e0d0c), so agreement on member order cannot
  // come from the order of insertion.
  candles.emplace(other, candle);
  candles.emplace(kTicker, sdk::quant::OHLC{});
  algorithm::Holdings holdings{{other, {0.25, 0.0}}, {kAsset, {-1.5, 1e300}}};
  std::vector<algorithm::OrderFill> fills(2);
  // The two fills differ in the optional second id, absent here and present in the next, so both
  // its null and its text form are written.
  fills[0] = {kAsset, std::nullopt, kTicker, sdk::quant::OrderSide::sell, 61300, 0.01, 0.613, kAsset, at};
  fills[1] = {other, kAsset, kTicker, sdk::quant::OrderSide::buy, -inf, 2, 0, other, at + 7ns};
  sdk::quant::AccountView margin;
  margin.terms = sdk::quant::MarginTerms{{2, 3, 5}, 1.3, 1.5, 1.1};
  margin.borrowings = {{other, {100, 0.5}}, {kAsset, {2, nan}}};
  margin.assets = 2500.25;
  margin.equity = -3;
  margin.margin_call = true;
  json::Object indicators;
  indicators.set("fast", json::Value(61200.5));
  // The accents, quotes and newline are in the name and not the value, so member names must go
  // through string escaping as well.
  indicators.set("r\u00e9sum\u00e9 \"q\"\n", json::Value(nan));
  // The byte 0xff cannot occur in UTF-8, yet the JSON text must still parse below. The space after
  // it matters to the compiler: without it the letters of "bad" would be read as more hex digits
  // of the escape.
  indicators.set("\xff bad", json::Value(std::uint64_t{7}));

  struct Case {
    const char* name;
    StepInputs in;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing at all", StepInputs{}});
  StepInputs full;
  // 200 is past 127, the largest positive number MessagePack fits in a single byte. The 64-bit
  // maximum used further down takes its widest integer form.
  full.seq = 200;
  full.candles = &candles;
  full.holdings = &holdings;
  full.open_orders = &orders;
  full.fills = &fills;
  full.account = &margin;
  full.indicators = indicators;
  cases.push_back({"every record", full});
  StepInputs plain = full;
  plain.account = nullptr;
  // Set but empty, which is a different case from the unset indicators of the first entry: the
  // member has to be written as an empty object.
  plain.indicators = json::Object();
  plain.seq = std::numeric_limits<std::uint64_t>::max();
  cases.push_back({"empty indicators, no account", plain});

  const std::string session = "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f";
  for (const Case& c : cases) {
    for (RemoteEncoding encoding : {RemoteEncoding::Json, RemoteEncoding::MessagePack}) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::string(encoding_text(encoding)));
      std::string params;
      MessageWriter writer(params, encoding);
      // The params are written on their own first, session included, and encode_call_into then
      // puts the envelope around the finished bytes.
      write_step_params(writer, c.in, session);
      // Text already in the buffer has to survive, which shows that encode_call_into appends and
      // does not overwrite.
      std::string written = "kept ";
      encode_call_into(written, 70000, "step", params, encoding);
      // The reference bytes: the same inputs built as a value, the session added to it, and the
      // whole message encoded in one go.
      const std::string built = encode_message({70000, "step", session_params(step_request(c.in), session)}, encoding);
      EXPECT_EQ(written, "kept " + built);
    }
    // (The JSON text reads back; the MessagePack bytes keep the stray byte of a name as it is.)
    std::string params;
    MessageWriter writer(params, RemoteEncoding::Json);
    write_step_params(writer, c.in, session);
    // Reading the text back guards against both paths being wrong in the same way. The largest seq
    // has to return exactly, which it could not do by way of a double.
    auto back = json::parse_value(params);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->find("session")->as_string(), session);
    EXPECT_EQ(back->find("seq")->as_unsigned(), c.in.seq);
  }
}

TEST(RemoteWireTest, ParametersAndHandshakeRepliesKeepTheirDefaults) {
  struct Case {
    std::string text;
    std::string want;
  };
  // As an array the fields come in the order url, encoding, version, and trailing ones may be left
  // out, but one element too many is an error. The encoding defaults to "json", a missing version
  // is not written back, and an unknown member such as "extra" is dropped. The url has no default.
  const Case params[] = {
      {R"(["ws://127.0.0.1:1/"])", R"({"encoding":"json","url":"ws://127.0.0.1:1/"})"},
      {R"({"url":"http://x/","version":1,"extra":true})", R"({"encoding":"json","url":"http://x/","version":1})"},
      {"[]", "invalid length 0, expected struct Parameters with 3 elements"},
      {R"(["a","json",null,4])", "invalid length 4, expected fewer elements in array"},
      {R"({"encoding":"json"})", "missing field `url`"},
  };
  for (const Case& c : params) {
    SCOPED_TRACE(c.text);
    auto read = RemoteParameters::read(*json::parse_value(c.text));
    // A successful read is written out again as JSON and compared as text, so the filled-in
    // defaults show up in the same column as the errors.
    EXPECT_EQ(read ? json::dump(read->to_value()) : read.error(), c.want);
  }
  // The protocol has to be an integer within u32: 1.0 is refused although it is whole, and
  // 4294967296 is 2^32, the first number too large. Name and description default to empty text,
  // and missing indicators print as "none".
  const Case results[] = {
      {R"({"protocol":1})", "1 '' '' none"},
      {R"({"protocol":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"protocol":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"protocol":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"([1,"alpha","d",{"x":1}])", "1 'alpha' 'd' {\"x\":1}"},
      {R"([1,"a","d",null,5])", "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : results) {
    SCOPED_TRACE(c.text);
    auto read = InitializeResult::read(*json::parse_value(c.text));
    EXPECT_EQ(read ? fmt::format("{} '{}' '{}' {}", read->protocol, read->name, read->description,
                                 read->indicators ? json::dump(*read->indicators) : "none")
                   : read.error(),
              c.want);
  }
}

}  // namespace
}  // namespace qv::engine::quant::remote
