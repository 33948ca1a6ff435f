#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"

namespace qv::engine::api::runners::testing {

// The member `name` of the object `v`. A missing member, or a `v` that is no object, fails the
// test and reads as null, so that a reply of the wrong shape fails the test instead of crashing it.
inline const json::Value& member_of(const json::Value& v, std::string_view name) {
  static const json::Value none;
  const json::Value* found = v.find(name);
  if (found == nullptr) {
    ADD_FAILURE() << "no member \"" << name << "\" in " << json::dump(v);
    return none;
  }
  return *found;
}

}  // namespace qv::engine::api::runners::testing
