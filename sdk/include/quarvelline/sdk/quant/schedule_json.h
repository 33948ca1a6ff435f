#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/sdk/quant/schedule.h"

namespace qv::sdk::quant {

// The reading and writing of a period by the record codec, for records that embed one.
struct PeriodCodec {
  json::ReadStatus read(json::Reader& reader, Period& out) const;
  void write(json::Writer& writer, const Period& period) const;
};

inline PeriodCodec json_description(json::type_t<Period>) { return {}; }

// A schedule is read as a record (object or positional form) and written, like every value
// built in memory, with its keys in ascending byte order: current, period, since, started.
struct ScheduleCodec {
  static auto record() {
    return json::record<Schedule>("Schedule", json::field("period", &Schedule::period),
                                  json::defaulted_field("current", &Schedule::current),
                                  json::defaulted_field("since", &Schedule::since),
                                  json::defaulted_field("started", &Schedule::started));
  }
  json::ReadStatus read(json::Reader& reader, Schedule& out) const {
    static const auto description = record();
    return description.read(reader, out);
  }
  void write(json::Writer& writer, const Schedule& schedule) const {
    writer.begin_object();
    writer.key("current");
    json::Codec<std::optional<std::int64_t>>::write(writer, schedule.current);
    writer.key("period");
    PeriodCodec{}.write(writer, schedule.period);
    writer.key("since");
    writer.number(schedule.since);
    writer.key("started");
    writer.boolean(schedule.started);
    writer.end_object();
  }
};

inline ScheduleCodec json_description(json::type_t<Schedule>) { return {}; }

}  // namespace qv::sdk::quant
