/*
 * Builds the runtime that tests block on, aborting the process if creation fails, since a
 * constructor returns no error.
 */
#include "support/journal_driver.h"

#include <cstdlib>

namespace qv::engine::core::journal::testing {

Driver::Driver(std::size_t blocking_threads) {
  auto created = async::Runtime::create(async::RuntimeOptions{2, blocking_threads});
  if (!created) std::abort();
  runtime_ = std::move(*created);
}

}  // namespace qv::engine::core::journal::testing
