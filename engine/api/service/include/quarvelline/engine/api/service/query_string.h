#pragma once

// The one reader of query strings: the pairs of an application/x-www-form-urlencoded text, and
// the record a route reads from them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/field_messages.h"

namespace qv::engine::api::service {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs in their order, as the URL Standard's form parser reads them: pieces separated by
// "&", empty pieces skipped, key and value split at the first "=" (a piece without one has an
// empty value), "+" a blank and "%2B" a plus, a "%" without two hex digits kept as written, and
// each maximal subpart of an ill-formed UTF-8 sequence replaced by one U+FFFD. Every text is a
// query: nothing is refused.
QueryPairs query_pairs(std::string_view raw);

// What comes after the "?" of a request target, without a "#" fragment; empty without one.
std::string_view query_of_target(std::string_view target);

// The text every refusal of a query string begins with; the reason follows after ": ".
inline constexpr std::string_view kQueryRefusal = "Failed to deserialize query string";

// What a route does with a name its query gives more than once; each route's rule is its own
// (the catalogue routes and the runner list count the last value, the history and upload
// routes refuse a second one), so each names it.
enum class Repeated : std::uint8_t { last_counts, refused };

// Every name of the query with its value, the last of a name given more than once counting
// (Repeated::last_counts over all names): for a route that logs the whole query.
std::map<std::string, std::string> query_map(std::string_view raw);

// One name of the record a route reads from its query: whether it must be given, and how its
// value is taken (a failure gives the reason that follows "{name}: ").
template <class Query>
struct QueryField {
  std::string_view name;
  bool required = false;
  std::function<Status<>(std::string_view, Query&)> set;
};

// Reads `raw` into a Query: the pairs in order, a name that no field has skipped with its value;
// a field given again fails with "duplicate field `{name}`" or takes the later value, as
// `repeated` says; a value that does not convert fails with "{name}: {reason}" and the pairs
// after it are not looked at; last, the first required field in declared order that was not
// given fails with "missing field `{name}`". The failure is the reason alone.
template <class Query>
Result<Query, std::string> read_query(std::string_view raw, std::span<const QueryField<Query>> fields,
                                      Repeated repeated) {
  Query query{};
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : query_pairs(raw)) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) continue;
    if (seen[i] && repeated == Repeated::refused) return std::unexpected(json::duplicate_field(fields[i].name));
    seen[i] = true;
    if (auto set = fields[i].set(value, query); !set) {
      return std::unexpected(fmt::format("{}: {}", fields[i].name, set.error().message()));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return std::unexpected(json::missing_field(fields[i].name));
  }
  return query;
}

// A field that must be given, whose value converts by `convert` (text to Result<M>) into `member`.
template <class Query, class M, class Convert>
QueryField<Query> required_query_field(std::string_view name, M Query::*member, Convert convert) {
  return {name, true, [member, convert](std::string_view text, Query& q) -> Status<> {
            auto value = convert(text);
            if (!value) return std::unexpected(value.error());
            q.*member = std::move(*value);
            return {};
          }};
}
template <class Query, class M, class Convert>
QueryField<Query> optional_query_field(std::string_view name, std::optional<M> Query::*member, Convert convert) {
  QueryField<Query> field = required_query_field(name, member, convert);
  field.required = false;
  return field;
}
// An optional field kept as its text.
template <class Query>
QueryField<Query> text_query_field(std::string_view name, std::optional<std::string> Query::*member) {
  return optional_query_field(name, member, [](std::string_view text) -> Result<std::string> { return std::string(text); });
}

}  // namespace qv::engine::api::service
