// Strategy schedules: the due test, the JSON forms and the parameter schema.
#include "quarvelline/quant/schedule.h"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/quant/bucketing.h"
#include "quarvelline/quant/schedule_json.h"

namespace qv::quant {
namespace {

constexpr std::array<std::string_view, 4> kPeriodNames = {"candles", "day", "week", "month"};
constexpr std::int64_t kDayMs = 86'400'000;

json::ReadStatus failed(json::ReadError error) { return std::unexpected(std::move(error)); }

// The calendar period named `name` (not "candles").
Period calendar_period(std::string_view name) {
  if (name == "day") return Period::day();
  if (name == "week") return Period::week();
  return Period::month();
}

Bucketing bucketing_of(Period::Kind kind) {
  switch (kind) {
    case Period::Kind::day: return Bucketing::fixed(kDayMs);
    case Period::Kind::week: return Bucketing::weekly();
    default: return Bucketing::monthly();
  }
}

}  // namespace

json::ReadStatus PeriodCodec::read(json::Reader& reader, Period& out) const {
  auto token = reader.peek();
  if (!token) return failed(std::move(token.error()));
  if (*token == json::Token::string) {
    auto text = reader.string();
    if (!text) return failed(std::move(text.error()));
    if (*text == "candles") return failed(reader.error("invalid type: unit variant, expected newtype variant"));
    if (*text != "day" && *text != "week" && *text != "month") {
      return failed(json::detail::unknown_variant(reader, *text, kPeriodNames));
    }
    out = calendar_period(*text);
    return {};
  }
  if (*token != json::Token::object) return failed(reader.invalid_type("string or map"));
  if (auto s = reader.begin_object(); !s) return s;
  bool first = true;
  std::string_view key;
  auto more = reader.next_key(first, key);
  if (!more) return failed(std::move(more.error()));
  if (!*more) return failed(reader.error("invalid value: map, expected map with a single key"));
  if (key == "candles") {
    std::uint64_t count = 0;
    if (auto s = json::Codec<std::uint64_t>::read(reader, count); !s) return s;
    out = Period::candles(count);
  } else if (key == "day" || key == "week" || key == "month") {
    const Period period = calendar_period(key);  // the key's view ends with the next read
    auto inner = reader.peek();
    if (!inner) return failed(std::move(inner.error()));
    if (*inner != json::Token::null) return failed(reader.invalid_type("unit"));
    if (auto s = reader.null(); !s) return s;
    out = period;
  } else {
    return failed(json::detail::unknown_variant(reader, key, kPeriodNames));
  }
  more = reader.next_key(first, key);
  if (!more) return failed(std::move(more.error()));
  if (*more) return failed(reader.error("invalid value: map, expected map with a single key"));
  return {};
}

void PeriodCodec::write(json::Writer& writer, const Period& period) const {
  if (period.kind() == Period::Kind::candles) {
    writer.begin_object();
    writer.key("candles");
    writer.number(period.count());
    writer.end_object();
    return;
  }
  writer.string(kPeriodNames[static_cast<std::size_t>(period.kind())]);
}

Result<Period> Period::from_json(const json::Value& value) { return json::from_value<Period>(value); }
json::Value Period::to_json() const { return json::to_value(*this); }

Result<Schedule> Schedule::from_json(const json::Value& value) { return json::from_value<Schedule>(value); }
json::Value Schedule::to_json() const { return json::to_value(*this); }

bool Schedule::is_due(Instant candle_time) {
  if (period.kind() == Period::Kind::candles) {
    const std::uint64_t step = period.count() == 0 ? 1 : period.count();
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
  if (current == bucket) return false;
  current = bucket;
  return true;
}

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
  every.set("additionalProperties", false);

  json::Object schema;
  schema.set("title", title);
  schema.set("description", std::move(description));
  schema.set("default", "month");
  schema.set("oneOf", json::Array{std::move(calendar), std::move(every)});
  return schema;
}

}  // namespace qv::quant
