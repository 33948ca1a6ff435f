// The tagged saved form of an instrument: "kind" beside the members of its state record.
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quant/indicators/instrument/room.h"
#include "quant/indicators/instrument/saved_instrument.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/tagged.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"

namespace qv::sdk::quant::indicators {
namespace {

// A saved period: a count of at most max_period, so that nothing too large is ever reserved.
struct PeriodCodec {
  json::ReadStatus read(json::Reader& reader, std::uint64_t& period) const {
    if (auto s = json::usize.read(reader, period); !s) return s;
    // The check belongs in the reader because with_room and the Donchian constructor reserve
    // memory from this number as soon as the state is read.
    if (period > max_period) {
      return std::unexpected(reader.error(
          fmt::format("invalid value: integer `{}`, expected a period of at most {}", period, max_period)));
    }
    return {};
  }
  void write(json::Writer& writer, const std::uint64_t& period) const { writer.number(period); }
};
constexpr PeriodCodec period{};

// Saved floats: null stands for NaN (a value not known yet), in windows too.
constexpr auto window = json::each(json::nan_if_null);

}  // namespace

// Donchian keeps its windows behind its queues; it is read and written through this record.
struct DonchianFields {
  std::uint64_t period = 0;
  Window highs;
  Window lows;
};

auto json_description(json::type_t<SMA>) {
  return json::record<SMA>("SMA", json::field("period", &SMA::period).with(period),
                           json::field("sum", &SMA::sum).with(json::nan_if_null),
                           json::field("values", &SMA::values).with(window));
}
auto json_description(json::type_t<EMA>) {
  // The multiplier is saved and not derived again from the period, since the parameters may have
  // given one of their own. The previous average is optional because it is empty before the first
  // candle.
  return json::record<EMA>("EMA", json::field("period", &EMA::period).with(period),
                           json::field("multiplier", &EMA::multiplier).with(json::nan_if_null),
                           json::optional_field("ema_previous", &EMA::ema_previous));
}
auto json_description(json::type_t<BollingerBands>) {
  using B = BollingerBands;
  // Both running sums are saved beside the values. Each update adds the new value and subtracts
  // the old one, so they carry rounding from values long gone; adding up the window afresh could
  // differ in the last bits and change later results.
  return json::record<B>("BollingerBands", json::field("period", &B::period).with(period),
                         json::field("multiplier", &B::multiplier).with(json::nan_if_null),
                         json::field("sum", &B::sum).with(json::nan_if_null),
                         json::field("sum_of_squares", &B::sum_of_squares).with(json::nan_if_null),
                         json::field("values", &B::values).with(window));
}
auto json_description(json::type_t<RSI>) {
  // The two averages can only be read together with the count of changes. While it is below the
  // period they hold plain sums; on reaching the period they are divided by it, and from then on
  // they are smoothed averages.
  return json::record<RSI>("RSI", json::field("period", &RSI::period).with(period),
                           json::optional_field("previous_close", &RSI::previous_close),
                           json::field("changes", &RSI::changes).with(json::usize),
                           json::field("average_gain", &RSI::average_gain).with(json::nan_if_null),
                           json::field("average_loss", &RSI::average_loss).with(json::nan_if_null));
}
auto json_description(json::type_t<ROC>) {
  return json::record<ROC>("ROC", json::field("period", &ROC::period).with(period),
                           json::field("closes", &ROC::closes).with(window));
}
auto json_description(json::type_t<Seeded>) {
  // The value is NaN until `seen` reaches the period, so a young average is saved with null there.
  return json::record<Seeded>("Seeded", json::field("period", &Seeded::period).with(period),
                              json::field("factor", &Seeded::factor).with(json::nan_if_null),
                              json::field("seen", &Seeded::seen).with(json::usize),
                              json::field("sum", &Seeded::sum).with(json::nan_if_null),
                              json::field("value", &Seeded::value).with(json::nan_if_null));
}
auto json_description(json::type_t<MACD>) {
  // The record's own count differs from those inside the three averages: it counts candles and
  // decides when the fast average starts. With periods 12 and 26, a state saved after 10 candles
  // has `seen` 10 here and 0 in the fast average.
  return json::record<MACD>(
      "MACD", json::field("fast_period", &MACD::fast_period).with(period),
      json::field("slow_period", &MACD::slow_period).with(period),
      json::field("signal_period", &MACD::signal_period).with(period), json::field("fast", &MACD::fast),
      json::field("slow", &MACD::slow), json::field("signal", &MACD::signal),
      json::field("seen", &MACD::seen).with(json::usize));
}
auto json_description(json::type_t<DonchianFields>) {
  return json::record<DonchianFields>("Donchian", json::field("period", &DonchianFields::period).with(period),
                                      json::field("highs", &DonchianFields::highs).with(window),
                                      json::field("lows", &DonchianFields::lows).with(window));
}
auto json_description(json::type_t<Donchian>) {
  // Reading pushes the saved highs and lows into new queues. How the values were split between the
  // front and back stacks is not saved, because the extremes come out the same for any split.
  return json::converted<Donchian, DonchianFields>(
      [](DonchianFields f) { return Donchian(f.period, f.highs, f.lows); },
      [](const Donchian& d) { return DonchianFields{d.period(), d.highs(), d.lows()}; });
}
auto json_description(json::type_t<ATR>) {
  // As with RSI, the count gives the average its meaning: below the period it is still a sum of
  // true ranges.
  return json::record<ATR>("ATR", json::field("period", &ATR::period).with(period),
                           json::optional_field("previous_close", &ATR::previous_close),
                           json::field("ranges", &ATR::ranges).with(json::usize),
                           json::field("average", &ATR::average).with(json::nan_if_null));
}
auto json_description(json::type_t<Instrument::State>) {
  // These texts are the ones in kind_texts of indicator_kind.cpp. Changing one here means that
  // states saved under the old text are no longer recognised.
  return json::tagged<Instrument::State>("kind", "Instrument",
                                         {"sma", "ema", "bollinger", "rsi", "roc", "macd", "donchian", "atr"});
}

namespace {

// Windows get room for their whole period once read, so that updates never grow them.
Instrument with_room(Instrument::State state) {
  std::visit(
      [](auto& s) {
        using S = std::decay_t<decltype(s)>;
        // Only states that hold a Window directly need this. Donchian reserves in its constructor,
        // and the rest keep just counts and numbers.
        if constexpr (std::is_same_v<S, SMA> || std::is_same_v<S, BollingerBands>) {
          s.values.reserve(window_room(s.period, s.values.size()));
        } else if constexpr (std::is_same_v<S, ROC>) {
          // ROC keeps one close more than its period, so period 10 asks for a length of 11 and
          // gets 12 places. The addition cannot overflow, as the period has come through
          // PeriodCodec.
          s.closes.reserve(window_room(s.period + 1, s.closes.size()));
        }
      },
      state);
  return Instrument(std::move(state));
}

}  // namespace

json::Value Instrument::to_json() const { return json::to_value(state_); }

Result<Instrument> Instrument::from_json(const json::Value& value) {
  // The error is returned before with_room runs, so room is reserved only for a state that was
  // read whole.
  auto state = json::from_value<State>(value);
  if (!state) return std::unexpected(state.error());
  return with_room(std::move(*state));
}

json::ReadStatus SavedInstrument::read(json::Reader& reader, std::optional<Instrument>& out) const {
  // The state is read into a local first, so a failed read leaves `out` as it was.
  Instrument::State state;
  if (auto s = json::Codec<Instrument::State>::read(reader, state); !s) return s;
  out = with_room(std::move(state));
  return {};
}

void SavedInstrument::write(json::Writer& writer, const std::optional<Instrument>& instrument) const {
  if (instrument) {
    json::Codec<Instrument::State>::write(writer, instrument->state());
  } else {
    // An empty optional still has to write something, as the field would otherwise have no value
    // in the surrounding record.
    writer.null();
  }
}

}  // namespace qv::sdk::quant::indicators
