#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/testing/scratch.h"

namespace qv::engine::core::runner::records::fixture {

using TempDir = qv::testing::TempFolder;

// The lines of the test's lifetime, every level from debug up.
struct LogCapture : qv::testing::LogCapture {
  LogCapture() : qv::testing::LogCapture(log::Level::debug) {}
};

Uuid id(std::string_view text);
Instant at(std::string_view rfc3339);

// A simulation runner named `name` with no data and no algorithms; spot account in USD.
Runner simulation_runner(std::string_view runner_id, std::string_view name = "runner");

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace qv::engine::core::runner::records::fixture
