/*
 * Turns what a recorder left behind into values a test can compare: folder listings, a Python
 * script's description of a file and captured log lines. LogCapture replaces the installed sink,
 * so it must exist before the code that logs runs.
 */
#include "support/journal_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv::engine::core::journal::testing {

// Aborts on a malformed id because the header's constants call this during static initialisation,
// before a test could report it.
Uuid id(std::string_view text) {
  auto parsed = Uuid::parse(text);
  if (!parsed) std::abort();
  return *parsed;
}

LogCapture::LogCapture() : sink_(std::make_shared<log::CapturingSink>()) { log::install(sink_, log::Level::debug); }
// Installs a fresh sink at level off instead of restoring the earlier one, so captures do not
// nest.
LogCapture::~LogCapture() { log::install(std::make_shared<log::CapturingSink>(), log::Level::off); }

std::size_t LogCapture::count(std::string_view target, log::Level level, std::string_view fragment) const {
  std::size_t n = 0;
  for (const auto& line : sink_->lines()) {
    if (line.target == target && line.level == level && line.message.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

nlohmann::json describe(const std::filesystem::path& file) {
  auto run = columnar::testing::run_python("pyarrow_describe.py", {file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // The expectation above does not stop the test; at("rows") on this empty object then throws.
  if (run.exit_code != 0) return nlohmann::json::object();
  return nlohmann::json::parse(run.out);
}

std::vector<double> floats(const nlohmann::json& column) {
  std::vector<double> out;
  for (const auto& v : column.at("values")) {
    if (v.is_null()) {
      out.push_back(std::numeric_limits<double>::quiet_NaN());
    } else {
      // strtod accepts hex floats, so 0x1.8p+1 becomes exactly 3.0.
      out.push_back(std::strtod(v.get<std::string>().c_str(), nullptr));
    }
  }
  return out;
}

void truncate_file(const std::filesystem::path& path, std::uintmax_t bytes) { std::filesystem::resize_file(path, bytes); }

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be opened yields an empty list, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified; sorting makes whole-list comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

sdk::quant::Instant at_ms(std::int64_t ms) { return sdk::quant::Instant(std::chrono::milliseconds(ms)); }

}  // namespace qv::engine::core::journal::testing
