/*
 * Multiplies a test's time limit by the whole factor in QV_E2E_TIME_SCALE, which is read again on
 * each call.
 */
#include "quarvelline/testing/e2e/patience.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace qv::testing::e2e {

Result<int> time_scale() {
  const char* set = std::getenv("QV_E2E_TIME_SCALE");
  if (set == nullptr || *set == '\0') return 1;
  const std::string_view text(set);
  int scale = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
  // from_chars stops at the first character it cannot use, so without the end check "2x" would
  // pass as 2.
  if (error != std::errc() || end != text.data() + text.size() || scale < 1 || scale > 100) {
    return fail("QV_E2E_TIME_SCALE must be a whole number from 1 to 100, not \"{}\"", text);
  }
  return scale;
}

std::chrono::milliseconds patience(std::chrono::milliseconds limit) {
  const auto scale = time_scale();
  return scale ? limit * *scale : limit;
}

}  // namespace qv::testing::e2e
