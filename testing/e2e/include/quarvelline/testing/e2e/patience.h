#pragma once

#include <chrono>

#include "quarvelline/base/error.h"

namespace qv::testing::e2e {

// How long the harness waits for the engine. Every limit of the harness is a bound on a wait
// for something that must happen (never a check of how fast it happens), multiplied by the
// whole number in QV_E2E_TIME_SCALE: 1 when unset; the sanitizer test presets set it, since
// their engine runs several times slower.

// The scale, or the reason QV_E2E_TIME_SCALE cannot be used ("QV_E2E_TIME_SCALE must be a
// whole number from 1 to 100, not \"x\"").
Result<int> time_scale();
// `limit` multiplied by the scale (by 1 when the setting cannot be used: the engine's start
// reports that setting instead).
std::chrono::milliseconds patience(std::chrono::milliseconds limit);

}  // namespace qv::testing::e2e
