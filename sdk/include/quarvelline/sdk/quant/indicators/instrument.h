#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/quant/indicators/indicator_kind.h"
#include "quarvelline/sdk/quant/indicators/window.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::sdk::quant::indicators {

// The running state of each indicator kind. Fields are in the order of their saved form.
// `update` advances the state by one candle and writes the kind's outputs to `out`, which
// has room for them; outputs are NaN until the indicator has seen enough candles. Updates
// never fail, whatever state a restore brought back.

// Simple moving average of closes.
struct SMA {
  std::uint64_t period = 0;
  double sum = 0.0;   // running sum of the closes in `values`, never recomputed
  Window values;      // the latest closes, oldest first

  // Here rather than with the other kinds' updates, so that a set's step inlines the commonest
  // kind. The order of the float operations is part of the behaviour (results are compared
  // bit for bit with saved runs): keep it as written.
  void update(const OHLC& candle, double* out) {
    const double close = candle.close;
    values.push_back(close);
    sum = close + sum;
    if (values.size() > period) {
      const double v = values.pop_front();
      sum = sum - v;
    }
    out[0] = values.size() == period ? sum / static_cast<double>(period) : std::numeric_limits<double>::quiet_NaN();
  }
  friend bool operator==(const SMA&, const SMA&) = default;
};

// Exponential moving average of closes; the first close is output at once.
struct EMA {
  std::uint64_t period = 0;  // the period the multiplier came from; updates do not read it
  double multiplier = 0.0;   // weight of the newest close
  std::optional<double> ema_previous;

  void update(const OHLC& candle, double* out);
  friend bool operator==(const EMA&, const EMA&) = default;
};

// Bands of `multiplier` population standard deviations about the moving average of closes.
// Outputs: upper, middle, lower.
struct BollingerBands {
  std::uint64_t period = 0;
  double multiplier = 0.0;
  double sum = 0.0;
  double sum_of_squares = 0.0;
  Window values;

  void update(const OHLC& candle, double* out);
  friend bool operator==(const BollingerBands&, const BollingerBands&) = default;
};

// Relative strength index of closes, seeded by the simple average of the first `period`
// changes and smoothed from then on.
struct RSI {
  std::uint64_t period = 0;
  std::optional<double> previous_close;
  std::uint64_t changes = 0;  // changes taken into the seed, up to `period`
  double average_gain = 0.0;  // a sum while seeding, then the smoothed average
  double average_loss = 0.0;

  void update(const OHLC& candle, double* out);
  friend bool operator==(const RSI&, const RSI&) = default;
};

// Rate of change of closes over `period` candles, in percent.
struct ROC {
  std::uint64_t period = 0;
  Window closes;  // the latest `period` + 1 closes

  void update(const OHLC& candle, double* out);
  friend bool operator==(const ROC&, const ROC&) = default;
};

// An exponential average that starts from the simple average of its first `period` inputs.
struct Seeded {
  std::uint64_t period = 0;
  double factor = 0.0;
  std::uint64_t seen = 0;
  double sum = 0.0;
  double value = 0.0;  // NaN until the seed is complete

  // Takes one input; the result is NaN while seeding, then the average.
  double feed(double x);
  friend bool operator==(const Seeded&, const Seeded&) = default;
};

// Moving average convergence and divergence of closes. Outputs: macd, signal, histogram.
struct MACD {
  std::uint64_t fast_period = 0;
  std::uint64_t slow_period = 0;
  std::uint64_t signal_period = 0;
  Seeded fast;
  Seeded slow;
  Seeded signal;
  std::uint64_t seen = 0;  // candles fed, saturating

  void update(const OHLC& candle, double* out);
  friend bool operator==(const MACD&, const MACD&) = default;
};

// Highest high and lowest low over the latest `period` candles, NaN values passed over.
// Outputs: upper, lower. Each window keeps running extremes beside its values (a queue made
// of two stacks), so an update costs amortised constant time and gives exactly the extremes
// of a full scan of the window, ties and signed zeros included.
class Donchian {
 public:
  Donchian() = default;
  // Empty windows with room for `period` values.
  explicit Donchian(std::uint64_t period);
  // Windows as saved; they may hold any number of values.
  Donchian(std::uint64_t period, const Window& highs, const Window& lows);

  std::uint64_t period() const { return period_; }
  Window highs() const { return upper_.window(); }
  Window lows() const { return lower_.window(); }

  void update(const OHLC& candle, double* out);

  friend bool operator==(const Donchian& a, const Donchian& b) {
    return a.period_ == b.period_ && a.upper_.same_values(b.upper_) && a.lower_.same_values(b.lower_);
  }

 private:
  // One window: its values in a ring, oldest first. The oldest `front_` values form the front
  // stack, each with the extreme of itself and the front values after it; the others form
  // the back stack, whose extreme is `back_`. NaN values never become an extreme.
  template <bool Max>
  class Side {
   public:
    void reserve(std::size_t count);
    void push(double value);
    void pop();
    double extreme() const;
    std::size_t size() const { return size_; }
    Window window() const;
    bool same_values(const Side& other) const;

   private:
    static double identity();
    std::size_t slot(std::size_t index) const { return (head_ + index) & mask_; }
    void grow();
    void flip();

    std::vector<double> values_;
    std::vector<double> front_extremes_;
    std::size_t mask_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t front_ = 0;
    double back_ = identity();
  };

  std::uint64_t period_ = 0;
  Side<true> upper_;
  Side<false> lower_;
};

// Average true range, seeded by the simple average of the first `period` true ranges.
struct ATR {
  std::uint64_t period = 0;
  std::optional<double> previous_close;
  std::uint64_t ranges = 0;  // true ranges taken into the seed, up to `period`
  double average = 0.0;      // a sum while seeding, then the smoothed average

  void update(const OHLC& candle, double* out);
  friend bool operator==(const ATR&, const ATR&) = default;
};

// One indicator of any kind with its parameters and running state; a plain value.
class Instrument {
 public:
  // One alternative per kind, in kind order.
  using State = std::variant<SMA, EMA, BollingerBands, RSI, ROC, MACD, Donchian, ATR>;

  explicit Instrument(State state) : state_(std::move(state)) {}

  // Reads `params` as the kind's parameter record (an object, an array of the values in key
  // order, defaults filled in), checks its limits and builds the indicator in its initial
  // state. Fails with the first reading or checking fault's text.
  static Result<Instrument> from_params(IndicatorKind kind, const json::Value& params);

  // The tagged saved form: "kind" beside the state's members.
  json::Value to_json() const;
  // Reads the tagged saved form (an object, or an array starting with the kind). Fails with
  // the reader's message; members are not compared with one another.
  static Result<Instrument> from_json(const json::Value& value);

  IndicatorKind kind() const { return static_cast<IndicatorKind>(state_.index()); }
  const State& state() const { return state_; }

  // Advances by one candle and writes the kind's outputs to the first slots of `out`.
  void update(const OHLC& candle, std::span<double> out) {
    if (SMA* sma = std::get_if<SMA>(&state_)) {
      sma->update(candle, out.data());
      return;
    }
    update_other(candle, out);
  }

  friend bool operator==(const Instrument&, const Instrument&) = default;

 private:
  // update for every kind but the simple average.
  void update_other(const OHLC& candle, std::span<double> out);

  State state_;
};

}  // namespace qv::sdk::quant::indicators
