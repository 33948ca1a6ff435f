// Binding the columns of a journal table by name and type before its rows are visited.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/journal/table.h"

namespace qv::engine::core::runner::queries::detail {

enum class ColumnKind : std::uint8_t { u64, time_ms, f64, text };

inline std::string_view kind_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::u64: return "UInt64";
    case ColumnKind::time_ms: return "Timestamp(Millisecond)";
    case ColumnKind::f64: return "Float64";
    case ColumnKind::text: return "Utf8";
  }
  return "?";
}

// A bound column: its values and validity; `absent` for an optional column the table lacks
// (every row null).
template <class Values>
struct Bound {
  const Values* values = nullptr;
  const columnar::ColumnData* data = nullptr;

  bool absent() const { return values == nullptr; }
  bool valid(std::size_t row) const { return values != nullptr && data->is_valid(row); }
};
using U64Column = Bound<std::vector<std::uint64_t>>;
using I64Column = Bound<std::vector<std::int64_t>>;
using F64Column = Bound<std::vector<double>>;
using TextColumn = Bound<columnar::StringColumn>;

// "{} not found" for a missing column, "column {} is {}, expected {}" for another type.
template <class Values>
Result<Bound<Values>, std::string> bind(const journal::Table& table, std::string_view name, ColumnKind kind,
                                               bool optional = false) {
  const auto index = table.index_of(name);
  if (!index) {
    if (optional) return Bound<Values>{};
    return std::unexpected(fmt::format("{} not found", name));
  }
  const auto& info = table.columns[*index];
  const auto& data = table.data[*index];
  const auto read_as = journal::read_as_for(info);
  bool ok = false;
  switch (kind) {
    case ColumnKind::u64: ok = read_as == columnar::ReadAs::uint64; break;
    case ColumnKind::time_ms: ok = read_as == columnar::ReadAs::timestamp_ms; break;
    case ColumnKind::f64: ok = read_as == columnar::ReadAs::float64; break;
    case ColumnKind::text: ok = read_as == columnar::ReadAs::utf8; break;
  }
  const auto* values = std::get_if<Values>(&data.values);
  if (!ok || values == nullptr) {
    return std::unexpected(fmt::format("column {} is {} ({}), expected {}", name, info.physical_type,
                                       info.logical_type, kind_name(kind)));
  }
  return Bound<Values>{values, &data};
}

// Whole milliseconds since the epoch that an Instant (nanoseconds) can hold.
inline bool millis_in_range(std::int64_t ms) {
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000;
  return ms >= -kLimit && ms <= kLimit;
}
inline Instant instant_of_ms(std::int64_t ms) {
  return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(ms)));
}
inline std::int64_t ms_of(Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

}  // namespace qv::engine::core::runner::queries::detail
