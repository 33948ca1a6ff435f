// Shared helpers of the journal tests: a runtime to drive the recorders, fixed ids, pyarrow's
// view of a file, captured log lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/quant/ohlc.h"
#include "support/columnar_test_support.h"

namespace qv::engine::journal::testing {

using columnar::testing::ScratchDir;

Uuid id(std::string_view text);
inline const Uuid kRunner = id("11111111-1111-4111-8111-111111111111");
inline const Uuid kRun = id("22222222-2222-4222-8222-222222222222");
inline const Uuid kAlgo = id("33333333-3333-4333-8333-333333333333");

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

// Installs a capturing sink for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<log::CapturingSink::Line> lines() const { return sink_->lines(); }
  // Lines of `target` at `level` containing `fragment`.
  std::size_t count(std::string_view target, log::Level level, std::string_view fragment) const;

 private:
  std::shared_ptr<log::CapturingSink> sink_;
};

// pyarrow's description of a Parquet file (see columnar/tests/support/pyarrow_describe.py).
nlohmann::json describe(const std::filesystem::path& file);
// The floats pyarrow read (hex texts) as doubles; null as NaN with `nulls` counted.
std::vector<double> floats(const nlohmann::json& column);

// Cuts a file to `bytes` bytes, as a process killed while writing would leave it.
void truncate_file(const std::filesystem::path& path, std::uintmax_t bytes);

// Names of the entries of a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

quant::Instant at_ms(std::int64_t ms);

}  // namespace qv::engine::journal::testing
