/*
 * Overwrites an indicator's latest values by saving the whole set, replacing one "values" list and
 * restoring the result.
 */
#include "support/indicator_values.h"

#include <gtest/gtest.h>

namespace qv::engine::quant::algorithm::fixture {

void set_values(Algorithm& algorithm, const std::string& key, const std::vector<double>& values) {
  sdk::quant::indicators::IndicatorSet* set = algorithm.indicator_set_mut();
  ASSERT_NE(set, nullptr);
  json::Value saved = set->save_state();
  json::Value* entry = saved.is_object() ? saved.as_object().find(key) : nullptr;
  // A wrong key stops here with its name in the message. The assertion leaves only this function,
  // so the calling test carries on.
  ASSERT_NE(entry, nullptr) << key;
  json::Array list;
  for (double v : values) list.emplace_back(v);  // NaN becomes null, which reads back as NaN
  entry->as_object().set("values", json::Value(std::move(list)));
  // The other indicators go back in exactly as they were saved.
  auto restored = set->restore(saved);
  ASSERT_TRUE(restored) << restored.error().display();
}

}  // namespace qv::engine::quant::algorithm::fixture
