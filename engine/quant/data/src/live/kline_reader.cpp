#include <cstdint>
#include <string>
#include <utility>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/engine/quant/data/live/kline_records.h"

namespace qv::engine::quant::data::live {
namespace {

// The stream kline as the venue writes it: twelve one-letter members, also read from an array
// of the twelve values in this order.
struct StreamKlineFields {
  std::int64_t t = 0;
  std::int64_t T = 0;
  std::string o, h, l, c, v;
  std::uint64_t n = 0;
  bool x = false;
  std::string q, V, Q;
};

auto json_description(json::type_t<StreamKlineFields>) {
  using F = StreamKlineFields;
  return json::record<F>("StreamKline", json::field("t", &F::t), json::field("T", &F::T), json::field("o", &F::o),
                         json::field("h", &F::h), json::field("l", &F::l), json::field("c", &F::c),
                         json::field("v", &F::v), json::field("n", &F::n), json::field("x", &F::x),
                         json::field("q", &F::q), json::field("V", &F::V), json::field("Q", &F::Q));
}

// A stream frame: the kline in member "k" beside members of no interest, or [kline].
struct StreamFrame {
  StreamKline k;
};

}  // namespace

auto json_description(json::type_t<StreamKline>) {
  return json::converted<StreamKline, StreamKlineFields>(
      [](StreamKlineFields f) {
        return StreamKline{Kline{f.t, f.T, std::move(f.o), std::move(f.h), std::move(f.l), std::move(f.c),
                                 std::move(f.v), std::move(f.q), f.n, std::move(f.V), std::move(f.Q)},
                           f.x};
      },
      [](const StreamKline& s) {
        const Kline& k = s.kline;
        return StreamKlineFields{k.open_time, k.close_time, k.open, k.high, k.low, k.close, k.volume,
                                 k.number_of_trades, s.closed, k.quote_asset_volume, k.taker_buy_base_volume,
                                 k.taker_buy_quote_volume};
      });
}

namespace {

auto json_description(json::type_t<StreamFrame>) {
  return json::record<StreamFrame>("StreamFrame", json::field("k", &StreamFrame::k));
}

}  // namespace

// A REST kline: twelve values in a row, the last of which (a field the venue ignores) is read
// and dropped.
auto json_description(json::type_t<Kline>) {
  return json::tuple_record<Kline>(
      "RestKline", json::field("open_time", &Kline::open_time), json::field("open", &Kline::open),
      json::field("high", &Kline::high), json::field("low", &Kline::low), json::field("close", &Kline::close),
      json::field("volume", &Kline::volume), json::field("close_time", &Kline::close_time),
      json::field("quote_asset_volume", &Kline::quote_asset_volume),
      json::field("number_of_trades", &Kline::number_of_trades),
      json::field("taker_buy_base_volume", &Kline::taker_buy_base_volume),
      json::field("taker_buy_quote_volume", &Kline::taker_buy_quote_volume), json::ignored<Kline>());
}

Result<StreamKline> read_stream_frame(std::string_view text) {
  auto frame = json::from_text<StreamFrame>(text);
  if (!frame) return std::unexpected(frame.error());
  return std::move(frame->k);
}

Result<std::vector<Kline>> read_rest_klines(std::string_view body) { return json::from_text<std::vector<Kline>>(body); }

}  // namespace qv::engine::quant::data::live
