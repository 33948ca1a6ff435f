#pragma once

// Reading indicator parameters and saved states out of in-memory JSON values, with the
// reader's message forms ("invalid type: {}, expected {}", ...). No positions: the values were
// already read from text elsewhere.

#include <cstdint>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"

namespace qv::quant::indicators::detail {

// How a value found is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `14.0`", "string \"x\"", "sequence", "map".
std::string describe(const json::Value& value);

Error invalid_type(const json::Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);

// A count: a JSON integer of 0 or more, named "usize".
Result<std::uint64_t> read_count(const json::Value& value);
// A period: a count of at most max_period, so that nothing too large is ever reserved.
Result<std::uint64_t> read_period(const json::Value& value);
// Any JSON number as a 64-bit float, named "f64".
Result<double> read_number(const json::Value& value);

}  // namespace qv::quant::indicators::detail
