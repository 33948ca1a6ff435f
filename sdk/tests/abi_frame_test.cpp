/*
 * Checks the binary frames exchanged with plug-ins, byte by byte. The layout test pins sizes and
 * offsets with offsetof, and the encode tests then read fields back at those literal offsets
 * through at, zero and id_at, so an encoder and its struct cannot drift together unnoticed. Later
 * tests cover the aligned buffer, the step and fills frames written into it, the reply frames read
 * out of it, the decoding of action records, and the conversion between instants and microseconds.
 * The tests share constants but no mutable state, so they can run in any order.
 */
#include "quarvelline/sdk/abi/frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qv::sdk::abi {
namespace {

using quant::Instant;
using quant::Order;
using quant::OrderSide;
using quant::TimeInForce;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Each parse result is dereferenced unchecked, so these literals must stay valid. The ids all
// differ, which makes a swap of two id fields show up as a failure.
const Uuid kTicker = *Uuid::parse("0b8c3f4e-1d2a-4e5f-9a6b-7c8d9e0f1a2b");
const Uuid kOrder = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kParent = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kOco = *Uuid::parse("01020304-0506-4708-890a-0b0c0d0e0f10");
const Uuid kAsset = *Uuid::parse("5d1e2f3a-4b5c-4d6e-8f7a-9b0c1d2e3f4a");
const Instant kNow = Instant(milliseconds(1'704'067'200'123));  // 2024-01-01T00:00:00.123Z
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row of a layout table: the field's name for the failure message, the offset the compiler
// gives, and the offset the format demands.
struct Offset {
  const char* field;
  std::size_t actual;
  std::size_t want;
};

// The size is compared as well as the offsets, because a change in the length of the last field or
// in tail padding would move no offset.
void expect_offsets(std::size_t size, std::size_t want_size, std::initializer_list<Offset> table) {
  EXPECT_EQ(size, want_size);
  for (const Offset& o : table) {
    SCOPED_TRACE(o.field);
    EXPECT_EQ(o.actual, o.want);
  }
}

// Turns the field name into a string too, so a failed row names its field without the name being
// typed twice.
#define QV_AT(type, field, want) Offset{#field, offsetof(type, field), want}

// The expected numbers are written out as literals and not computed from the structs, since
// plug-ins depend on them. A failure here means the wire format has changed, not merely a C++
// type.
TEST(FrameLayoutTest, EveryRecordHasItsDocumentedOffsets) {
  {
    SCOPED_TRACE("candle");
    // The reserved field starts at 104 and the record ends at 128, so 24 bytes are left over. Its
    // start and the total size have to change together.
    expect_offsets(sizeof(qv_candle_record), 128,
                   {QV_AT(qv_candle_record, ticker_id, 0), QV_AT(qv_candle_record, open_time, 16),
                    QV_AT(qv_candle_record, close_time, 24), QV_AT(qv_candle_record, open, 32),
                    QV_AT(qv_candle_record, high, 40), QV_AT(qv_candle_record, low, 48),
                    QV_AT(qv_candle_record, close, 56), QV_AT(qv_candle_record, volume, 64),
                    QV_AT(qv_candle_record, quote_asset_volume, 72),
                    QV_AT(qv_candle_record, taker_buy_base_asset_volume, 80),
                    QV_AT(qv_candle_record, taker_buy_quote_asset_volume, 88),
                    QV_AT(qv_candle_record, number_of_trades, 96), QV_AT(qv_candle_record, reserved, 104)});
  }
  {
    SCOPED_TRACE("holding");
    expect_offsets(sizeof(qv_holding_record), 48,
                   {QV_AT(qv_holding_record, asset_id, 0), QV_AT(qv_holding_record, free_collateral, 16),
                    QV_AT(qv_holding_record, frozen_collateral, 24), QV_AT(qv_holding_record, reserved, 32)});
  }
  {
    SCOPED_TRACE("order");
    // Ids of 16 bytes come first, then 8-byte numbers, then four one-byte tags at 136 to 139. The
    // four reserved bytes at 140 bring leverage to 144, a multiple of 8, without hidden padding.
    expect_offsets(sizeof(qv_order_record), 160,
                   {QV_AT(qv_order_record, order_id, 0), QV_AT(qv_order_record, parent_id, 16),
                    QV_AT(qv_order_record, oco_group, 32), QV_AT(qv_order_record, ticker_id, 48),
                    QV_AT(qv_order_record, quantity, 64), QV_AT(qv_order_record, trigger_price, 72),
                    QV_AT(qv_order_record, limit_price, 80), QV_AT(qv_order_record, filled_quantity, 88),
                    QV_AT(qv_order_record, filled_notional, 96), QV_AT(qv_order_record, fees_paid, 104),
                    QV_AT(qv_order_record, created_at, 112), QV_AT(qv_order_record, updated_at, 120),
                    QV_AT(qv_order_record, good_till, 128), QV_AT(qv_order_record, side, 136),
                    QV_AT(qv_order_record, order_type, 137), QV_AT(qv_order_record, status, 138),
                    QV_AT(qv_order_record, time_in_force, 139), QV_AT(qv_order_record, reserved, 140),
                    QV_AT(qv_order_record, leverage, 144), QV_AT(qv_order_record, reserved2, 152)});
  }
  {
    SCOPED_TRACE("account");
    // The leverage levels run from 56 to 120, which is 64 bytes or eight doubles. The 4-byte count
    // follows at 120 and the one-byte flags start at 124.
    expect_offsets(sizeof(qv_account_block), 144,
                   {QV_AT(qv_account_block, assets, 0), QV_AT(qv_account_block, liabilities, 8),
                    QV_AT(qv_account_block, equity, 16), QV_AT(qv_account_block, margin_level, 24),
                    QV_AT(qv_account_block, margin_call_level, 32), QV_AT(qv_account_block, normal_level, 40),
                    QV_AT(qv_account_block, liquidation_level, 48), QV_AT(qv_account_block, leverage_levels, 56),
                    QV_AT(qv_account_block, leverage_count, 120), QV_AT(qv_account_block, margin_call, 124),
                    QV_AT(qv_account_block, has_margin_terms, 125), QV_AT(qv_account_block, liquidated, 126),
                    QV_AT(qv_account_block, reserved, 127), QV_AT(qv_account_block, reserved2, 128)});
  }
  {
    SCOPED_TRACE("borrowing");
    expect_offsets(sizeof(qv_borrowing_record), 48,
                   {QV_AT(qv_borrowing_record, asset_id, 0), QV_AT(qv_borrowing_record, borrowed, 16),
                    QV_AT(qv_borrowing_record, interest, 24), QV_AT(qv_borrowing_record, reserved, 32)});
  }
  {
    SCOPED_TRACE("action");
    // The same pattern as the order record: one-byte tags at 80 to 83, then reserved bytes that
    // put leverage on a multiple of 8 at 88.
    expect_offsets(sizeof(qv_action_record), 112,
                   {QV_AT(qv_action_record, order_id, 0), QV_AT(qv_action_record, oco_group, 16),
                    QV_AT(qv_action_record, ticker_id, 32), QV_AT(qv_action_record, quantity, 48),
                    QV_AT(qv_action_record, trigger_price, 56), QV_AT(qv_action_record, limit_price, 64),
                    QV_AT(qv_action_record, good_till, 72), QV_AT(qv_action_record, kind, 80),
                    QV_AT(qv_action_record, side, 81), QV_AT(qv_action_record, order_type, 82),
                    QV_AT(qv_action_record, time_in_force, 83), QV_AT(qv_action_record, reserved, 84),
                    QV_AT(qv_action_record, leverage, 88), QV_AT(qv_action_record, reserved2, 96)});
  }
  {
    SCOPED_TRACE("fill");
    // The side is a single byte at 96, so the reserved bytes start at the odd offset 97 and fill
    // the remaining 23 bytes up to 120.
    expect_offsets(sizeof(qv_fill_record), 120,
                   {QV_AT(qv_fill_record, order_id, 0), QV_AT(qv_fill_record, parent_id, 16),
                    QV_AT(qv_fill_record, ticker_id, 32), QV_AT(qv_fill_record, fee_asset, 48),
                    QV_AT(qv_fill_record, price, 64), QV_AT(qv_fill_record, quantity, 72),
                    QV_AT(qv_fill_record, fee, 80), QV_AT(qv_fill_record, timestamp, 88),
                    QV_AT(qv_fill_record, side, 96), QV_AT(qv_fill_record, reserved, 97)});
  }
  {
    SCOPED_TRACE("headers");
    // All three headers take 16 bytes, so the records behind them start on an 8-byte boundary
    // whenever the buffer does.
    expect_offsets(sizeof(qv_step_header), 16,
                   {QV_AT(qv_step_header, candles, 0), QV_AT(qv_step_header, holdings, 4),
                    QV_AT(qv_step_header, orders, 8), QV_AT(qv_step_header, borrowings, 12)});
    expect_offsets(sizeof(qv_reply_header), 16, {QV_AT(qv_reply_header, actions, 0), QV_AT(qv_reply_header, values, 4)});
    expect_offsets(sizeof(qv_fills_header), 16, {QV_AT(qv_fills_header, fills, 0)});
  }
}

// Reads a little-endian value at a byte offset of a record, the way a plug-in in another
// language would.
template <class T, class Record>
T at(const Record& record, std::size_t offset) {
  T value;
  // Copying the bytes avoids the aliasing and alignment rules that a cast pointer would have to
  // meet. The value is taken in the host's byte order, and offset plus the size of T must stay
  // inside the record.
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&record) + offset, sizeof value);
  return value;
}

// Checks the half-open range from up to but not including to, so the end offsets in the tests
// equal the start of the next field or the record's size. An empty range counts as zero.
template <class Record>
bool zero(const Record& record, std::size_t from, std::size_t to) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  for (std::size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

template <class Record>
bool id_at(const Record& record, std::size_t offset, const Uuid& id) {
  // An id is stored as its 16 raw bytes in the order that bytes() gives, with no swapping of
  // groups.
  return std::memcmp(reinterpret_cast<const std::uint8_t*>(&record) + offset, id.bytes().data(), 16) == 0;
}

// The values differ from one another, so two fields written in each other's place cannot pass.
TEST(FrameEncodeTest, CandleAndFillPutEveryFieldAtItsOffset) {
  quant::OHLC c;
  c.open_time = Instant(milliseconds(1'704'067'200'000));
  c.close_time = Instant(milliseconds(1'704'070'799'999));
  c.open = 1;
  c.high = 2;
  c.low = 0.5;
  c.close = 1.5;
  c.volume = 10;
  c.quote_asset_volume = 15;
  c.taker_buy_base_asset_volume = 4;
  c.taker_buy_quote_asset_volume = 6;
  c.number_of_trades = 77;
  const qv_candle_record r = encode_candle(kTicker, c);
  EXPECT_TRUE(id_at(r, 0, kTicker));
  // Instants go out as microseconds since 1970, so the millisecond inputs above gain three zeros.
  EXPECT_EQ(at<std::int64_t>(r, 16), 1'704'067'200'000'000);
  EXPECT_EQ(at<std::int64_t>(r, 24), 1'704'070'799'999'000);
  // Listed in record order: entry i sits at 32 + 8 * i, which puts the first at 32 and the last,
  // 6, at 88.
  const double doubles[] = {1, 2, 0.5, 1.5, 10, 15, 4, 6};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(at<double>(r, 32 + 8 * i), doubles[i]) << i;
  EXPECT_EQ(at<std::uint64_t>(r, 96), 77u);
  // Reserved bytes must be written as zero, not left with whatever was in memory.
  EXPECT_TRUE(zero(r, 104, 128));

  // One microsecond before 1970 checks that the timestamp keeps its sign through encoding.
  quant::Fill fill{101.5, 0.25, 0.01, kAsset, Instant(microseconds(-1))};
  const qv_fill_record f = encode_fill(kOrder, kParent, kTicker, OrderSide::sell, fill);
  EXPECT_TRUE(id_at(f, 0, kOrder));
  EXPECT_TRUE(id_at(f, 16, kParent));
  EXPECT_TRUE(id_at(f, 32, kTicker));
  EXPECT_TRUE(id_at(f, 48, kAsset));
  EXPECT_EQ(at<double>(f, 64), 101.5);
  EXPECT_EQ(at<double>(f, 72), 0.25);
  EXPECT_EQ(at<double>(f, 80), 0.01);
  EXPECT_EQ(at<std::int64_t>(f, 88), -1);
  EXPECT_EQ(at<std::uint8_t>(f, 96), 1);
  EXPECT_TRUE(zero(f, 97, 120));
  // A fill without a parent has sixteen zero bytes in the parent slot, so an all-zero id means
  // none.
  EXPECT_TRUE(zero(encode_fill(kOrder, std::nullopt, kTicker, OrderSide::buy, fill), 16, 32));
}

// The first half runs through the order types to see which price slots are filled. The second half
// builds one order with every optional part set and follows its fills into the record.
TEST(FrameEncodeTest, OrdersCarryTheirPricesByTypeAndTheirFilledFigures) {
  struct Case {
    const char* name;
    quant::OrderType type;
    double trigger;  // NaN: absent
    double limit;
  };
  const Case cases[] = {
      {"market", quant::OrderType::market(), kNaN, kNaN},
      {"limit", quant::OrderType::limit(99), kNaN, 99},
      {"stop_market", quant::OrderType::stop_market(95), 95, kNaN},
      {"stop_limit", quant::OrderType::stop_limit(95, 94), 95, 94},
      {"take_profit", quant::OrderType::take_profit(120), 120, kNaN},
      {"stop_loss", quant::OrderType::stop_loss(80), 80, kNaN},
  };
  // Each type must fill just the slots it uses. A stop-limit order at 95 and 94 writes both, while
  // a limit order at 99 leaves the trigger slot as NaN.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Order order = Order::with_type(kTicker, OrderSide::sell, 2.5, c.type, TimeInForce::good_till_canceled(), kNow, kOrder);
    const qv_order_record r = encode_order(order);
    const double trigger = at<double>(r, 72);
    const double limit = at<double>(r, 80);
    if (std::isnan(c.trigger)) {
      // NaN never equals itself, so the bits are compared instead. This also pins one exact quiet
      // NaN pattern for an absent price, which an isnan check would not do.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(trigger), 0x7FF8000000000000u);
    } else {
      EXPECT_EQ(trigger, c.trigger);
    }
    if (std::isnan(c.limit)) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(limit), 0x7FF8000000000000u);
    } else {
      EXPECT_EQ(limit, c.limit);
    }
    EXPECT_EQ(at<std::uint8_t>(r, 137), order.order_type.code());
    // No fills and no totals: zero filled figures.
    EXPECT_EQ(at<double>(r, 88), 0.0);
    EXPECT_EQ(at<double>(r, 96), 0.0);
    EXPECT_EQ(at<double>(r, 104), 0.0);
  }

  Order order = Order::limit(kTicker, OrderSide::buy, 3, 100, TimeInForce::good_till_date(kNow + milliseconds(1000)), kNow,
                             kOrder);
  order.parent_id = kParent;
  order.oco_group = kOco;
  order.leverage = 2;
  order.mark_open(kNow + milliseconds(5));
  // Together the two fills give a quantity of 1 + 0.5 = 1.5 out of 3, a notional of 100 + 49 = 149
  // and fees of 0.15. The order therefore ends up partially filled, which the status check below
  // relies on.
  order.add_fill({100, 1, 0.1, kAsset, kNow}, kNow + milliseconds(6));
  order.add_fill({98, 0.5, 0.05, kAsset, kNow}, kNow + milliseconds(7));
  qv_order_record r = encode_order(order);
  EXPECT_TRUE(id_at(r, 0, kOrder));
  EXPECT_TRUE(id_at(r, 16, kParent));
  EXPECT_TRUE(id_at(r, 32, kOco));
  EXPECT_TRUE(id_at(r, 48, kTicker));
  EXPECT_EQ(at<double>(r, 64), 3.0);
  EXPECT_EQ(at<double>(r, 88), 1.5);
  EXPECT_EQ(at<double>(r, 96), 100.0 + 49.0);
  // The sum of 0.1 and 0.05 is not exact in binary, so this check allows a few units of rounding
  // where its neighbours compare exactly.
  EXPECT_DOUBLE_EQ(at<double>(r, 104), 0.15);
  EXPECT_EQ(at<std::int64_t>(r, 112), 1'704'067'200'123'000);
  // The latest change wins: the second fill came 7 ms after kNow, so .123 becomes .130, while
  // created_at stays at kNow.
  EXPECT_EQ(at<std::int64_t>(r, 120), 1'704'067'200'130'000);
  // The good-till date is kNow plus one second, in microseconds.
  EXPECT_EQ(at<std::int64_t>(r, 128), 1'704'067'201'123'000);
  EXPECT_EQ(at<std::uint8_t>(r, 136), 0);
  EXPECT_EQ(at<std::uint8_t>(r, 138), static_cast<std::uint8_t>(quant::OrderStatus::partially_filled));
  EXPECT_EQ(at<std::uint8_t>(r, 139), 3);
  EXPECT_EQ(at<double>(r, 144), 2.0);
  // Both reserved gaps are checked, the one before leverage and the one after it.
  EXPECT_TRUE(zero(r, 140, 144));
  EXPECT_TRUE(zero(r, 152, 160));

  // 7, 8 and 9 match none of the sums from the two fills still on the order, so adding the fills
  // up again would fail here.
  order.totals = quant::FillTotals{7, 8, 9};  // stored totals stand for the fills
  r = encode_order(order);
  EXPECT_EQ(at<double>(r, 88), 7.0);
  EXPECT_EQ(at<double>(r, 96), 8.0);
  EXPECT_EQ(at<double>(r, 104), 9.0);
}

// Absent margin terms and unused leverage slots are marked differently: the three term levels
// become NaN, while the leverage slots and their count stay zero. A reader tells the cases apart
// by the flag at 125.
TEST(FrameEncodeTest, AccountBlockCarriesAtMostEightLeverageLevelsAndNaNWithoutTerms) {
  quant::AccountView plain = quant::AccountView::empty();
  plain.assets = 10;
  plain.margin_call = true;
  qv_account_block r = encode_account(plain);
  EXPECT_EQ(at<double>(r, 0), 10.0);
  // The margin level of an empty account is written as infinity, so readers must accept a
  // non-finite number here that does not mean absent.
  EXPECT_EQ(at<double>(r, 24), kInf);
  for (std::size_t offset : {32u, 40u, 48u}) EXPECT_TRUE(std::isnan(at<double>(r, offset))) << offset;
  EXPECT_EQ(at<std::uint32_t>(r, 120), 0u);
  EXPECT_EQ(at<std::uint8_t>(r, 124), 1);
  EXPECT_EQ(at<std::uint8_t>(r, 125), 0);
  EXPECT_TRUE(zero(r, 56, 120));
  // The range starts at 127 because the byte before it is the liquidated flag, not padding.
  EXPECT_TRUE(zero(r, 127, 144));

  quant::AccountView margin = quant::AccountView::empty();
  // Ten levels go in but the record has eight slots, so 2 to 9 are kept, 10 and 11 are dropped,
  // and the count says 8 rather than 10.
  margin.terms = quant::MarginTerms{{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1.5, 2.0, 1.1};
  margin.liquidated = true;
  r = encode_account(margin);
  EXPECT_EQ(at<double>(r, 32), 1.5);
  EXPECT_EQ(at<double>(r, 40), 2.0);
  EXPECT_EQ(at<double>(r, 48), 1.1);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(at<double>(r, 56 + 8 * i), 2.0 + static_cast<double>(i));
  EXPECT_EQ(at<std::uint32_t>(r, 120), 8u);
  EXPECT_EQ(at<std::uint8_t>(r, 125), 1);
  EXPECT_EQ(at<std::uint8_t>(r, 126), 1);
}

// Initial capacity is rounded up to a multiple of 8 and is at least 8, so 0 gives 8 and 4097 gives
// 4104. A reserve beyond the capacity takes the larger of twice the old size and the rounded
// request: from 4096, asking for 5000 gives 8192 and asking for 20001 gives 20008. A smaller or
// equal request changes nothing.
TEST(FrameBufferTest, GrowsByTheDocumentedRules) {
  struct Case {
    std::size_t start;
    std::size_t reserve;  // 0: none
    std::size_t want;
  };
  const Case cases[] = {
      {0, 0, 8}, {1, 0, 8}, {8, 0, 8}, {4097, 0, 4104}, {4096, 5000, 8192}, {4096, 20000, 20000},
      {4096, 20001, 20008}, {4096, 4096, 4096}, {4096, 100, 4096}, {8, 9, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " then " << c.reserve);
    FrameBuffer buffer = FrameBuffer::with_capacity(c.start);
    if (c.reserve != 0) {
      // Fills the old storage with a non-zero pattern, so bytes carried over by a growing reserve
      // would be seen below.
      std::memset(buffer.data(), 0xAB, buffer.capacity());
      buffer.reserve(c.reserve);
    }
    EXPECT_EQ(buffer.capacity(), c.want);
    // Frames are read in place as records that hold doubles and 64-bit integers, so the storage
    // itself must start on an 8-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 8, 0u);
    // Comparing with start detects growth because the cases that reserve start at a multiple of 8,
    // where start and capacity are equal. Growth discards the old contents, so a caller must
    // reserve before writing.
    if (c.reserve > c.start) {
      for (std::size_t i = 0; i < buffer.capacity(); ++i) ASSERT_EQ(buffer.data()[i], 0) << i;  // grown: zero-filled
    }
  }
}

// Checks the smallest frame, then one with records in every section, then the refusals for too
// little room and for a misaligned start.
TEST(StepFrameTest, WritesTheRecordsInOrderAndRefusesSmallOrMisalignedRoom) {
  FrameBuffer buffer = FrameBuffer::with_capacity(4096);
  const qv_account_block account = encode_account(quant::AccountView::empty());
  auto empty = write_step_frame({{}, {}, {}, &account, {}}, buffer.data(), buffer.capacity());
  ASSERT_TRUE(empty) << empty.error().message();
  // Even with no records a frame holds the 16-byte header and the 144-byte account block, which
  // makes 160.
  EXPECT_EQ(*empty, 160u);
  EXPECT_EQ(step_frame_size(0, 0, 0, 0), 160u);
  // Views the header as an array of 16 bytes so that zero can take it as a record. All four counts
  // and any bytes between them must be 0.
  EXPECT_TRUE(zero(*reinterpret_cast<const std::uint8_t(*)[16]>(buffer.data()), 0, 16));
  EXPECT_EQ(std::memcmp(buffer.data() + 16, &account, sizeof account), 0);

  const qv_candle_record candles[] = {encode_candle(kTicker, {})};
  // Two holdings with different contents, so the test also sees the order within a section.
  const qv_holding_record holdings[] = {encode_holding(kAsset, {1, 2}), encode_holding(kTicker, {3, 4})};
  const qv_order_record orders[] = {encode_order(Order::market(kTicker, OrderSide::buy, 1, {}, kNow, kOrder))};
  const qv_borrowing_record borrowings[] = {encode_borrowing(kAsset, {5, 6})};
  auto full = write_step_frame({candles, holdings, orders, &account, borrowings}, buffer.data(), buffer.capacity());
  ASSERT_TRUE(full);
  // The sum is 592 bytes. The sections start at 16 for candles, 144 for holdings, 240 for orders,
  // 400 for the account and 544 for borrowings, each at the end of the one before.
  EXPECT_EQ(*full, 160u + 128 + 96 + 160 + 48);
  // In header order: candles, holdings, orders, borrowings. The account has no count, since a
  // frame always carries exactly one.
  const std::uint32_t counts[] = {1, 2, 1, 1};
  EXPECT_EQ(std::memcmp(buffer.data(), counts, 16), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 16, candles, 128), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 144, holdings, 96), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 240, orders, 160), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 400, &account, 144), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 544, borrowings, 48), 0);

  // 1120 bytes needed, 1000 given.
  std::vector<qv_order_record> six(6, orders[0]);
  auto small = write_step_frame({{}, {}, six, &account, {}}, buffer.data(), 1000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), FrameError::size_mismatch(1120, 1000));
  std::vector<qv_order_record> many(6, orders[0]);
  const qv_borrowing_record two[] = {borrowings[0], borrowings[0]};
  // Borrowings count towards the needed size too: 160 + 6 * 160 + 2 * 48 = 1216.
  auto exact = write_step_frame({{}, {}, many, &account, two}, buffer.data(), 1000);
  ASSERT_FALSE(exact);
  // size_mismatch takes the needed size first and the given size second, but the message states
  // them the other way round.
  EXPECT_EQ(exact.error().message(), "payload is 1000 bytes, but its header describes 1216");
  EXPECT_EQ(FrameError::size_mismatch(1200, 1000).message(), "payload is 1000 bytes, but its header describes 1200");

  // Moving on by 4 breaks the 8-byte alignment, and taking 8 off the capacity keeps the range
  // inside the buffer. There is still ample room for 160 bytes, so only the alignment can cause
  // the refusal.
  auto misaligned = write_step_frame({{}, {}, {}, &account, {}}, buffer.data() + 4, buffer.capacity() - 8);
  ASSERT_FALSE(misaligned);
  EXPECT_EQ(misaligned.error().message(), "buffer is not 8-aligned, so its records cannot be read in place");

  const qv_fill_record fills[] = {encode_fill(kOrder, std::nullopt, kTicker, OrderSide::buy, {})};
  auto fills_frame = write_fills_frame(fills, buffer.data(), buffer.capacity());
  ASSERT_TRUE(fills_frame);
  // The header takes 16 bytes and the fill 120. The last check offers 135, one byte too few, to
  // pin the boundary.
  EXPECT_EQ(*fills_frame, 136u);
  EXPECT_EQ(at<std::uint32_t>(*reinterpret_cast<const qv_fills_header*>(buffer.data()), 0), 1u);
  EXPECT_FALSE(write_fills_frame(fills, buffer.data(), 135));
}

// A reply frame built as a plug-in would write it.
struct Reply {
  // The constructor copies straight into this buffer, so the header, actions and values a test
  // passes in must fit in 4096 bytes together.
  FrameBuffer buffer = FrameBuffer::with_capacity(4096);
  std::size_t length = 0;

  // The announced counts are separate from the vectors, so a test can build a header that
  // disagrees with what follows it.
  Reply(std::vector<qv_action_record> actions, std::vector<double> values, std::uint32_t announced_actions,
        std::uint32_t announced_values) {
    qv_reply_header header{announced_actions, announced_values, {}};
    std::memcpy(buffer.data(), &header, sizeof header);
    // Serves as the write position while copying and ends as the number of bytes really written,
    // whatever the header announces.
    length = sizeof header;
    for (const auto& a : actions) {
      std::memcpy(buffer.data() + length, &a, sizeof a);
      length += sizeof a;
    }
    for (double v : values) {
      std::memcpy(buffer.data() + length, &v, sizeof v);
      length += sizeof v;
    }
  }
};

// The counts in a reply come from the plug-in, so the reader must compare the size they imply with
// the size given before it touches a record.
TEST(StepReplyTest, ChecksItsSizesBeforeAnythingIsRead) {
  qv_action_record cancel{};
  cancel.kind = QV_ACTION_CANCEL_ORDER;
  Reply good({cancel}, {1.5, 2.5}, 1, 2);
  // This reply needs 16 + 112 + 2 * 8 = 144 bytes and is offered 168. The size is a lower bound,
  // so a host can pass a whole buffer without knowing the exact length.
  auto read = read_step_reply(good.buffer.data(), good.length + 24);  // longer than needed: accepted
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->action_count(), 1u);
  std::vector<double> values;
  read->copy_values(values);
  EXPECT_EQ(values, (std::vector<double>{1.5, 2.5}));

  auto short_header = read_step_reply(good.buffer.data(), 15);
  ASSERT_FALSE(short_header);
  // Below 16 bytes the counts cannot be read, so the error names the header's own size as the need
  // and not the 144 of the full reply.
  EXPECT_EQ(short_header.error(), FrameError::size_mismatch(16, 15));
  auto twelve = read_step_reply(good.buffer.data(), 12);
  EXPECT_EQ(twelve.error().message(), "payload is 12 bytes, but its header describes 16");

  Reply lying({cancel}, {}, 3, 0);  // announces more records than it carries
  auto short_body = read_step_reply(lying.buffer.data(), lying.length);
  ASSERT_FALSE(short_body);
  // Three announced actions need 16 + 336 = 352 bytes, but the reply carries one action and so has
  // 128.
  EXPECT_EQ(short_body.error(), FrameError::size_mismatch(16 + 3 * 112, 128));

  Reply huge({}, {}, 0xFFFFFFFFu, 0xFFFFFFFFu);  // counts that overflow 32 bits when multiplied
  auto overflow = read_step_reply(huge.buffer.data(), huge.length);
  ASSERT_FALSE(overflow);
  // The ull suffixes make the expected size a 64-bit sum. In 32 bits the products would wrap to a
  // smaller number, and the size in the error would be wrong.
  EXPECT_EQ(overflow.error(), FrameError::size_mismatch(16 + 112ull * 0xFFFFFFFFu + 8ull * 0xFFFFFFFFu, 16));

  // The error is about alignment although 100 bytes are also too few for this reply, so alignment
  // is reported ahead of size.
  EXPECT_EQ(read_step_reply(good.buffer.data() + 1, 100).error(), FrameError::misaligned());
}

// Builds a sell order that is valid apart from what the caller changes. The record starts zeroed,
// so it has no OCO group and a time-in-force tag of 0, which decodes without error.
qv_action_record submit(std::uint8_t type, double trigger, double limit) {
  qv_action_record r{};
  r.kind = QV_ACTION_SUBMIT_ORDER;
  put_id(r.ticker_id, kTicker);
  r.quantity = 2;
  r.side = QV_SIDE_SELL;
  r.order_type = type;
  r.trigger_price = trigger;
  r.limit_price = limit;
  r.leverage = 1;
  return r;
}

TEST(DecodeActionTest, RefusesUnknownTagsAndMissingPrices) {
  struct Case {
    const char* name;
    qv_action_record record;
    // Empty when the record should decode; the order type is compared only then.
    std::optional<FrameError> want;
    quant::OrderType type = quant::OrderType::market();
  };
  // Takes the record by value and returns the changed copy, so each table row can alter one field
  // in place.
  auto with = [](qv_action_record r, auto change) {
    change(r);
    return r;
  };
  // Tags are tried just outside their accepted range, such as kinds 0 and 4 or side 2. A price is
  // missing when it is NaN or infinite, but only if the type uses it: a limit order with a NaN
  // trigger is fine, and a market order ignores both. The last row has a microsecond count too
  // large for an Instant.
  const std::vector<Case> cases = {
      {"kind 0", with(submit(0, kNaN, kNaN), [](auto& r) { r.kind = 0; }), FrameError::unknown_tag("action kind", 0)},
      {"kind 4", with(submit(0, kNaN, kNaN), [](auto& r) { r.kind = 4; }), FrameError::unknown_tag("action kind", 4)},
      {"side 2", with(submit(0, kNaN, kNaN), [](auto& r) { r.side = 2; }), FrameError::unknown_tag("side", 2)},
      {"type 6", submit(6, 1, 1), FrameError::unknown_tag("order type", 6)},
      {"tif 4", with(submit(0, kNaN, kNaN), [](auto& r) { r.time_in_force = 4; }),
       FrameError::unknown_tag("time in force", 4)},
      {"market ignores prices", submit(QV_ORDER_TYPE_MARKET, kNaN, kInf), std::nullopt},
      {"limit NaN", submit(QV_ORDER_TYPE_LIMIT, 5, kNaN), FrameError::missing_price("limit")},
      {"limit infinite", submit(QV_ORDER_TYPE_LIMIT, 5, kInf), FrameError::missing_price("limit")},
      {"limit", submit(QV_ORDER_TYPE_LIMIT, kNaN, 99), std::nullopt, quant::OrderType::limit(99)},
      {"stop market", submit(QV_ORDER_TYPE_STOP_MARKET, kNaN, 1), FrameError::missing_price("stop-market")},
      {"stop limit without limit", submit(QV_ORDER_TYPE_STOP_LIMIT, 95, kNaN), FrameError::missing_price("stop-limit")},
      {"stop limit", submit(QV_ORDER_TYPE_STOP_LIMIT, 95, 94), std::nullopt, quant::OrderType::stop_limit(95, 94)},
      {"take profit", submit(QV_ORDER_TYPE_TAKE_PROFIT, -kInf, 1), FrameError::missing_price("take-profit")},
      {"stop loss", submit(QV_ORDER_TYPE_STOP_LOSS, kNaN, 1), FrameError::missing_price("stop-loss")},
      {"stop loss priced", submit(QV_ORDER_TYPE_STOP_LOSS, 80, kNaN), std::nullopt, quant::OrderType::stop_loss(80)},
      {"gtd beyond the calendar",
       with(submit(0, kNaN, kNaN), [](auto& r) { r.time_in_force = 3, r.good_till = std::numeric_limits<std::int64_t>::max(); }),
       FrameError::bad_timestamp(std::numeric_limits<std::int64_t>::max())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new generator for each case makes drawn() count only what this one decode used.
    SeededRandom ids(1);
    auto decoded = decode_action(c.record, kNow, ids);
    if (c.want) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.want);
      EXPECT_EQ(ids.drawn(), 0u);  // no id is spent on a record that is refused
    } else {
      ASSERT_TRUE(decoded) << decoded.error().message();
      const auto* s = std::get_if<quant::Action::SubmitOrder>(&decoded->value);
      // get_if gives null when the action is of another kind, so this stops the test before s is
      // dereferenced.
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->order.order_type, c.type);
      EXPECT_EQ(s->order.side, OrderSide::sell);
      EXPECT_EQ(s->order.ticker, kTicker);
      EXPECT_EQ(s->order.created_at, kNow);
      EXPECT_EQ(s->order.status, quant::OrderStatus::pending);
    }
  }
  EXPECT_EQ(FrameError::unknown_tag("side", 2).message(), "unknown side tag 2");
  EXPECT_EQ(FrameError::missing_price("limit").message(), "a limit order needs a price this record does not carry");
  EXPECT_EQ(FrameError::bad_timestamp(-5).message(), "timestamp -5 is not a representable instant");
}

// Covers what the refusal table leaves out: the other two action kinds, the leverage rule, the OCO
// group, dated orders and where new order ids come from.
TEST(DecodeActionTest, ReadsCancelCloseOcoLeverageAndGoodTillDate) {
  SeededRandom ids(3);
  qv_action_record cancel{};
  cancel.kind = QV_ACTION_CANCEL_ORDER;
  put_id(cancel.order_id, kOrder);
  cancel.side = 9;  // ignored for cancel and close
  // Only the kind and the order id matter here. The invalid side of 9 would be refused in a submit
  // record, which shows that the tags are checked per kind.
  EXPECT_EQ(*decode_action(cancel, kNow, ids), quant::Action::cancel_order({}, kOrder));
  cancel.kind = QV_ACTION_CLOSE_ORDER;
  EXPECT_EQ(*decode_action(cancel, kNow, ids), quant::Action::close_order({}, kOrder));

  struct Case {
    double given;
    double want;
  };
  // Leverage that is below 1 or not finite is replaced by 1 and not refused, unlike a bad price. 3
  // passes through unchanged.
  for (const Case& c : {Case{0.5, 1}, Case{kNaN, 1}, Case{kInf, 1}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.given);
    qv_action_record r = submit(QV_ORDER_TYPE_MARKET, kNaN, kNaN);
    r.leverage = c.given;
    auto decoded = decode_action(r, kNow, ids);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<quant::Action::SubmitOrder>(decoded->value).order.leverage, c.want);
  }

  qv_action_record r = submit(QV_ORDER_TYPE_LIMIT, kNaN, 10);
  put_id(r.oco_group, kOco);
  r.time_in_force = QV_TIF_GOOD_TILL_DATE;
  r.good_till = -1'500'000;  // before 1970: floor division
  // The loop above has already used ids to decode orders, so a new generator with the same seed is
  // needed to predict the id of the next order.
  SeededRandom expected_ids(3);
  auto decoded = decode_action(r, kNow, expected_ids);
  ASSERT_TRUE(decoded);
  // This reference points into decoded, so it must not be used after decoded is assigned again
  // below. The later checks fetch the order anew for that reason.
  const Order& order = std::get<quant::Action::SubmitOrder>(decoded->value).order;
  EXPECT_EQ(order.oco_group, kOco);
  EXPECT_EQ(order.time_in_force, TimeInForce::good_till_date(Instant(microseconds(-1'500'000))));
  // The new order takes the first UUID that seed 3 yields, so a run with the same seed gives its
  // orders the same ids.
  EXPECT_EQ(order.id, SeededRandom(3).uuid_v4());
  r.time_in_force = QV_TIF_FILL_OR_KILL;
  // Sixteen zero bytes stand for no group, so the decoded order has an empty optional and not an
  // all-zero id.
  std::memset(r.oco_group, 0, 16);
  // good_till is still set in the record but has no effect, as the time in force is no longer a
  // date.
  decoded = decode_action(r, kNow, ids);
  EXPECT_EQ(std::get<quant::Action::SubmitOrder>(decoded->value).order.oco_group, std::nullopt);
  EXPECT_EQ(std::get<quant::Action::SubmitOrder>(decoded->value).order.time_in_force, TimeInForce::fill_or_kill());
}

// Rounding always goes down, not towards zero: 1999 ns gives 1, but -1 ns gives -1 and -1001 ns
// gives -2. Truncation would move times before 1970 forward.
TEST(FrameTimeTest, MicrosecondsFloorAndComeBack) {
  struct Case {
    Instant at;
    std::int64_t micros;
  };
  const Case cases[] = {
      {Instant(std::chrono::nanoseconds(0)), 0},
      {Instant(std::chrono::nanoseconds(1999)), 1},
      {Instant(std::chrono::nanoseconds(-1)), -1},
      {Instant(std::chrono::nanoseconds(-1000)), -1},
      {Instant(std::chrono::nanoseconds(-1001)), -2},
      {kNow, 1'704'067'200'123'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(to_micros(c.at), c.micros);
    // Anything finer than a microsecond is lost on the way out, so the returned instant is
    // compared with the floored original and not with the original itself.
    EXPECT_EQ(*from_micros(c.micros), std::chrono::floor<microseconds>(c.at));
  }
  // An instant counts nanoseconds in 64 bits, so microseconds are multiplied by 1000 and must stay
  // within that range. The largest accepted value is the 64-bit maximum divided by 1000, and one
  // more is refused instead of wrapping.
  EXPECT_FALSE(from_micros(std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(from_micros(std::numeric_limits<std::int64_t>::max() / 1000 + 1));
  EXPECT_TRUE(from_micros(std::numeric_limits<std::int64_t>::max() / 1000));
}

}  // namespace
}  // namespace qv::sdk::abi
