// The tagged saved form of an instrument: "kind" beside the members of its state record.
#include <array>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quant/indicators/instrument/room.h"
#include "quant/indicators/value_reading.h"
#include "quarvelline/quant/indicators/instrument.h"

namespace qv::quant::indicators {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Writing.

json::Value real(double value) { return json::Value(value); }  // NaN and infinities become null

json::Value optional_real(const std::optional<double>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value window(const Window& values) {
  json::Array out;
  out.reserve(values.size());
  values.for_each([&](double v) { out.emplace_back(v); });
  return json::Value(std::move(out));
}

json::Value seeded(const Seeded& s) {
  json::Object o;
  o.set("period", s.period);
  o.set("factor", real(s.factor));
  o.set("seen", s.seen);
  o.set("sum", real(s.sum));
  o.set("value", real(s.value));
  return json::Value(std::move(o));
}

void write_state(json::Object& o, const SMA& s) {
  o.set("period", s.period);
  o.set("sum", real(s.sum));
  o.set("values", window(s.values));
}
void write_state(json::Object& o, const EMA& s) {
  o.set("period", s.period);
  o.set("multiplier", real(s.multiplier));
  o.set("ema_previous", optional_real(s.ema_previous));
}
void write_state(json::Object& o, const BollingerBands& s) {
  o.set("period", s.period);
  o.set("multiplier", real(s.multiplier));
  o.set("sum", real(s.sum));
  o.set("sum_of_squares", real(s.sum_of_squares));
  o.set("values", window(s.values));
}
void write_state(json::Object& o, const RSI& s) {
  o.set("period", s.period);
  o.set("previous_close", optional_real(s.previous_close));
  o.set("changes", s.changes);
  o.set("average_gain", real(s.average_gain));
  o.set("average_loss", real(s.average_loss));
}
void write_state(json::Object& o, const ROC& s) {
  o.set("period", s.period);
  o.set("closes", window(s.closes));
}
void write_state(json::Object& o, const MACD& s) {
  o.set("fast_period", s.fast_period);
  o.set("slow_period", s.slow_period);
  o.set("signal_period", s.signal_period);
  o.set("fast", seeded(s.fast));
  o.set("slow", seeded(s.slow));
  o.set("signal", seeded(s.signal));
  o.set("seen", s.seen);
}
void write_state(json::Object& o, const Donchian& s) {
  o.set("period", s.period());
  o.set("highs", window(s.highs()));
  o.set("lows", window(s.lows()));
}
void write_state(json::Object& o, const ATR& s) {
  o.set("period", s.period);
  o.set("previous_close", optional_real(s.previous_close));
  o.set("ranges", s.ranges);
  o.set("average", real(s.average));
}

// ---------------------------------------------------------------------------------------------
// Reading.

template <class R>
struct MemberSpec {
  std::string_view key;
  bool required;
  std::function<Status<>(const json::Value&, R&)> read;
};

template <class T>
Status<> put(Result<T> read, T& out) {
  if (!read) return std::unexpected(read.error());
  out = std::move(*read);
  return {};
}

Result<double> read_real(const json::Value& v) {
  if (v.is_null()) return nan;
  return detail::read_number(v);
}

Result<Window> read_window(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
  Window out;
  out.reserve(v.as_array().size());
  for (const json::Value& element : v.as_array()) {
    auto x = read_real(element);
    if (!x) return std::unexpected(x.error());
    out.push_back(*x);
  }
  return out;
}

template <class R>
MemberSpec<R> count_member(std::string_view key, std::uint64_t R::*m) {
  return {key, true, [m](const json::Value& v, R& r) { return put(detail::read_count(v), r.*m); }};
}
template <class R>
MemberSpec<R> period_member(std::string_view key, std::uint64_t R::*m) {
  return {key, true, [m](const json::Value& v, R& r) { return put(detail::read_period(v), r.*m); }};
}
template <class R>
MemberSpec<R> real_member(std::string_view key, double R::*m) {
  return {key, true, [m](const json::Value& v, R& r) { return put(read_real(v), r.*m); }};
}
template <class R>
MemberSpec<R> optional_real_member(std::string_view key, std::optional<double> R::*m) {
  return {key, false, [m](const json::Value& v, R& r) -> Status<> {
            if (v.is_null()) {
              r.*m = std::nullopt;
              return {};
            }
            auto x = detail::read_number(v);
            if (!x) return std::unexpected(x.error());
            r.*m = *x;
            return {};
          }};
}
template <class R>
MemberSpec<R> window_member(std::string_view key, Window R::*m) {
  return {key, true, [m](const json::Value& v, R& r) { return put(read_window(v), r.*m); }};
}

// Reads a record from the members of an object (unknown keys skipped) or from an array of its
// members in declared order. `in_sequence`: the record is the rest of a tagged array.
template <class R>
Result<R> read_from_members(std::span<const MemberSpec<R>> specs, std::span<const json::Member* const> members) {
  R record{};
  std::vector<bool> given(specs.size(), false);
  for (const json::Member* member : members) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].key != member->name) continue;
      if (auto read = specs[i].read(member->value, record); !read) return std::unexpected(read.error());
      given[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].required && !given[i]) return std::unexpected(detail::missing_field(specs[i].key));
  }
  return record;
}

template <class R>
Result<R> read_from_elements(std::string_view name, std::span<const MemberSpec<R>> specs,
                             std::span<const json::Value> elements) {
  R record{};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i >= elements.size()) {
      return std::unexpected(
          detail::invalid_length(elements.size(), fmt::format("struct {} with {} elements", name, specs.size())));
    }
    if (auto read = specs[i].read(elements[i], record); !read) return std::unexpected(read.error());
  }
  if (elements.size() > specs.size()) {
    return std::unexpected(
        detail::invalid_length(elements.size(), fmt::format("{} elements in sequence", specs.size())));
  }
  return record;
}

Result<Seeded> read_seeded(const json::Value& v);

const std::vector<MemberSpec<Seeded>>& seeded_specs() {
  static const std::vector<MemberSpec<Seeded>> specs = {
      period_member("period", &Seeded::period), real_member("factor", &Seeded::factor),
      count_member("seen", &Seeded::seen), real_member("sum", &Seeded::sum),
      real_member("value", &Seeded::value)};
  return specs;
}

Result<Seeded> read_seeded(const json::Value& v) {
  if (v.is_object()) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : v.as_object()) members.push_back(&m);
    return read_from_members<Seeded>(seeded_specs(), members);
  }
  if (v.is_array()) return read_from_elements<Seeded>("Seeded", seeded_specs(), v.as_array());
  return std::unexpected(detail::invalid_type(v, "struct Seeded"));
}

template <class R>
MemberSpec<R> seeded_member(std::string_view key, Seeded R::*m) {
  return {key, true, [m](const json::Value& v, R& r) { return put(read_seeded(v), r.*m); }};
}

// Donchian keeps its windows behind its queues; it is read through this plain record.
struct DonchianFields {
  std::uint64_t period = 0;
  Window highs;
  Window lows;
};

struct Records {
  std::vector<MemberSpec<SMA>> sma = {period_member("period", &SMA::period), real_member("sum", &SMA::sum),
                                      window_member("values", &SMA::values)};
  std::vector<MemberSpec<EMA>> ema = {period_member("period", &EMA::period),
                                      real_member("multiplier", &EMA::multiplier),
                                      optional_real_member("ema_previous", &EMA::ema_previous)};
  std::vector<MemberSpec<BollingerBands>> bollinger = {
      period_member("period", &BollingerBands::period), real_member("multiplier", &BollingerBands::multiplier),
      real_member("sum", &BollingerBands::sum), real_member("sum_of_squares", &BollingerBands::sum_of_squares),
      window_member("values", &BollingerBands::values)};
  std::vector<MemberSpec<RSI>> rsi = {
      period_member("period", &RSI::period), optional_real_member("previous_close", &RSI::previous_close),
      count_member("changes", &RSI::changes), real_member("average_gain", &RSI::average_gain),
      real_member("average_loss", &RSI::average_loss)};
  std::vector<MemberSpec<ROC>> roc = {period_member("period", &ROC::period), window_member("closes", &ROC::closes)};
  std::vector<MemberSpec<MACD>> macd = {
      period_member("fast_period", &MACD::fast_period), period_member("slow_period", &MACD::slow_period),
      period_member("signal_period", &MACD::signal_period), seeded_member("fast", &MACD::fast),
      seeded_member("slow", &MACD::slow), seeded_member("signal", &MACD::signal), count_member("seen", &MACD::seen)};
  std::vector<MemberSpec<DonchianFields>> donchian = {period_member("period", &DonchianFields::period),
                                                      window_member("highs", &DonchianFields::highs),
                                                      window_member("lows", &DonchianFields::lows)};
  std::vector<MemberSpec<ATR>> atr = {period_member("period", &ATR::period),
                                      optional_real_member("previous_close", &ATR::previous_close),
                                      count_member("ranges", &ATR::ranges), real_member("average", &ATR::average)};
};

const Records& records() {
  static const Records r;
  return r;
}

// The record of `kind` from the members set aside (object form) or the elements after the
// kind (array form).
template <class R>
Result<R> read_record(std::string_view name, const std::vector<MemberSpec<R>>& specs,
                      std::span<const json::Member* const> members, std::span<const json::Value> elements,
                      bool from_array) {
  if (from_array) return read_from_elements<R>(name, specs, elements);
  return read_from_members<R>(specs, members);
}

template <class R>
Result<Instrument> wrap(Result<R> record) {
  if (!record) return std::unexpected(record.error());
  return Instrument(std::move(*record));
}

}  // namespace

json::Value Instrument::to_json() const {
  json::Object o;
  o.set("kind", std::string(kind_text(kind())));
  std::visit([&](const auto& state) { write_state(o, state); }, state_);
  return json::Value(std::move(o));
}

Result<Instrument> Instrument::from_json(const json::Value& value) {
  const json::Value* kind_value = nullptr;
  std::vector<const json::Member*> members;
  std::span<const json::Value> elements;
  const bool from_array = value.is_array();
  if (value.is_object()) {
    for (const json::Member& m : value.as_object()) {
      if (m.name == "kind") {
        kind_value = &m.value;
      } else {
        members.push_back(&m);
      }
    }
  } else if (from_array) {
    const json::Array& array = value.as_array();
    if (!array.empty()) {
      kind_value = &array.front();
      elements = std::span<const json::Value>(array).subspan(1);
    }
  } else {
    return std::unexpected(detail::invalid_type(value, "internally tagged enum Instrument"));
  }
  if (kind_value == nullptr) return std::unexpected(detail::missing_field("kind"));
  if (!kind_value->is_string()) return std::unexpected(detail::invalid_type(*kind_value, "variant identifier"));
  const std::optional<IndicatorKind> kind = parse_kind(kind_value->as_string());
  if (!kind) return fail("unknown variant `{}`, expected {}", kind_value->as_string(), kind_texts_expected());

  const Records& r = records();
  switch (*kind) {
    case IndicatorKind::sma: {
      auto s = read_record<SMA>("SMA", r.sma, members, elements, from_array);
      if (s) s->values.reserve(window_room(s->period, s->values.size()));
      return wrap(std::move(s));
    }
    case IndicatorKind::ema: return wrap(read_record<EMA>("EMA", r.ema, members, elements, from_array));
    case IndicatorKind::bollinger: {
      auto s = read_record<BollingerBands>("BollingerBands", r.bollinger, members, elements, from_array);
      if (s) s->values.reserve(window_room(s->period, s->values.size()));
      return wrap(std::move(s));
    }
    case IndicatorKind::rsi: return wrap(read_record<RSI>("RSI", r.rsi, members, elements, from_array));
    case IndicatorKind::roc: {
      auto s = read_record<ROC>("ROC", r.roc, members, elements, from_array);
      if (s) s->closes.reserve(window_room(s->period + 1, s->closes.size()));
      return wrap(std::move(s));
    }
    case IndicatorKind::macd: return wrap(read_record<MACD>("MACD", r.macd, members, elements, from_array));
    case IndicatorKind::donchian: {
      auto s = read_record<DonchianFields>("Donchian", r.donchian, members, elements, from_array);
      if (!s) return std::unexpected(s.error());
      return Instrument(Donchian(s->period, std::move(s->highs), std::move(s->lows)));
    }
    case IndicatorKind::atr: break;
  }
  return wrap(read_record<ATR>("ATR", r.atr, members, elements, from_array));
}

}  // namespace qv::quant::indicators
