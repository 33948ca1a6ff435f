// Shared helpers of the journal tests: fixed ids, pyarrow's view of a file, captured log
// lines (support/journal_driver.h has the runtime that drives the recorders).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarvelline/base/log.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/sdk/quant/ohlc.h"
#include "support/columnar_test_support.h"

namespace qv::engine::core::journal::testing {

using columnar::testing::ScratchDir;

Uuid id(std::string_view text);
inline const Uuid kRunner = id("11111111-1111-4111-8111-111111111111");
inline const Uuid kRun = id("22222222-2222-4222-8222-222222222222");
inline const Uuid kAlgo = id("33333333-3333-4333-8333-333333333333");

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

sdk::quant::Instant at_ms(std::int64_t ms);

}  // namespace qv::engine::core::journal::testing
