/*
 * Reads counts, periods and numbers out of JSON values and words the errors for values that do not
 * fit. The readers build on each other: read_period takes its count from read_count and adds an
 * upper limit. Their messages name the value found through describe(), so its wording shows up in
 * each of them.
 */
#include "quant/indicators/value_reading.h"

#include <fmt/format.h>

#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/json/reader.h"
#include "quarvelline/quant/indicators/indicator_kind.h"

namespace qv::quant::indicators::detail {

std::string describe(const json::Value& value) {
  using Kind = json::Value::Kind;
  switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return fmt::format("integer `{}`", value.as_unsigned());
    case Kind::negative_integer: return fmt::format("integer `{}`", value.as_negative());
    case Kind::floating: return fmt::format("floating point `{}`", json::float_found(value.as_float()));
    case Kind::string: return json::describe_string(value.as_string());
    case Kind::array: return "sequence";
    case Kind::object: break;
  }
  // Objects leave the switch and end here, so there is a return for every path.
  return "map";
}

Error invalid_type(const json::Value& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

// A negative integer has the right type but not the right range, hence "invalid value" and not
// "invalid type". A floating value is refused as a type even when whole: 14.0 is no count.
Result<std::uint64_t> read_count(const json::Value& value) {
  if (value.kind() == json::Value::Kind::unsigned_integer) return value.as_unsigned();
  if (value.kind() == json::Value::Kind::negative_integer) {
    return fail("invalid value: {}, expected usize", describe(value));
  }
  return std::unexpected(invalid_type(value, "usize"));
}

// The limit itself is allowed. A value that is no count keeps the error of read_count, since the
// limit is tested only on success.
Result<std::uint64_t> read_period(const json::Value& value) {
  auto count = read_count(value);
  if (count && *count > max_period) {
    return fail("invalid value: {}, expected a period of at most {}", describe(value), max_period);
  }
  return count;
}

// Integers are accepted too; beyond 2^53 a double cannot hold each of them exactly.
Result<double> read_number(const json::Value& value) {
  if (value.is_number()) return value.as_double();
  return std::unexpected(invalid_type(value, "f64"));
}

}  // namespace qv::quant::indicators::detail
