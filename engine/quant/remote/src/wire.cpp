/*
 * Turns the engine's step inputs into the messages a remote program receives, and the program's
 * replies back into typed actions. Outgoing data has two forms that must agree: the json::Value
 * builders that end in step_request, and the MessageWriter functions that end in
 * write_step_params. Incoming data follows the json_description overloads, whether it is read from
 * a finished value by read_record or in one pass by read_step_reply. A WireAction that was read is
 * merely well formed; into_action then checks a new order's ticker, quantity and leverage and
 * builds the engine's action.
 */
#include "quarvelline/engine/quant/remote/wire.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/quant/remote/message_writer.h"

namespace qv::engine::quant::remote {

namespace {

// Sides are read from their text, or from an object whose one member names the side.
constexpr auto kSide =
    json::enumeration<sdk::quant::OrderSide>({{sdk::quant::OrderSide::buy, "buy"}, {sdk::quant::OrderSide::sell, "sell"}})
        .with_object_form();

}  // namespace

// Read here only; the descriptions are found by argument-dependent lookup. A variant's record
// is named so that its length messages read "struct variant WireOrderType::Limit with 1 element".
auto json_description(json::type_t<RemoteParameters>) {
  // The url has to be given. An encoding left out reads as "json", and a version left out stays
  // unset, which to_value() mirrors by not writing it.
  return json::record<RemoteParameters>("Parameters", json::field("url", &RemoteParameters::url),
                                        json::defaulted_field("encoding", &RemoteParameters::encoding, "json"),
                                        json::defaulted_field("version", &RemoteParameters::version));
}
auto json_description(json::type_t<InitializeResult>) {
  // The protocol is the one member a program has to answer with; the others fall back to their
  // defaults.
  return json::record<InitializeResult>("InitializeResult", json::field("protocol", &InitializeResult::protocol),
                                        json::defaulted_field("name", &InitializeResult::name),
                                        json::defaulted_field("description", &InitializeResult::description),
                                        json::defaulted_field("indicators", &InitializeResult::indicators));
}
auto json_description(json::type_t<WireMarket>) { return json::record<WireMarket>("variant WireOrderType::Market"); }
auto json_description(json::type_t<WireLimit>) {
  return json::record<WireLimit>("variant WireOrderType::Limit", json::field("price", &WireLimit::price));
}
auto json_description(json::type_t<WireStopMarket>) {
  return json::record<WireStopMarket>("variant WireOrderType::StopMarket",
                                      json::field("stop_price", &WireStopMarket::stop_price));
}
auto json_description(json::type_t<WireStopLimit>) {
  return json::record<WireStopLimit>("variant WireOrderType::StopLimit",
                                     json::field("stop_price", &WireStopLimit::stop_price),
                                     json::field("limit_price", &WireStopLimit::limit_price));
}
auto json_description(json::type_t<WireTakeProfit>) {
  return json::record<WireTakeProfit>("variant WireOrderType::TakeProfit",
                                      json::field("trigger_price", &WireTakeProfit::trigger_price));
}
auto json_description(json::type_t<WireStopLoss>) {
  return json::record<WireStopLoss>("variant WireOrderType::StopLoss",
                                    json::field("trigger_price", &WireStopLoss::trigger_price));
}
auto json_description(json::type_t<WireOrderType>) {
  // The list holds texts only, so each pairs with the variant's alternative at the same position.
  // Reordering the list or the variant alone would make one kind of order read as another.
  return json::tagged<WireOrderType>("type", "WireOrderType",
                                     {"market", "limit", "stop_market", "stop_limit", "take_profit", "stop_loss"})
      .accepting_index();
}
auto json_description(json::type_t<WireGoodTillCanceled>) {
  return json::record<WireGoodTillCanceled>("variant WireTimeInForce::GoodTillCanceled");
}
auto json_description(json::type_t<WireImmediateOrCancel>) {
  return json::record<WireImmediateOrCancel>("variant WireTimeInForce::ImmediateOrCancel");
}
auto json_description(json::type_t<WireFillOrKill>) {
  return json::record<WireFillOrKill>("variant WireTimeInForce::FillOrKill");
}
auto json_description(json::type_t<WireGoodTillDate>) {
  return json::record<WireGoodTillDate>("variant WireTimeInForce::GoodTillDate",
                                        json::field("until", &WireGoodTillDate::until));
}
auto json_description(json::type_t<WireTimeInForce>) {
  // As with the order types, the position in this list selects the alternative, so the texts must
  // follow the order of WireTimeInForce.
  return json::tagged<WireTimeInForce>("type", "WireTimeInForce",
                                       {"good_till_canceled", "immediate_or_cancel", "fill_or_kill", "good_till_date"})
      .accepting_index();
}
auto json_description(json::type_t<WireNewOrder>) {
  // The side goes through kSide, which accepts both of its spellings. Leverage is the one member
  // that may be left out; into_action checks its range when it is there.
  return json::record<WireNewOrder>("NewOrder", json::field("ticker", &WireNewOrder::ticker),
                                    json::field("side", &WireNewOrder::side).with(kSide),
                                    json::field("order_type", &WireNewOrder::order_type),
                                    json::field("quantity", &WireNewOrder::quantity),
                                    json::field("time_in_force", &WireNewOrder::time_in_force),
                                    json::defaulted_field("leverage", &WireNewOrder::leverage));
}
auto json_description(json::type_t<WireSubmitOrder>) {
  return json::record<WireSubmitOrder>("variant WireAction::SubmitOrder", json::field("order", &WireSubmitOrder::order));
}
auto json_description(json::type_t<WireCancelOrder>) {
  return json::record<WireCancelOrder>("variant WireAction::CancelOrder",
                                       json::field("order_id", &WireCancelOrder::order_id));
}
auto json_description(json::type_t<WireCloseOrder>) {
  return json::record<WireCloseOrder>("variant WireAction::CloseOrder",
                                      json::field("order_id", &WireCloseOrder::order_id));
}
auto json_description(json::type_t<WireAction>) {
  // These three texts also pair with the alternatives by position. A fourth action needs its text
  // here, its alternative in the variant and a branch in into_action.
  return json::tagged<WireAction>("type", "WireAction", {"submit_order", "cancel_order", "close_order"});
}
auto json_description(json::type_t<StepResult>) {
  // A result without actions gives an empty list, so a program with nothing to do may leave the
  // member out.
  return json::record<StepResult>("StepResult", json::defaulted_field("actions", &StepResult::actions));
}

namespace {

// Serves the three read() functions: the record's json_description drives the reading, and of the
// codec's error only the message text is passed on.
template <class T>
Result<T, std::string> read_record(const json::Value& value) {
  auto read = json::read_from_value<T>(value);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

json::Value number(double value) { return json::Value(value); }  // NaN and infinities become null
json::Value text(const Uuid& id) { return json::Value(id.to_string()); }
json::Value text(const Instant& at) { return json::Value(time_text::format_rfc3339(at)); }
// An unset id becomes null and its member stays, so an order has the same members whether or not
// it belongs to a group or has a parent.
json::Value text(const std::optional<Uuid>& id) { return id ? text(*id) : json::Value(); }

// A market order matches no branch and carries its type alone. Take profit and stop loss share a
// branch because each holds just a trigger price. A stop limit with stop 100 and limit 99 gives
// stop_price 100 and limit_price 99 beside its type.
json::Value wire_order_type(const sdk::quant::OrderType& type) {
  json::Object out;
  out.set("type", json::Value(type.as_str()));
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, sdk::quant::OrderType::Limit>) {
          out.set("price", number(kind.price));
        } else if constexpr (std::is_same_v<K, sdk::quant::OrderType::StopMarket>) {
          out.set("stop_price", number(kind.stop_price));
        } else if constexpr (std::is_same_v<K, sdk::quant::OrderType::StopLimit>) {
          out.set("stop_price", number(kind.stop_price));
          out.set("limit_price", number(kind.limit_price));
        } else if constexpr (std::is_same_v<K, sdk::quant::OrderType::TakeProfit> ||
                             std::is_same_v<K, sdk::quant::OrderType::StopLoss>) {
          out.set("trigger_price", number(kind.trigger_price));
        }
      },
      type.value);
  return json::Value(std::move(out));
}

json::Value wire_time_in_force(const sdk::quant::TimeInForce& tif) {
  static constexpr std::string_view kTypes[] = {"good_till_canceled", "immediate_or_cancel", "fill_or_kill",
                                                "good_till_date"};
  json::Object out;
  // The kind serves as the index, so the table must follow the order of the kinds: value 3 gives
  // "good_till_date". write_time_in_force holds the same table, and the two have to change
  // together.
  out.set("type", json::Value(kTypes[static_cast<std::size_t>(tif.kind())]));
  // The member appears only when there is an end time; it is left out otherwise, not set to null.
  if (auto until = tif.until()) out.set("until", text(*until));
  return json::Value(std::move(out));
}

json::Value side_text(sdk::quant::OrderSide side) { return json::Value(sdk::quant::as_str(side)); }

}  // namespace

Result<RemoteParameters, std::string> RemoteParameters::read(const json::Value& value) {
  return read_record<RemoteParameters>(value);
}

// The encoding is written even when it is the default, while an unset version is left out, which
// reads back as unset.
json::Value RemoteParameters::to_value() const {
  json::Object out;
  out.set("url", json::Value(url));
  out.set("encoding", json::Value(encoding));
  if (version) out.set("version", json::Value(*version));
  return json::Value(std::move(out));
}

Result<InitializeResult, std::string> InitializeResult::read(const json::Value& value) {
  return read_record<InitializeResult>(value);
}

Result<StepResult, std::string> StepResult::read(const json::Value& value) { return read_record<StepResult>(value); }

namespace {

// Programs write their actions, order types and times in force with the tag first
// ({"type":"limit",...}): the codec reads such an object as it comes, straight into its variant's
// record. Whatever the codec refuses fails the one pass, leaving the reply to the careful reading.

// The result object of a step reply; false for anything the one-pass reading does not take.
bool read_step_result(json::Reader& r, StepReply& out) {
  // A result of another type, such as null, is refused here without being read. After a false
  // return `out` may be partly filled and must be discarded, as read_step_reply does by returning
  // nothing.
  if (auto token = r.peek(); !token || *token != json::Token::object) return false;
  if (!r.begin_object()) return false;
  bool first = true;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return false;
    if (!*more) return true;
    if (key == "actions") {
      // null would be read as no actions by one reader and refused by the other.
      if (auto token = r.peek(); !token || *token != json::Token::array) return false;
      if (!json::Codec<std::vector<WireAction>>::read(r, out.actions)) return false;
    } else if (key == "log") {
      // The log is kept as a plain value beside the actions; forwarding it is not done here.
      json::Value log;
      if (!json::read_value(r, log)) return false;
      out.log = std::move(log);
    } else if (!r.skip()) {
      return false;
    }
  }
}

}  // namespace

// Reads the reply's actions without first building a value of the whole message. An empty return
// is no verdict on the reply: it means the full decoding has to decide, as http_exchange does with
// decode_message. For example {"id":7,"result":{"actions":[]}} gives a StepReply without actions
// when 7 is expected, and nothing when 8 is.
std::optional<StepReply> read_step_reply(std::string_view text, std::optional<std::uint64_t> id) {
  // Duplicate names are read last-wins into a value and refused by records; skipped numbers are
  // range-checked by values only. Either way the careful reading decides.
  json::Reader r(text, json::ReaderContext{.unique_names = true, .checked_skips = true});
  if (auto token = r.peek(); !token || *token != json::Token::object) return std::nullopt;
  if (!r.begin_object()) return std::nullopt;
  StepReply out;
  // With no id expected the condition is met from the start, and an "id" member in the reply is
  // skipped like an unknown one.
  bool id_seen = !id.has_value();
  bool result_seen = false;
  bool first = true;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (key == "id" && id) {
      if (auto token = r.peek(); !token || *token != json::Token::number) return std::nullopt;
      auto n = r.number();
      // The kind is checked before `u` is compared, so a negative or fractional number is refused
      // whatever `u` holds.
      if (!n || n->kind != json::Number::Kind::unsigned_integer || n->u != *id) return std::nullopt;
      id_seen = true;
    } else if (key == "method") {
      // A method that is text or null is read past and does not stop the reading, since the result
      // is what makes this a reply. A value of another type goes to the full decoding.
      auto token = r.peek();
      if (!token) return std::nullopt;
      if (*token == json::Token::string) {
        if (!r.string()) return std::nullopt;
      } else if (*token != json::Token::null || !r.null()) {
        return std::nullopt;
      }
    } else if (key == "result") {
      if (!read_step_result(r, out)) return std::nullopt;
      result_seen = true;
    } else if (key == "error") {
      // A null error counts as no error. With anything else the function gives up, even if a
      // result was already read, so that an error reply never passes for a list of actions.
      if (auto token = r.peek(); !token || *token != json::Token::null || !r.null()) return std::nullopt;
    } else if (!r.skip()) {
      return std::nullopt;
    }
  }
  // The members may come in any order, so what was seen is judged only after the object has
  // closed. finish() must succeed as well before the actions are handed out.
  if (!id_seen || !result_seen || !r.finish()) return std::nullopt;
  return out;
}

// Keeps the order in which the tickers were given. With no tickers the list is empty, but the
// "tickers" member is still there.
json::Value ticker_params(const algorithm::Tickers& tickers) {
  json::Array list;
  list.reserve(tickers.size());
  for (const sdk::market::Ticker& ticker : tickers) {
    json::Object t;
    t.set("base", text(ticker.base));
    t.set("id", text(ticker.id));
    t.set("market", json::Value(ticker.market));
    t.set("quote", text(ticker.quote));
    t.set("symbol", json::Value(ticker.symbol));
    list.emplace_back(std::move(t));
  }
  json::Object out;
  out.set("tickers", json::Value(std::move(list)));
  return json::Value(std::move(out));
}

json::Value wire_candle(const sdk::quant::OHLC& c) {
  // The members are listed in ascending order of their names, as write_candle writes them. A new
  // member goes into both functions at its sorted place, and into the count that write_candle
  // announces.
  return json::Value(json::Object::from_members({
      {"close", number(c.close)},
      {"close_time", text(c.close_time)},
      {"high", number(c.high)},
      {"low", number(c.low)},
      {"number_of_trades", json::Value(c.number_of_trades)},
      {"open", number(c.open)},
      {"open_time", text(c.open_time)},
      {"quote_asset_volume", number(c.quote_asset_volume)},
      {"taker_buy_base_asset_volume", number(c.taker_buy_base_asset_volume)},
      {"taker_buy_quote_asset_volume", number(c.taker_buy_quote_asset_volume)},
      {"volume", number(c.volume)},
  }));
}

namespace {

// What an order has filled: the stored totals, else the sums over the fills; each sum starts
// from negative zero, so an order without fills reports -0.0.
struct Filled {
  double quantity = -0.0;
  double notional = -0.0;
  double fees = -0.0;
};
Filled filled_of(const sdk::quant::Order& o) {
  // Stored totals win even when the order also has fills. Without them, fills of 2 at 10 and 1 at
  // 13 give a quantity of 3 and a notional of 20 + 13 = 33.
  if (o.totals) return Filled{o.totals->quantity, o.totals->notional, o.totals->fees};
  Filled sum;
  for (const sdk::quant::Fill& f : o.fills) {
    sum.quantity += f.quantity;
    sum.notional += f.price * f.quantity;
    sum.fees += f.fee;
  }
  return sum;
}

}  // namespace

json::Value wire_order_from(const sdk::quant::Order& o) {
  // The names bind by position to the members of Filled, not by name. As the three are doubles,
  // reordering the struct would swap the reported numbers without a compile error; write_order
  // binds them the same way.
  const auto [quantity, notional, fees] = filled_of(o);
  json::Object filled;
  filled.set("fees", number(fees));
  filled.set("notional", number(notional));
  filled.set("quantity", number(quantity));
  return json::Value(json::Object::from_members({
      {"created_at", text(o.created_at)},
      {"filled", json::Value(std::move(filled))},
      {"id", text(o.id)},
      {"leverage", number(o.leverage)},
      {"oco_group", text(o.oco_group)},
      {"order_type", wire_order_type(o.order_type)},
      {"parent_id", text(o.parent_id)},
      {"quantity", number(o.quantity)},
      {"side", side_text(o.side)},
      {"status", json::Value(sdk::quant::as_str(o.status))},
      {"ticker", text(o.ticker)},
      {"time_in_force", wire_time_in_force(o.time_in_force)},
      {"updated_at", text(o.updated_at)},
  }));
}

// The fill's parent_order_id goes out as "parent_id", the name that orders use for their parent
// too.
json::Value wire_fill(const algorithm::OrderFill& f) {
  return json::Value(json::Object::from_members({
      {"fee", number(f.fee)},
      {"fee_asset", text(f.fee_asset)},
      {"order_id", text(f.order_id)},
      {"parent_id", text(f.parent_order_id)},
      {"price", number(f.price)},
      {"quantity", number(f.quantity)},
      {"side", side_text(f.side)},
      {"ticker", text(f.ticker)},
      {"timestamp", text(f.timestamp)},
  }));
}

json::Value wire_account_from(const sdk::quant::AccountView& a) {
  json::Object borrowings;
  // Borrowings become an object keyed by the asset's id, not a list, and an account without debts
  // gives an empty object.
  for (const auto& [asset, owed] : a.borrowings) {
    json::Object b;
    b.set("borrowed", number(owed.borrowed));
    b.set("interest", number(owed.interest));
    borrowings.set(asset.to_string(), json::Value(std::move(b)));
  }
  // Stays null when the account has no terms, so "terms" is present either way and the program can
  // tell the absence of margin terms from levels of zero.
  json::Value terms;
  if (a.terms) {
    json::Array levels;
    for (double level : a.terms->leverage_levels) levels.push_back(number(level));
    terms = json::Value(json::Object::from_members({
        {"leverage_levels", json::Value(std::move(levels))},
        {"liquidation_level", number(a.terms->liquidation_level)},
        {"margin_call_level", number(a.terms->margin_call_level)},
        {"normal_level", number(a.terms->normal_level)},
    }));
  }
  return json::Value(json::Object::from_members({
      {"assets", number(a.assets)},
      {"borrowings", json::Value(std::move(borrowings))},
      {"equity", number(a.equity)},
      {"liabilities", number(a.liabilities)},
      {"liquidated", json::Value(a.liquidated)},
      {"margin_call", json::Value(a.margin_call)},
      {"margin_level", number(a.margin_level)},
      {"terms", std::move(terms)},
  }));
}

// Inputs may be absent. Missing candles, holdings, orders or fills become empty containers, and a
// missing account becomes a default one, so the program finds these members in each step. Only the
// indicators are left out altogether.
json::Value step_request(const StepInputs& in) {
  json::Object candles;
  if (in.candles) {
    for (const auto& [ticker, candle] : *in.candles) candles.set(ticker.to_string(), wire_candle(candle));
  }
  json::Object holdings;
  if (in.holdings) {
    for (const auto& [asset, h] : *in.holdings) {
      json::Object held;
      held.set("free", number(h.free_collateral));
      held.set("frozen", number(h.frozen_collateral));
      holdings.set(asset.to_string(), json::Value(std::move(held)));
    }
  }
  json::Array orders;
  if (in.open_orders) {
    orders.reserve(in.open_orders->size());
    for (const sdk::quant::Order& o : *in.open_orders) orders.push_back(wire_order_from(o));
  }
  json::Array fills;
  if (in.fills) {
    fills.reserve(in.fills->size());
    for (const algorithm::OrderFill& f : *in.fills) fills.push_back(wire_fill(f));
  }
  // The members are pushed in ascending order of their names: seven with indicators, six without.
  // Indicators sort between holdings and open_orders, so they have to be added at that point and
  // not at the end.
  std::vector<json::Member> members;
  members.reserve(7);
  members.push_back({"account", in.account ? wire_account_from(*in.account) : wire_account_from(sdk::quant::AccountView{})});
  members.push_back({"candles", json::Value(std::move(candles))});
  members.push_back({"fills", json::Value(std::move(fills))});
  members.push_back({"holdings", json::Value(std::move(holdings))});
  if (in.indicators) members.push_back({"indicators", json::Value(*in.indicators)});
  members.push_back({"open_orders", json::Value(std::move(orders))});
  members.push_back({"seq", json::Value(in.seq)});
  return json::Value(json::Object::from_members(std::move(members)));
}

// The streaming forms below write exactly what the value forms above give once written; the
// members go in ascending order of their names.
namespace {

// The number of members is announced when the object is opened, as MessagePack needs it ahead of
// them. Each branch therefore opens the object itself and counts the "type" that is written after
// the visit: a stop limit has limit_price, stop_price and type, so 3, and a market order has 1.
void write_order_type(MessageWriter& w, const sdk::quant::OrderType& type) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, sdk::quant::OrderType::Limit>) {
          w.begin_object(2);
          w.plain_key("price");
          w.number(kind.price);
        } else if constexpr (std::is_same_v<K, sdk::quant::OrderType::StopMarket>) {
          w.begin_object(2);
          w.plain_key("stop_price");
          w.number(kind.stop_price);
        } else if constexpr (std::is_same_v<K, sdk::quant::OrderType::StopLimit>) {
          w.begin_object(3);
          w.plain_key("limit_price");
          w.number(kind.limit_price);
          w.plain_key("stop_price");
          w.number(kind.stop_price);
        } else if constexpr (std::is_same_v<K, sdk::quant::OrderType::TakeProfit> ||
                             std::is_same_v<K, sdk::quant::OrderType::StopLoss>) {
          w.begin_object(2);
          w.plain_key("trigger_price");
          w.number(kind.trigger_price);
        } else {
          w.begin_object(1);
        }
      },
      type.value);
  // "type" sorts after each of the price names above, so it can be written once here for the
  // different kinds.
  w.plain_key("type");
  w.text(type.as_str());
  w.end_object();
}

void write_time_in_force(MessageWriter& w, const sdk::quant::TimeInForce& tif) {
  static constexpr std::string_view kTypes[] = {"good_till_canceled", "immediate_or_cancel", "fill_or_kill",
                                                "good_till_date"};
  // Fetched before the object is opened, because it decides the count: 2 with an end time, 1
  // without.
  const auto until = tif.until();
  w.begin_object(until ? 2 : 1);
  w.plain_key("type");
  w.text(kTypes[static_cast<std::size_t>(tif.kind())]);
  if (until) {
    w.plain_key("until");
    w.instant(*until);
  }
  w.end_object();
}

void write_candle(MessageWriter& w, const sdk::quant::OHLC& c) {
  // The count has to equal the number of keys written before end_object: eleven here. A wrong
  // count would make a MessagePack reader take the wrong number of pairs for this object and
  // misread what follows.
  w.begin_object(11);
  w.plain_key("close");
  w.number(c.close);
  w.plain_key("close_time");
  w.instant(c.close_time);
  w.plain_key("high");
  w.number(c.high);
  w.plain_key("low");
  w.number(c.low);
  w.plain_key("number_of_trades");
  // The cast settles which overload of number() is used, so the trade count is written as an
  // unsigned integer.
  w.number(static_cast<std::uint64_t>(c.number_of_trades));
  w.plain_key("open");
  w.number(c.open);
  w.plain_key("open_time");
  w.instant(c.open_time);
  w.plain_key("quote_asset_volume");
  w.number(c.quote_asset_volume);
  w.plain_key("taker_buy_base_asset_volume");
  w.number(c.taker_buy_base_asset_volume);
  w.plain_key("taker_buy_quote_asset_volume");
  w.number(c.taker_buy_quote_asset_volume);
  w.plain_key("volume");
  w.number(c.volume);
  w.end_object();
}

void write_order(MessageWriter& w, const sdk::quant::Order& o) {
  const auto [quantity, notional, fees] = filled_of(o);
  // Thirteen counts the order's own members. "filled", "order_type" and "time_in_force" are one
  // each, and their inner objects announce their own counts.
  w.begin_object(13);
  w.plain_key("created_at");
  w.instant(o.created_at);
  w.plain_key("filled");
  w.begin_object(3);
  w.plain_key("fees");
  w.number(fees);
  w.plain_key("notional");
  w.number(notional);
  w.plain_key("quantity");
  w.number(quantity);
  w.end_object();
  w.plain_key("id");
  w.id(o.id);
  w.plain_key("leverage");
  w.number(o.leverage);
  w.plain_key("oco_group");
  w.id(o.oco_group);
  w.plain_key("order_type");
  write_order_type(w, o.order_type);
  w.plain_key("parent_id");
  w.id(o.parent_id);
  w.plain_key("quantity");
  w.number(o.quantity);
  w.plain_key("side");
  w.text(sdk::quant::as_str(o.side));
  w.plain_key("status");
  w.text(sdk::quant::as_str(o.status));
  w.plain_key("ticker");
  w.id(o.ticker);
  w.plain_key("time_in_force");
  write_time_in_force(w, o.time_in_force);
  w.plain_key("updated_at");
  w.instant(o.updated_at);
  w.end_object();
}

void write_fill(MessageWriter& w, const algorithm::OrderFill& f) {
  // Nine members, the same as in wire_fill; fee_asset and parent_id stay in the count even when an
  // id is unset.
  w.begin_object(9);
  w.plain_key("fee");
  w.number(f.fee);
  w.plain_key("fee_asset");
  w.id(f.fee_asset);
  w.plain_key("order_id");
  w.id(f.order_id);
  w.plain_key("parent_id");
  w.id(f.parent_order_id);
  w.plain_key("price");
  w.number(f.price);
  w.plain_key("quantity");
  w.number(f.quantity);
  w.plain_key("side");
  w.text(sdk::quant::as_str(f.side));
  w.plain_key("ticker");
  w.id(f.ticker);
  w.plain_key("timestamp");
  w.instant(f.timestamp);
  w.end_object();
}

void write_account(MessageWriter& w, const sdk::quant::AccountView& a) {
  // The count stays at eight with or without margin terms, since "terms" is written as null when
  // there are none.
  w.begin_object(8);
  w.plain_key("assets");
  w.number(a.assets);
  w.plain_key("borrowings");
  // Ids in byte order are their texts in ascending order.
  w.begin_object(a.borrowings.size());
  // The entries are written as the container yields them, without sorting here, so the ascending
  // order of the keys depends on the container's own order.
  for (const auto& [asset, owed] : a.borrowings) {
    w.id_key(asset);
    w.begin_object(2);
    w.plain_key("borrowed");
    w.number(owed.borrowed);
    w.plain_key("interest");
    w.number(owed.interest);
    w.end_object();
  }
  w.end_object();
  w.plain_key("equity");
  w.number(a.equity);
  w.plain_key("liabilities");
  w.number(a.liabilities);
  w.plain_key("liquidated");
  w.boolean(a.liquidated);
  w.plain_key("margin_call");
  w.boolean(a.margin_call);
  w.plain_key("margin_level");
  w.number(a.margin_level);
  w.plain_key("terms");
  if (!a.terms) {
    w.null();
  } else {
    // Four members, as in wire_account_from; the levels inside the array keep the order they have
    // in the terms.
    w.begin_object(4);
    w.plain_key("leverage_levels");
    w.begin_array(a.terms->leverage_levels.size());
    for (double level : a.terms->leverage_levels) w.number(level);
    w.end_array();
    w.plain_key("liquidation_level");
    w.number(a.terms->liquidation_level);
    w.plain_key("margin_call_level");
    w.number(a.terms->margin_call_level);
    w.plain_key("normal_level");
    w.number(a.terms->normal_level);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

// Writes the members of step_request and adds the session id, which that function does not
// include. "session" sorts after "seq", so it comes last.
void write_step_params(MessageWriter& w, const StepInputs& in, std::string_view session) {
  // Seven members are written in each case: account, candles, fills, holdings, open_orders, seq
  // and session. Indicators make it eight, and the condition must match the one that guards
  // writing them below.
  w.begin_object(in.indicators ? 8 : 7);
  w.plain_key("account");
  // A missing account is written as a default one, as step_request does. The temporary lives until
  // the call has returned, so the reference inside write_account stays valid.
  write_account(w, in.account ? *in.account : sdk::quant::AccountView{});
  w.plain_key("candles");
  // The object is opened and closed outside the null check, so missing candles come out as an
  // empty object with a count of 0. The fills, holdings and open orders below follow the same
  // pattern.
  w.begin_object(in.candles ? in.candles->size() : 0);
  if (in.candles) {
    for (const auto& [ticker, candle] : *in.candles) {
      w.id_key(ticker);
      write_candle(w, candle);
    }
  }
  w.end_object();
  w.plain_key("fills");
  w.begin_array(in.fills ? in.fills->size() : 0);
  if (in.fills) {
    for (const algorithm::OrderFill& f : *in.fills) write_fill(w, f);
  }
  w.end_array();
  w.plain_key("holdings");
  w.begin_object(in.holdings ? in.holdings->size() : 0);
  if (in.holdings) {
    for (const auto& [asset, h] : *in.holdings) {
      w.id_key(asset);
      w.begin_object(2);
      w.plain_key("free");
      w.number(h.free_collateral);
      w.plain_key("frozen");
      w.number(h.frozen_collateral);
      w.end_object();
    }
  }
  w.end_object();
  // Has to stay between holdings and open_orders to keep the names ascending.
  if (in.indicators) {
    w.plain_key("indicators");
    w.object(*in.indicators);
  }
  w.plain_key("open_orders");
  w.begin_array(in.open_orders ? in.open_orders->size() : 0);
  if (in.open_orders) {
    for (const sdk::quant::Order& o : *in.open_orders) write_order(w, o);
  }
  w.end_array();
  w.plain_key("seq");
  w.number(in.seq);
  w.plain_key("session");
  w.text(session);
  w.end_object();
}

// Turns one action of the program into the engine's, or into a text that says why it was refused.
// Cancel and close carry the order id over as it came; the checks below concern new orders only.
// The error texts are fragments such as "an order for a quantity of 0", for the caller to build
// into its message.
Result<sdk::quant::Action, std::string> into_action(const WireAction& action, const std::vector<Uuid>& tickers,
                                                   const algorithm::OrderSource& orders) {
  if (const auto* cancel = std::get_if<WireCancelOrder>(&action)) {
    return sdk::quant::Action::cancel_order({}, cancel->order_id);
  }
  if (const auto* close = std::get_if<WireCloseOrder>(&action)) {
    return sdk::quant::Action::close_order({}, close->order_id);
  }
  // Submitting is the one alternative left after the two returns above. If WireAction gained
  // another without a branch of its own, std::get would throw std::bad_variant_access here.
  const WireNewOrder& o = std::get<WireSubmitOrder>(action).order;
  // The program may order only on tickers from the given list. With an empty list each new order
  // is refused.
  if (std::find(tickers.begin(), tickers.end(), o.ticker) == tickers.end()) {
    return std::unexpected(fmt::format("an order on {}, which this instance does not read", o.ticker.to_string()));
  }
  // Infinity is stopped by isfinite, zero and negative amounts by the comparison; NaN fails both.
  // A quantity of 0.001 passes, 0 and -1 do not.
  if (!std::isfinite(o.quantity) || !(o.quantity > 0.0)) {
    return std::unexpected(fmt::format("an order for a quantity of {}", json::float_display(o.quantity)));
  }
  // Leverage left out is passed on unset. When given, it must be finite and at least 1: exactly
  // 1.0 passes, 0.99 is refused. No upper bound is applied here.
  if (o.leverage && (!std::isfinite(*o.leverage) || !(*o.leverage >= 1.0))) {
    return std::unexpected(fmt::format("an order at a leverage of {}", json::float_display(*o.leverage)));
  }
  sdk::quant::NewOrder request;
  request.ticker = o.ticker;
  request.side = o.side;
  request.quantity = o.quantity;
  request.leverage = o.leverage;
  // For each alternative exactly one of the branches is compiled in. There is no fallback, so a
  // new WireOrderType alternative needs its own line, or the lambda would end without returning a
  // value.
  request.order_type = std::visit(
      [](const auto& t) -> sdk::quant::OrderType {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, WireMarket>) return sdk::quant::OrderType::market();
        if constexpr (std::is_same_v<T, WireLimit>) return sdk::quant::OrderType::limit(t.price);
        if constexpr (std::is_same_v<T, WireStopMarket>) return sdk::quant::OrderType::stop_market(t.stop_price);
        // The stop price goes first and the limit price second. Both are numbers, so swapping them
        // would still compile.
        if constexpr (std::is_same_v<T, WireStopLimit>) return sdk::quant::OrderType::stop_limit(t.stop_price, t.limit_price);
        if constexpr (std::is_same_v<T, WireTakeProfit>) return sdk::quant::OrderType::take_profit(t.trigger_price);
        if constexpr (std::is_same_v<T, WireStopLoss>) return sdk::quant::OrderType::stop_loss(t.trigger_price);
      },
      o.order_type);
  // Works like the order type above, with one line per alternative. Only good till date carries
  // data, the instant up to which the order stands.
  request.time_in_force = std::visit(
      [](const auto& t) -> sdk::quant::TimeInForce {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, WireGoodTillCanceled>) return sdk::quant::TimeInForce::good_till_canceled();
        if constexpr (std::is_same_v<T, WireImmediateOrCancel>) return sdk::quant::TimeInForce::immediate_or_cancel();
        if constexpr (std::is_same_v<T, WireFillOrKill>) return sdk::quant::TimeInForce::fill_or_kill();
        if constexpr (std::is_same_v<T, WireGoodTillDate>) return sdk::quant::TimeInForce::good_till_date(t.until);
      },
      o.time_in_force);
  // Reached only once the checks have passed, so a refused action never asks the order source for
  // an order.
  return sdk::quant::Action::submit_order({}, orders.from_request(request));
}

}  // namespace qv::engine::quant::remote
