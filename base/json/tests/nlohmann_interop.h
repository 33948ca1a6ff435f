/*
 * Converts free-form JSON values to nlohmann-json values and back. Each function switches on the
 * kind of its input, returns scalars directly and calls itself for the elements of arrays and
 * objects, so the depth of the call stack follows the nesting of the value. The input is only
 * read, and the result is built new.
 */
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quarvelline/base/json/value.h"

namespace qv::json {

// Our free-form value from a nlohmann-json value built in memory: non-negative integers become
// unsigned, NaN and infinities null, and a repeated object name keeps the later value. Binary
// values (which have no JSON text) become null.
inline Value from_nlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
    // nlohmann can hold a non-negative number under its signed type, as it does for a plain int 3,
    // so this case sees more than negative numbers.
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Array items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_nlohmann(item));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Object members;
      for (const auto& [name, item] : j.items()) members.set(name, from_nlohmann(item));
      return Value(std::move(members));
    }
    // Null, binary and discarded values share this way out.
    default: break;
  }
  return Value();
}

inline nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return nullptr;
    case Value::Kind::boolean: return v.as_bool();
    case Value::Kind::unsigned_integer: return v.as_unsigned();
    case Value::Kind::negative_integer: return v.as_negative();
    case Value::Kind::floating: return v.as_float();
    case Value::Kind::string: return v.as_string();
    case Value::Kind::array: {
      // Made as an array from the start, because a default nlohmann value is null and an empty
      // list would then come back as null.
      nlohmann::json items = nlohmann::json::array();
      for (const Value& item : v.as_array()) items.push_back(to_nlohmann(item));
      return items;
    }
    case Value::Kind::object: {
      nlohmann::json members = nlohmann::json::object();
      for (const Member& m : v.as_object()) members[m.name] = to_nlohmann(m.value);
      return members;
    }
  }
  // Each case above returns, so this is reached only by a kind outside the enumeration.
  return nullptr;
}

}  // namespace qv::json
