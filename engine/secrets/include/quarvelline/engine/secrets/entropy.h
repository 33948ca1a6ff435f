#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "quarvelline/base/error.h"

namespace qv::engine::secrets {

// Where the salts and nonces of sealed files come from: the operating system's generator in the
// program, a failing or scripted one in tests.
struct EntropySource {
  virtual ~EntropySource() = default;
  // Fills all of `out`, or fails with the generator's own words.
  virtual Status<std::string> fill(std::span<unsigned char> out) = 0;
};

// The operating system's random generator (getrandom). Safe to share between threads.
EntropySource& system_entropy();

}  // namespace qv::engine::secrets
