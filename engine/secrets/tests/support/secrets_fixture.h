#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/secrets/entropy.h"

namespace qv::engine::secrets::fixture {

// A fresh empty folder of the test's own under the system's temporary folder, removed when dropped.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Captures every target from trace up for the test's lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const log::CapturingSink& sink() const { return *sink_; }
  bool has(std::string_view target, log::Level level, std::string_view text) const;
  // Whether any captured line holds `fragment`.
  bool mentions(std::string_view fragment) const;

 private:
  std::shared_ptr<log::CapturingSink> sink_;
};

// A generator that always fails with the given words.
class FailingEntropy final : public EntropySource {
 public:
  explicit FailingEntropy(std::string why) : why_(std::move(why)) {}
  Status<std::string> fill(std::span<unsigned char>) override { return std::unexpected(why_); }

 private:
  std::string why_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv::engine::secrets::fixture
