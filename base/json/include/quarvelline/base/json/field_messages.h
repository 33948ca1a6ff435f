#pragma once

#include <string>
#include <string_view>

namespace qv::json {

// The faults of a record's members as every reader words them: "missing field `x`",
// "duplicate field `x`". Readers of other notations (query strings, configuration files)
// take them from here, so a field fault reads the same whatever the record came in.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

}  // namespace qv::json
