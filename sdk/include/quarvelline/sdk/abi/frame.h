#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/random.h"
#include "quarvelline/plugin_abi.h"
#include "quarvelline/sdk/quant/account.h"
#include "quarvelline/sdk/quant/ohlc.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::sdk::abi {

enum class FrameErrorKind : std::uint8_t { UnknownTag, BadTimestamp, MissingPrice, SizeMismatch, Misaligned };

// Why a frame could not be written or read.
class FrameError : public TabledError<FrameError, FrameErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::UnknownTag, "unknown {} tag {}"},                                // what, tag
      Form{Kind::BadTimestamp, "timestamp {} is not a representable instant"},     // microseconds
      Form{Kind::MissingPrice, "a {} order needs a price this record does not carry"},
      Form{Kind::SizeMismatch, "payload is {1} bytes, but its header describes {0}"},  // needed, actual
      Form{Kind::Misaligned, "buffer is not 8-aligned, so its records cannot be read in place"},
  };

  // `what` is "action kind", "side", "order type" or "time in force".
  static FrameError unknown_tag(std::string what, std::uint8_t tag) {
    return {of<Kind::UnknownTag>, std::move(what), static_cast<unsigned>(tag)};
  }
  static FrameError bad_timestamp(std::int64_t micros) { return {of<Kind::BadTimestamp>, micros}; }
  // `order_type` is "limit", "stop-market", "stop-limit", "take-profit" or "stop-loss".
  static FrameError missing_price(std::string order_type) { return {of<Kind::MissingPrice>, std::move(order_type)}; }
  static FrameError size_mismatch(std::uint64_t needed, std::uint64_t actual) {
    return {of<Kind::SizeMismatch>, needed, actual};
  }
  static FrameError misaligned() { return {of<Kind::Misaligned>}; }

 private:
  using TabledError::TabledError;
};

// An owned byte buffer aligned to 8 bytes, its capacity a multiple of 8 and at least 8,
// zero-filled when created or grown. It never shrinks, and growing does not keep the contents:
// callers write a whole frame after reserving, or hand the buffer over to be filled.
class FrameBuffer {
 public:
  // max(n, 8) bytes rounded up to a multiple of 8.
  static FrameBuffer with_capacity(std::size_t n);

  // Nothing when the capacity suffices; otherwise a fresh buffer of max(2 × capacity, needed)
  // bytes rounded up to a multiple of 8.
  void reserve(std::size_t needed);

  std::size_t capacity() const { return capacity_; }
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(words_.get()); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words_.get()); }

 private:
  FrameBuffer() = default;
  void allocate(std::size_t bytes);

  std::unique_ptr<std::uint64_t[]> words_;
  std::size_t capacity_ = 0;
};

// Microseconds since 1970-01-01T00:00:00Z, the sub-microsecond part dropped (floor).
std::int64_t to_micros(quant::Instant at);
// The instant of a microsecond count; BadTimestamp when the engine's instants cannot hold it.
Result<quant::Instant, FrameError> from_micros(std::int64_t micros);

qv_candle_record encode_candle(const quant::TickerId& ticker, const quant::OHLC& candle);
qv_holding_record encode_holding(const quant::AssetId& asset, const quant::Holding& holding);
// The filled figures are the order's totals when stored, else the sums over its fills.
qv_order_record encode_order(const quant::Order& order);
qv_account_block encode_account(const quant::AccountView& account);
qv_borrowing_record encode_borrowing(const quant::AssetId& asset, const quant::Liability& liability);
qv_fill_record encode_fill(const quant::OrderId& order_id, const std::optional<quant::OrderId>& parent_id,
                           const quant::TickerId& ticker, quant::OrderSide side, const quant::Fill& fill);

// The records of one step input frame, borrowed.
struct StepRecords {
  std::span<const qv_candle_record> candles;
  std::span<const qv_holding_record> holdings;
  std::span<const qv_order_record> orders;
  const qv_account_block* account = nullptr;
  std::span<const qv_borrowing_record> borrowings;
};

// 160 + 128 C + 48 H + 160 O + 48 B.
std::uint64_t step_frame_size(std::size_t candles, std::size_t holdings, std::size_t orders, std::size_t borrowings);
// Writes the step input frame into `destination` and returns its length; Misaligned or
// SizeMismatch (needed, capacity) leave the destination untouched.
Result<std::size_t, FrameError> write_step_frame(const StepRecords& records, std::uint8_t* destination, std::size_t capacity);

// 16 + 120 F.
std::uint64_t fills_frame_size(std::size_t fills);
Result<std::size_t, FrameError> write_fills_frame(std::span<const qv_fill_record> fills, std::uint8_t* destination,
                                                  std::size_t capacity);

// A step reply whose sizes were checked, read in place: its action records and values.
class StepReply {
 public:
  std::uint32_t action_count() const { return actions_; }
  std::uint32_t value_count() const { return values_; }
  // A copy of record `i` (below action_count()).
  qv_action_record action(std::uint32_t i) const;
  // The values, written into `out` (resized to fit).
  void copy_values(std::vector<double>& out) const;

 private:
  friend Result<StepReply, FrameError> read_step_reply(const std::uint8_t* buffer, std::size_t length);
  StepReply(const std::uint8_t* buffer, std::uint32_t actions, std::uint32_t values)
      : buffer_(buffer), actions_(actions), values_(values) {}

  const std::uint8_t* buffer_;
  std::uint32_t actions_;
  std::uint32_t values_;
};

// Checks a step reply of `length` bytes: Misaligned, SizeMismatch (16, length) for a short
// header, SizeMismatch (16 + 112 A + 8 V, length) for a short body. Bytes past the body are
// ignored. The reply borrows the buffer.
Result<StepReply, FrameError> read_step_reply(const std::uint8_t* buffer, std::size_t length);

// One action record as an action of the engine, with a nil initiator (the run stamps it). A new
// order takes the time `now` and an id drawn from `ids`, drawn only when the record is sound.
Result<quant::Action, FrameError> decode_action(const qv_action_record& record, quant::Instant now, RandomSource& ids);

// The 16 bytes of an id, and the id of 16 bytes (zero bytes: none).
void put_id(std::uint8_t (&out)[16], const Uuid& id);
Uuid id_of(const std::uint8_t (&bytes)[16]);
std::optional<Uuid> optional_id_of(const std::uint8_t (&bytes)[16]);

}  // namespace qv::sdk::abi
