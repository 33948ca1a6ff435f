#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"

namespace qv::engine::core::journal::testing {

// A runtime with a small blocking pool, and the way to wait for a recorder's coroutine.
class Driver {
 public:
  explicit Driver(std::size_t blocking_threads = 4);
  async::Runtime& runtime() { return *runtime_; }
  async::BlockingPool& pool() { return runtime_->blocking(); }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    auto outcome = runtime_->block_on(std::move(body));
    if (!outcome) ADD_FAILURE() << "the task did not complete: " << outcome.error().message();
    return std::move(*outcome);
  }

 private:
  std::unique_ptr<async::Runtime> runtime_;
};

}  // namespace qv::engine::core::journal::testing
