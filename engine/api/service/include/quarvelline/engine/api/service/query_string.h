#pragma once

// The one reader of query strings: the pairs of an application/x-www-form-urlencoded text.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"

namespace qv::engine::api::service {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs in their order: pieces separated by "&", empty pieces skipped, key and value split
// at the first "=" (a piece without one has an empty value), "+" a blank and "%2B" a plus,
// bytes that are not UTF-8 replaced by U+FFFD. A "%" that is not followed by two hex digits
// fails with the reason "invalid percent escape `{escape}`" (the escape as far as it goes, at
// most three bytes); nothing is guessed.
Result<QueryPairs, std::string> query_pairs(std::string_view raw);

// What comes after the "?" of a request target, without a "#" fragment; empty without one.
std::string_view query_of_target(std::string_view target);

// The text every refusal of a query string begins with; the reason follows after ": ".
inline constexpr std::string_view kQueryRefusal = "Failed to deserialize query string";

}  // namespace qv::engine::api::service
