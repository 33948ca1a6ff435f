// The candle-by-candle computations. The order of every float operation below is part of
// the behaviour: results are compared bit for bit with saved runs, so keep it as written.
#include <cmath>
#include <limits>
#include <utility>

#include "quarvelline/sdk/quant/indicators/instrument.h"
#include "quant/indicators/instrument/room.h"

namespace qv::sdk::quant::indicators {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

double as_float(std::uint64_t count) { return static_cast<double>(count); }

// The larger of a and b, passing a NaN operand over; of two equal values the first stays.
double max2(double a, double b) {
  if (std::isnan(a)) return b;
  return b > a ? b : a;
}

// The length of a rate-of-change window, saturating for a period no build accepts.
std::uint64_t roc_length(std::uint64_t period) {
  return period == std::numeric_limits<std::uint64_t>::max() ? period : period + 1;
}

// Of an older and a newer candidate, the newer wins only when strictly better, and never
// when it is NaN (`older` is never NaN).
template <bool Max>
double newer_wins_if_better(double older, double newer) {
  if constexpr (Max) {
    return newer > older ? newer : older;
  } else {
    return newer < older ? newer : older;
  }
}

// The same choice seen from the older value, which may be NaN (`newer` never is).
template <bool Max>
double older_wins_unless_worse(double older, double newer) {
  if constexpr (Max) {
    return older >= newer ? older : newer;
  } else {
    return older <= newer ? older : newer;
  }
}

}  // namespace

void EMA::update(const OHLC& candle, double* out) {
  const double close = candle.close;
  double x = close;
  if (ema_previous) {
    const double e = *ema_previous;
    x = (close - e) * multiplier + e;
  }
  ema_previous = x;
  out[0] = x;
}

void BollingerBands::update(const OHLC& candle, double* out) {
  const double c = candle.close;
  values.push_back(c);
  sum = c + sum;
  sum_of_squares = c * c + sum_of_squares;
  if (values.size() > period) {
    const double v = values.pop_front();
    sum = sum - v;
    sum_of_squares = sum_of_squares - v * v;
  }
  if (values.size() < period) {
    out[0] = nan;
    out[1] = nan;
    out[2] = nan;
    return;
  }
  const double p = as_float(period);
  const double mean = sum / p;
  const double mean_of_squares = sum_of_squares / p;
  const double variance = mean_of_squares - mean * mean;
  const double deviation = variance > 0.0 ? std::sqrt(variance) : 0.0;
  const double band = deviation * multiplier;
  out[0] = mean + band;
  out[1] = mean;
  out[2] = mean - band;
}

void RSI::update(const OHLC& candle, double* out) {
  const double close = candle.close;
  const std::optional<double> q = std::exchange(previous_close, close);
  if (!q) {
    out[0] = nan;
    return;
  }
  const double d = close - *q;
  double gain = 0.0;
  double loss = 0.0;
  if (d > -d) {
    gain = d;
  } else {
    loss = -d;
  }
  const double p = as_float(period);
  if (changes < period) {
    changes = changes + 1;
    average_gain = gain + average_gain;
    average_loss = loss + average_loss;
    if (changes < period) {
      out[0] = nan;
      return;
    }
    average_gain = average_gain / p;
    average_loss = average_loss / p;
  } else {
    average_gain = (gain + (p - 1.0) * average_gain) / p;
    average_loss = (loss + (p - 1.0) * average_loss) / p;
  }
  const double s = average_loss + average_gain;
  out[0] = s == 0.0 ? 0.0 : (average_gain * 100.0) / s;
}

void ROC::update(const OHLC& candle, double* out) {
  const double close = candle.close;
  const std::uint64_t length = roc_length(period);
  closes.push_back(close);
  if (closes.size() > length) closes.pop_front();
  if (closes.size() == length) {
    const double o = closes.front();
    out[0] = o == 0.0 ? nan : ((close - o) * 100.0) / o;
    return;
  }
  out[0] = nan;
}

double Seeded::feed(double x) {
  if (seen < period) {
    seen = seen + 1;
    sum = sum + x;
    if (seen < period) return nan;
    value = sum / as_float(period);
    return value;
  }
  value = (x - value) * factor + value;
  return value;
}

namespace {

// Seeded::feed with its steady step in the caller: the three averages of a MACD update then
// run side by side instead of one call after another. The same operations in the same order.
double feed_in_place(Seeded& average, double x) {
  if (average.seen < average.period) return average.feed(x);
  average.value = (x - average.value) * average.factor + average.value;
  return average.value;
}

}  // namespace

void MACD::update(const OHLC& candle, double* out) {
  const double close = candle.close;
  const double r = feed_in_place(slow, close);
  const std::uint64_t lag = fast_period < slow_period ? slow_period - fast_period : 0;
  if (seen >= lag) feed_in_place(fast, close);
  if (seen != std::numeric_limits<std::uint64_t>::max()) seen = seen + 1;
  if (!std::isfinite(r)) {
    out[0] = nan;
    out[1] = nan;
    out[2] = nan;
    return;
  }
  const double line = fast.value - r;
  const double g = feed_in_place(signal, line);
  if (!std::isfinite(g)) {
    out[0] = nan;
    out[1] = nan;
    out[2] = nan;
    return;
  }
  out[0] = line;
  out[1] = g;
  out[2] = line - g;
}

void ATR::update(const OHLC& candle, double* out) {
  const double close = candle.close;
  const std::optional<double> q = std::exchange(previous_close, close);
  if (!q) {
    out[0] = nan;
    return;
  }
  const double high = candle.high;
  const double low = candle.low;
  const double true_range = max2(max2(high - low, std::fabs(high - *q)), std::fabs(low - *q));
  const double p = as_float(period);
  if (ranges < period) {
    ranges = ranges + 1;
    average = true_range + average;
    if (ranges < period) {
      out[0] = nan;
      return;
    }
    average = average / p;
    out[0] = average;
    return;
  }
  average = ((p - 1.0) * average + true_range) / p;
  out[0] = average;
}

// Donchian. A fold of max2 over the window from its oldest value, starting from -infinity,
// gives the first occurrence of the largest value that is not NaN (or -infinity when there is
// none). The two stacks keep exactly that: on a tie the older value wins, and a NaN value
// never replaces anything. The lows mirror the highs.

template <bool Max>
double Donchian::Side<Max>::identity() {
  return Max ? -infinity : infinity;
}

template <bool Max>
void Donchian::Side<Max>::reserve(std::size_t count) {
  while (values_.size() < count) grow();
}

template <bool Max>
void Donchian::Side<Max>::grow() {
  const std::size_t capacity = values_.empty() ? 4 : values_.size() * 2;
  std::vector<double> values(capacity);
  std::vector<double> extremes(capacity);
  for (std::size_t i = 0; i < size_; ++i) {
    values[i] = values_[slot(i)];
    extremes[i] = front_extremes_[slot(i)];
  }
  values_ = std::move(values);
  front_extremes_ = std::move(extremes);
  mask_ = capacity - 1;
  head_ = 0;
}

template <bool Max>
void Donchian::Side<Max>::push(double value) {
  if (size_ == values_.size()) grow();
  values_[slot(size_)] = value;
  ++size_;
  back_ = newer_wins_if_better<Max>(back_, value);
}

// Moves every value to the front stack, computing the extremes from the newest back.
template <bool Max>
void Donchian::Side<Max>::flip() {
  double e = identity();
  for (std::size_t i = size_; i-- > 0;) {
    const std::size_t s = slot(i);
    e = older_wins_unless_worse<Max>(values_[s], e);
    front_extremes_[s] = e;
  }
  front_ = size_;
  back_ = identity();
}

template <bool Max>
void Donchian::Side<Max>::pop() {
  if (front_ == 0) flip();
  head_ = (head_ + 1) & mask_;
  --size_;
  --front_;
}

template <bool Max>
double Donchian::Side<Max>::extreme() const {
  const double older = front_ > 0 ? front_extremes_[head_] : identity();
  return newer_wins_if_better<Max>(older, back_);
}

template <bool Max>
Window Donchian::Side<Max>::window() const {
  Window out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(values_[slot(i)]);
  return out;
}

template <bool Max>
bool Donchian::Side<Max>::same_values(const Side& other) const {
  if (size_ != other.size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!(values_[slot(i)] == other.values_[other.slot(i)])) return false;
  }
  return true;
}

template class Donchian::Side<true>;
template class Donchian::Side<false>;

Donchian::Donchian(std::uint64_t period) : period_(period) {
  const std::size_t room = window_room(period, 0);
  upper_.reserve(room);
  lower_.reserve(room);
}

Donchian::Donchian(std::uint64_t period, const Window& highs, const Window& lows) : period_(period) {
  upper_.reserve(window_room(period, highs.size()));
  lower_.reserve(window_room(period, lows.size()));
  highs.for_each([&](double v) { upper_.push(v); });
  lows.for_each([&](double v) { lower_.push(v); });
}

void Donchian::update(const OHLC& candle, double* out) {
  upper_.push(candle.high);
  lower_.push(candle.low);
  if (upper_.size() > period_) {
    upper_.pop();
    if (lower_.size() > 0) lower_.pop();
  }
  if (upper_.size() < period_) {
    out[0] = nan;
    out[1] = nan;
    return;
  }
  out[0] = upper_.extreme();
  out[1] = lower_.extreme();
}

void Instrument::update_other(const OHLC& candle, std::span<double> out) {
  std::visit([&](auto& state) { state.update(candle, out.data()); }, state_);
}

}  // namespace qv::sdk::quant::indicators
