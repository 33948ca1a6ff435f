#pragma once

#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "support/runner_api.h"

namespace qv::engine::api::runners::testing {

// A reply body read as JSON; a body that is not JSON fails the test and reads as null.
inline json::Value parse(const std::string& text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The refusal's `message`, or "<none>" when the reply carries none.
inline std::string message(const Reply& r) {
  const json::Value body = parse(r.body);
  const json::Value* m = body.is_object() ? body.as_object().find("message") : nullptr;
  return m && m->is_string() ? m->as_string() : std::string("<none>");
}

// The refusal's `details` as compact JSON, or "<none>" when the reply carries none.
inline std::string details(const Reply& r) {
  const json::Value body = parse(r.body);
  const json::Value* d = body.is_object() ? body.as_object().find("details") : nullptr;
  return d ? json::dump(*d) : std::string("<none>");
}

}  // namespace qv::engine::api::runners::testing
