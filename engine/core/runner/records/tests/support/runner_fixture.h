#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/runner/records/runner.h"

namespace qv::engine::core::runner::records::fixture {

// A fresh empty folder under the system's temporary folder, removed when dropped.
class TempDir {
 public:
  explicit TempDir(std::string_view name);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Installs a capturing sink for the test's lifetime (every level from debug up).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const log::CapturingSink& sink() const { return *sink_; }
  bool has(log::Level level, std::string_view message) const;

 private:
  std::shared_ptr<log::CapturingSink> sink_;
};

Uuid id(std::string_view text);
Instant at(std::string_view rfc3339);

// A simulation runner named `name` with no data and no algorithms; spot account in USD.
Runner simulation_runner(std::string_view runner_id, std::string_view name = "runner");

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace qv::engine::core::runner::records::fixture
