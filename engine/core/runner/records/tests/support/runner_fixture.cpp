/*
 * Builds the ids, times, runner record and files that tests start from, with fixed values so that
 * each run sees the same input.
 */
#include "support/runner_fixture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::engine::core::runner::records::fixture {

namespace fs = std::filesystem;

// The text must be a valid UUID, because the parse result is dereferenced unchecked.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

Instant at(std::string_view rfc3339) { return *time_text::parse_rfc3339(rfc3339); }

Runner simulation_runner(std::string_view runner_id, std::string_view name) {
  Runner r;
  r.id = id(runner_id);
  r.name = std::string(name);
  r.created_at = at("2024-03-01T10:00:00.123Z");
  broker::SimulatorConfig settings;
  settings.primary_quote_asset = id("66666666-6666-4666-8666-666666666666");
  // Keyed by the quote asset itself, so the account opens with 1000 units of it.
  settings.initial_holdings[settings.primary_quote_asset] = 1000.0;
  r.config = BrokerConfig::simulated(settings);
  return r;
}

void write_file(const fs::path& path, std::string_view bytes) {
  // An ofstream creates the file but not its missing parent folders.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE needs a void function and returns only from this one, so the caller runs on after
  // a failure.
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qv::engine::core::runner::records::fixture
