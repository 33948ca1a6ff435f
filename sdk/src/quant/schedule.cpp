// Strategy schedules: the due test, the JSON forms and the parameter schema.
#include "quarvelline/sdk/quant/schedule.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/externally_tagged.h"
#include "quarvelline/sdk/quant/bucketing.h"
#include "quarvelline/sdk/quant/schedule_json.h"

namespace qv::sdk::quant {
namespace {

// Decides candle by candle whether a strategy should act, and converts the period behind that
// decision to and from JSON. A calendar period is due when the candle's time floors to a bucket
// other than the stored one, and a candle count is due on the first call and then after every N
// calls. is_due updates the schedule as it answers, so it needs one call per candle, in order.
// JSON passes through PeriodForm, whose order of alternatives ties together the tag names, form_of
// and PeriodCodec::read.
constexpr std::int64_t kDayMs = 86'400'000;

// The stored form of a period: "day", "week", "month" (also {"day": null} and the like) or
// {"candles": N}, read and written as an externally tagged union.
struct CalendarDay {};
struct CalendarWeek {};
struct CalendarMonth {};
struct PeriodForm : std::variant<std::uint64_t, CalendarDay, CalendarWeek, CalendarMonth> {
  using variant::variant;
};
auto json_description(json::type_t<PeriodForm>) {
  // Tags pair with the variant's alternatives by position, and PeriodCodec::read switches on the
  // same index, so a reordering must change all three.
  return json::externally_tagged<PeriodForm>({"candles", "day", "week", "month"});
}

PeriodForm form_of(const Period& period) {
  switch (period.kind()) {
    case Period::Kind::candles: return PeriodForm(period.count());
    case Period::Kind::day: return CalendarDay{};
    case Period::Kind::week: return CalendarWeek{};
    case Period::Kind::month: break;
  }
  return CalendarMonth{};
}

Bucketing bucketing_of(Period::Kind kind) {
  switch (kind) {
    case Period::Kind::day: return Bucketing::fixed(kDayMs);
    case Period::Kind::week: return Bucketing::weekly();
    // Candle counts would land here too, so is_due handles them before it asks for a bucketing.
    default: return Bucketing::monthly();
  }
}

}  // namespace

json::ReadStatus PeriodCodec::read(json::Reader& reader, Period& out) const {
  PeriodForm form;
  // A failed read returns before out is assigned, so the caller's period stays as it was.
  if (auto s = json::Codec<PeriodForm>::read(reader, form); !s) return s;
  switch (form.index()) {
    case 0: out = Period::candles(std::get<0>(form)); break;
    case 1: out = Period::day(); break;
    case 2: out = Period::week(); break;
    default: out = Period::month(); break;
  }
  return {};
}

void PeriodCodec::write(json::Writer& writer, const Period& period) const {
  json::Codec<PeriodForm>::write(writer, form_of(period));
}

Result<Period> Period::from_json(const json::Value& value) { return json::from_value<Period>(value); }
json::Value Period::to_json() const { return json::to_value(*this); }

Result<Schedule> Schedule::from_json(const json::Value& value) { return json::from_value<Schedule>(value); }
json::Value Schedule::to_json() const { return json::to_value(*this); }

bool Schedule::is_due(Instant candle_time) {
  if (period.kind() == Period::Kind::candles) {
    // A count of 0 acts as 1; otherwise step - 1 would wrap to the largest unsigned value.
    const std::uint64_t step = period.count() == 0 ? 1 : period.count();
    // With a step of 3, calls 1, 4 and 7 are due: since runs 0, 1, 2 and then resets.
    if (!started) {
      started = true;
      since = 0;
      return true;
    }
    // A restored count at or past the step is due at once.
    if (since >= step - 1) {
      since = 0;
      return true;
    }
    since += 1;
    return false;
  }
  const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(candle_time).time_since_epoch().count();
  const std::int64_t bucket = bucketing_of(period.kind()).floor(ms);
  started = true;
  // Any change of bucket is due, even a move to an earlier one.
  if (current == bucket) return false;
  current = bucket;
  return true;
}

// The fixed text begins with a full stop, so lead should come without one.
json::Value Schedule::json_schema(std::string_view title, std::string_view lead) {
  std::string description(lead);
  description +=
      ". One of \"day\", \"week\" or \"month\" for the first candle of each calendar period, or "
      "{\"candles\": N} to act every N candles regardless of the calendar";

  json::Object calendar;
  calendar.set("type", "string");
  calendar.set("enum", json::Array{"day", "week", "month"});
  calendar.set("title", "Calendar period");

  json::Object candles;
  candles.set("type", "integer");
  candles.set("minimum", 1);
  candles.set("title", "Candles");
  candles.set("ui:widget", "spinbox");
  candles.set("ui:step", 1);
  json::Object properties;
  properties.set("candles", std::move(candles));
  json::Object every;
  every.set("type", "object");
  every.set("title", "Every N candles");
  every.set("properties", std::move(properties));
  every.set("required", json::Array{"candles"});
  // Refuses an object that has other keys beside candles.
  every.set("additionalProperties", false);

  json::Object schema;
  schema.set("title", title);
  schema.set("description", std::move(description));
  schema.set("default", "month");
  schema.set("oneOf", json::Array{std::move(calendar), std::move(every)});
  return schema;
}

}  // namespace qv::sdk::quant
