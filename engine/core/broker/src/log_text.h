// Pieces of the broker's log lines, formatted only when a line is written.
#pragma once

#include <string>

#include <fmt/format.h>

#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/uuid.h"

namespace qv::broker {

inline constexpr log::Target kLog("BROKER");

// An id in its plain form (hyphenated, lower case).
struct Id {
  const Uuid& id;
};
// An algorithm instance id in its debug form: AlgorithmInstanceId(<id>).
struct InstanceDebug {
  const Uuid& id;
};
// A number in its shortest plain decimal form.
struct Num {
  double value;
};

}  // namespace qv::broker

template <>
struct fmt::formatter<qv::broker::Id> : fmt::formatter<std::string> {
  auto format(const qv::broker::Id& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.id.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<qv::broker::InstanceDebug> : fmt::formatter<std::string> {
  auto format(const qv::broker::InstanceDebug& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format("AlgorithmInstanceId(" + v.id.to_string() + ")", ctx);
  }
};
template <>
struct fmt::formatter<qv::broker::Num> : fmt::formatter<std::string> {
  auto format(const qv::broker::Num& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(qv::json::float_display(v.value), ctx);
  }
};
