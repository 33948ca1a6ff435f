/*
 * Translates between the quant types and flat little-endian records laid end to end in
 * 8-byte-aligned buffers. Outbound, the encoders fill fixed-size records, and the two frame
 * writers check alignment, counts and capacity before they copy a header and the records behind
 * it. Inbound, read_step_reply checks a buffer against the counts in its own header, StepReply
 * finds actions and values by offsets from those counts, and decode_action turns one action record
 * into a quant::Action or a FrameError. Missing values travel as markers, a NaN for a price and
 * sixteen zero bytes for an id.
 */
#include "quarvelline/sdk/abi/frame.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qv::sdk::abi {

static_assert(std::endian::native == std::endian::little, "the frames are little-endian and written in place");

namespace {

using quant::Order;
using quant::OrderType;
using quant::TimeInForce;

// Written as a bit pattern so that the same quiet NaN is sent for every missing price.
constexpr double kAbsent = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
constexpr std::size_t kAlignment = 8;

bool aligned(const void* at) { return reinterpret_cast<std::uintptr_t>(at) % kAlignment == 0; }

// Rounds up to a multiple of 8 and never below 8: 0 gives 8, 9 gives 16, 16 stays 16. A
// zero-capacity buffer therefore still owns one word.
std::size_t round_up(std::size_t n) {
  const std::size_t at_least = std::max<std::size_t>(n, kAlignment);
  // Adding 7 this close to the maximum would wrap round to a tiny size, so the result stops at the
  // largest multiple of 8.
  if (at_least > std::numeric_limits<std::size_t>::max() - (kAlignment - 1)) {
    return std::numeric_limits<std::size_t>::max() & ~(kAlignment - 1);
  }
  return (at_least + kAlignment - 1) & ~(kAlignment - 1);
}

// NaN and both infinities all count as a missing price, not just the exact pattern of kAbsent.
std::optional<double> present(double price) {
  if (!std::isfinite(price)) return std::nullopt;
  return price;
}

// Moves the caller's cursor past what it wrote, so the order of the put calls is the layout of the
// frame. It does no bounds check; the caller must have compared the whole frame with the capacity
// first.
template <class Record>
void put(std::uint8_t*& at, std::span<const Record> records) {
  // An empty span may hold a null pointer, which memcpy should not be given even for zero bytes.
  if (records.empty()) return;
  std::memcpy(at, records.data(), records.size_bytes());
  at += records.size_bytes();
}

}  // namespace

FrameBuffer FrameBuffer::with_capacity(std::size_t n) {
  FrameBuffer buffer;
  buffer.allocate(round_up(n));
  return buffer;
}

// Grows to at least twice the old capacity, which keeps repeated small increases cheap: from 64, a
// request for 65 gives 128 and one for 200 gives 200. Growth discards the contents, so reserve
// before writing a frame.
void FrameBuffer::reserve(std::size_t needed) {
  if (needed <= capacity_) return;
  // Above half the range doubling would overflow, so the old capacity stands and the request alone
  // decides the size.
  const std::size_t doubled = capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? capacity_ : 2 * capacity_;
  allocate(round_up(std::max(doubled, needed)));
}

// Expects a multiple of 8, which both callers get from round_up; the division would otherwise drop
// the tail that capacity_ still counts. Storage made of 64-bit words gives the alignment the frame
// functions insist on.
void FrameBuffer::allocate(std::size_t bytes) {
  words_.reset();  // the old contents do not survive; free them before taking the new room
  words_ = std::make_unique<std::uint64_t[]>(bytes / kAlignment);  // value-initialised: zero
  capacity_ = bytes;
}

// Floor rounds towards the past on both sides of the epoch: 1999 ns becomes 1 and -1 ns becomes
// -1, where plain truncation would give 0.
std::int64_t to_micros(quant::Instant at) {
  return std::chrono::floor<std::chrono::microseconds>(at).time_since_epoch().count();
}

Result<quant::Instant, FrameError> from_micros(std::int64_t micros) {
  // Bounds the input so that the multiplication by 1000 below cannot overflow a signed 64-bit
  // integer in either direction.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (micros > kLimit || micros < -kLimit) return std::unexpected(FrameError::bad_timestamp(micros));
  return quant::Instant(std::chrono::nanoseconds(micros * 1000));
}

void put_id(std::uint8_t (&out)[16], const Uuid& id) { std::memcpy(out, id.bytes().data(), 16); }

Uuid id_of(const std::uint8_t (&bytes)[16]) {
  std::array<std::uint8_t, 16> copy{};
  std::memcpy(copy.data(), bytes, 16);
  return Uuid(copy);
}

// Reverses the encoders' habit of leaving an absent id zeroed.
std::optional<Uuid> optional_id_of(const std::uint8_t (&bytes)[16]) {
  if (std::all_of(std::begin(bytes), std::end(bytes), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return id_of(bytes);
}

qv_candle_record encode_candle(const quant::TickerId& ticker, const quant::OHLC& candle) {
  qv_candle_record r{};
  put_id(r.ticker_id, ticker);
  r.open_time = to_micros(candle.open_time);
  r.close_time = to_micros(candle.close_time);
  r.open = candle.open;
  r.high = candle.high;
  r.low = candle.low;
  r.close = candle.close;
  r.volume = candle.volume;
  r.quote_asset_volume = candle.quote_asset_volume;
  r.taker_buy_base_asset_volume = candle.taker_buy_base_asset_volume;
  r.taker_buy_quote_asset_volume = candle.taker_buy_quote_asset_volume;
  r.number_of_trades = candle.number_of_trades;
  return r;
}

qv_holding_record encode_holding(const quant::AssetId& asset, const quant::Holding& holding) {
  qv_holding_record r{};
  put_id(r.asset_id, asset);
  r.free_collateral = holding.free_collateral;
  r.frozen_collateral = holding.frozen_collateral;
  return r;
}

// Starts from a zeroed record, so an order without a parent or OCO group sends zero ids. Both
// prices start as kAbsent and only those the order type uses are filled: a stop-limit sets two, a
// limit or a stop sets one, and a market order sets none.
qv_order_record encode_order(const Order& order) {
  qv_order_record r{};
  put_id(r.order_id, order.id);
  if (order.parent_id) put_id(r.parent_id, *order.parent_id);
  if (order.oco_group) put_id(r.oco_group, *order.oco_group);
  put_id(r.ticker_id, order.ticker);
  r.quantity = order.quantity;
  r.trigger_price = kAbsent;
  r.limit_price = kAbsent;
  if (const auto* limit = order.order_type.get_if<OrderType::Limit>()) {
    r.limit_price = limit->price;
  } else if (const auto* stop = order.order_type.get_if<OrderType::StopMarket>()) {
    r.trigger_price = stop->stop_price;
  } else if (const auto* stop_limit = order.order_type.get_if<OrderType::StopLimit>()) {
    r.trigger_price = stop_limit->stop_price;
    r.limit_price = stop_limit->limit_price;
  } else if (const auto* take = order.order_type.get_if<OrderType::TakeProfit>()) {
    r.trigger_price = take->trigger_price;
  } else if (const auto* loss = order.order_type.get_if<OrderType::StopLoss>()) {
    r.trigger_price = loss->trigger_price;
  }
  r.filled_quantity = order.filled_quantity();
  r.filled_notional = order.notional();
  r.fees_paid = order.total_fees();
  r.created_at = to_micros(order.created_at);
  r.updated_at = to_micros(order.updated_at);
  // Without an end time good_till stays 0, which is also how the epoch itself encodes; the
  // time_in_force byte tells the two apart.
  if (auto until = order.time_in_force.until()) r.good_till = to_micros(*until);
  // These bytes carry the enums' own numeric values, so renumbering an enumerator changes the
  // frame. decode_action casts the side straight back.
  r.side = static_cast<std::uint8_t>(order.side);
  r.order_type = order.order_type.code();
  r.status = static_cast<std::uint8_t>(order.status);
  r.time_in_force = static_cast<std::uint8_t>(order.time_in_force.kind());
  r.leverage = order.leverage;
  return r;
}

qv_account_block encode_account(const quant::AccountView& account) {
  qv_account_block r{};
  r.assets = account.assets;
  r.liabilities = account.liabilities;
  r.equity = account.equity;
  r.margin_level = account.margin_level;
  // Without margin terms the three levels stay NaN and has_margin_terms stays 0, so a reader
  // cannot take them for real thresholds of zero.
  r.margin_call_level = kAbsent;
  r.normal_level = kAbsent;
  r.liquidation_level = kAbsent;
  if (account.terms) {
    r.margin_call_level = account.terms->margin_call_level;
    r.normal_level = account.terms->normal_level;
    r.liquidation_level = account.terms->liquidation_level;
    // At most eight levels are sent: a list of ten sends its first eight and a leverage_count of
    // 8, while a list of three leaves the remaining slots zero.
    const std::size_t n = std::min<std::size_t>(account.terms->leverage_levels.size(), 8);
    for (std::size_t i = 0; i < n; ++i) r.leverage_levels[i] = account.terms->leverage_levels[i];
    r.leverage_count = static_cast<std::uint32_t>(n);
    r.has_margin_terms = 1;
  }
  r.margin_call = account.margin_call ? 1 : 0;
  r.liquidated = account.liquidated ? 1 : 0;
  return r;
}

qv_borrowing_record encode_borrowing(const quant::AssetId& asset, const quant::Liability& liability) {
  qv_borrowing_record r{};
  put_id(r.asset_id, asset);
  r.borrowed = liability.borrowed;
  r.interest = liability.interest;
  return r;
}

qv_fill_record encode_fill(const quant::OrderId& order_id, const std::optional<quant::OrderId>& parent_id,
                           const quant::TickerId& ticker, quant::OrderSide side, const quant::Fill& fill) {
  qv_fill_record r{};
  put_id(r.order_id, order_id);
  if (parent_id) put_id(r.parent_id, *parent_id);
  put_id(r.ticker_id, ticker);
  put_id(r.fee_asset, fill.fee_asset);
  r.price = fill.price;
  r.quantity = fill.quantity;
  r.fee = fill.fee;
  r.timestamp = to_micros(fill.timestamp);
  r.side = static_cast<std::uint8_t>(side);
  return r;
}

// Adds the fixed part to the bytes of each record kind: 2 candles and 1 holding need the base plus
// 256 + 48 = 304. The multipliers must equal the record sizes, because write_step_frame advances
// by the real sizes and trusts this total. Counts are cut to 32 bits here, so a caller must reject
// larger ones beforehand.
std::uint64_t step_frame_size(std::size_t candles, std::size_t holdings, std::size_t orders, std::size_t borrowings) {
  return QV_STEP_FRAME_BASE_BYTES + 128 * std::uint64_t{static_cast<std::uint32_t>(candles)} +
         48 * std::uint64_t{static_cast<std::uint32_t>(holdings)} + 160 * std::uint64_t{static_cast<std::uint32_t>(orders)} +
         48 * std::uint64_t{static_cast<std::uint32_t>(borrowings)};
}

// Lays out the header, candles, holdings, orders, account block and borrowings in that order.
// Every check comes before the first write, so a failure leaves the destination untouched. Success
// returns the bytes used, which may be less than the capacity.
Result<std::size_t, FrameError> write_step_frame(const StepRecords& records, std::uint8_t* destination, std::size_t capacity) {
  if (!aligned(destination)) return std::unexpected(FrameError::misaligned());
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  // Must precede the size computation: a count of 4294967296 would be cut to 0 there and in the
  // header, while put would still copy every record.
  if (records.candles.size() > kMaxCount || records.holdings.size() > kMaxCount || records.orders.size() > kMaxCount ||
      records.borrowings.size() > kMaxCount) {
    return std::unexpected(FrameError::size_mismatch(std::numeric_limits<std::uint64_t>::max(), capacity));
  }
  const std::uint64_t needed =
      step_frame_size(records.candles.size(), records.holdings.size(), records.orders.size(), records.borrowings.size());
  if (capacity < needed) return std::unexpected(FrameError::size_mismatch(needed, capacity));
  qv_step_header header{};
  header.candles = static_cast<std::uint32_t>(records.candles.size());
  header.holdings = static_cast<std::uint32_t>(records.holdings.size());
  header.orders = static_cast<std::uint32_t>(records.orders.size());
  header.borrowings = static_cast<std::uint32_t>(records.borrowings.size());
  std::uint8_t* at = destination;
  std::memcpy(at, &header, sizeof header);
  at += sizeof header;
  put(at, records.candles);
  put(at, records.holdings);
  put(at, records.orders);
  // The account block is present even without an account, as zeros, so the offset of the
  // borrowings depends on the header counts alone.
  const qv_account_block none{};
  std::memcpy(at, records.account != nullptr ? records.account : &none, sizeof(qv_account_block));
  at += sizeof(qv_account_block);
  put(at, records.borrowings);
  return static_cast<std::size_t>(needed);
}

std::uint64_t fills_frame_size(std::size_t fills) {
  return sizeof(qv_fills_header) + sizeof(qv_fill_record) * std::uint64_t{static_cast<std::uint32_t>(fills)};
}

Result<std::size_t, FrameError> write_fills_frame(std::span<const qv_fill_record> fills, std::uint8_t* destination,
                                                  std::size_t capacity) {
  if (!aligned(destination)) return std::unexpected(FrameError::misaligned());
  // Same guard as in write_step_frame, since fills_frame_size also cuts the count to 32 bits.
  if (fills.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(FrameError::size_mismatch(std::numeric_limits<std::uint64_t>::max(), capacity));
  }
  const std::uint64_t needed = fills_frame_size(fills.size());
  if (capacity < needed) return std::unexpected(FrameError::size_mismatch(needed, capacity));
  qv_fills_header header{};
  header.fills = static_cast<std::uint32_t>(fills.size());
  std::uint8_t* at = destination;
  std::memcpy(at, &header, sizeof header);
  at += sizeof header;
  put(at, fills);
  return static_cast<std::size_t>(needed);
}

// The index is not checked here, so it must be below the action count that read_step_reply
// validated. The bytes are copied out rather than accessed through a cast pointer.
qv_action_record StepReply::action(std::uint32_t i) const {
  qv_action_record r;
  std::memcpy(&r, buffer_ + sizeof(qv_reply_header) + sizeof(qv_action_record) * std::size_t{i}, sizeof r);
  return r;
}

// Replaces the contents of out, which lets a caller reuse one vector across replies. The values
// start right after the last action record.
void StepReply::copy_values(std::vector<double>& out) const {
  out.resize(values_);
  if (values_ == 0) return;
  std::memcpy(out.data(), buffer_ + sizeof(qv_reply_header) + sizeof(qv_action_record) * std::size_t{actions_},
              sizeof(double) * std::size_t{values_});
}

Result<StepReply, FrameError> read_step_reply(const std::uint8_t* buffer, std::size_t length) {
  if (!aligned(buffer)) return std::unexpected(FrameError::misaligned());
  // The header must fit before its counts can be read; only then can the full length be worked
  // out.
  if (length < sizeof(qv_reply_header)) return std::unexpected(FrameError::size_mismatch(sizeof(qv_reply_header), length));
  qv_reply_header header;
  std::memcpy(&header, buffer, sizeof header);
  // Computed in 64 bits from counts the buffer itself supplies, before any record is touched. A
  // buffer longer than this is accepted and its tail ignored.
  const std::uint64_t needed =
      sizeof(qv_reply_header) + sizeof(qv_action_record) * std::uint64_t{header.actions} + 8 * std::uint64_t{header.values};
  if (length < needed) return std::unexpected(FrameError::size_mismatch(needed, length));
  return StepReply(buffer, header.actions, header.values);
}

// Cancel and close need only the order id and ignore the other fields. A submit goes on to build a
// new order whose id is drawn from ids, not taken from the record.
Result<quant::Action, FrameError> decode_action(const qv_action_record& record, quant::Instant now, RandomSource& ids) {
  switch (record.kind) {
    case QV_ACTION_CANCEL_ORDER: return quant::Action::cancel_order({}, id_of(record.order_id));
    case QV_ACTION_CLOSE_ORDER: return quant::Action::close_order({}, id_of(record.order_id));
    case QV_ACTION_SUBMIT_ORDER: break;
    default: return std::unexpected(FrameError::unknown_tag("action kind", record.kind));
  }
  // Checked here because the byte is cast to OrderSide further down, where an unknown value would
  // go unnoticed.
  if (record.side > 1) return std::unexpected(FrameError::unknown_tag("side", record.side));
  if (record.order_type > 5) return std::unexpected(FrameError::unknown_tag("order type", record.order_type));
  const std::optional<double> trigger = present(record.trigger_price);
  const std::optional<double> limit = present(record.limit_price);
  OrderType type = OrderType::market();
  switch (record.order_type) {
    case QV_ORDER_TYPE_MARKET: break;
    case QV_ORDER_TYPE_LIMIT:
      if (!limit) return std::unexpected(FrameError::missing_price("limit"));
      type = OrderType::limit(*limit);
      break;
    case QV_ORDER_TYPE_STOP_MARKET:
      if (!trigger) return std::unexpected(FrameError::missing_price("stop-market"));
      type = OrderType::stop_market(*trigger);
      break;
    case QV_ORDER_TYPE_STOP_LIMIT:
      if (!trigger || !limit) return std::unexpected(FrameError::missing_price("stop-limit"));
      type = OrderType::stop_limit(*trigger, *limit);
      break;
    case QV_ORDER_TYPE_TAKE_PROFIT:
      if (!trigger) return std::unexpected(FrameError::missing_price("take-profit"));
      type = OrderType::take_profit(*trigger);
      break;
    // Stop-loss lands here, since codes above 5 were turned away earlier. A new order type needs
    // its own case as well as a higher limit in that check.
    default:
      if (!trigger) return std::unexpected(FrameError::missing_price("stop-loss"));
      type = OrderType::stop_loss(*trigger);
      break;
  }
  TimeInForce tif;
  switch (record.time_in_force) {
    case QV_TIF_GOOD_TILL_CANCELED: tif = TimeInForce::good_till_canceled(); break;
    case QV_TIF_IMMEDIATE_OR_CANCEL: tif = TimeInForce::immediate_or_cancel(); break;
    case QV_TIF_FILL_OR_KILL: tif = TimeInForce::fill_or_kill(); break;
    // good_till is read for this kind alone, so an out-of-range timestamp fails the decode only
    // when it matters.
    case QV_TIF_GOOD_TILL_DATE: {
      auto until = from_micros(record.good_till);
      if (!until) return std::unexpected(until.error());
      tif = TimeInForce::good_till_date(*until);
      break;
    }
    default: return std::unexpected(FrameError::unknown_tag("time in force", record.time_in_force));
  }
  Order order = Order::with_type(id_of(record.ticker_id), static_cast<quant::OrderSide>(record.side), record.quantity,
                                 type, tif, now, ids.uuid_v4());
  order.oco_group = optional_id_of(record.oco_group);
  // NaN, infinity and anything under 1 fall back to no leverage: 0 and 0.5 become 1, while 3 stays
  // 3.
  order.leverage = std::isfinite(record.leverage) && record.leverage >= 1.0 ? record.leverage : 1.0;
  return quant::Action::submit_order({}, std::move(order));
}

}  // namespace qv::sdk::abi
