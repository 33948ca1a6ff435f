#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/file_system.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/secrets/entropy.h"
#include "quarvelline/testing/forwarding_file_system.h"
#include "quarvelline/testing/scratch.h"

namespace qv::engine::secrets::fixture {

// A folder of the test's own; every target's lines from trace up.
using qv::testing::LogCapture;
using qv::testing::TempFolder;

// A generator that always fails with the given words.
class FailingEntropy final : public EntropySource {
 public:
  explicit FailingEntropy(std::string why) : why_(std::move(why)) {}
  Status<std::string> fill(std::span<unsigned char>) override { return std::unexpected(why_); }

 private:
  std::string why_;
};

// The real file system, except that opening a file throws (a failure that is no error value,
// such as an exhausted heap): an operation over it ends by an exception.
class ThrowingFileSystem final : public qv::testing::ForwardingFileSystem {
 public:
  explicit ThrowingFileSystem(std::string what)
      : qv::testing::ForwardingFileSystem(files::real_file_system()), what_(std::move(what)) {}
  Result<std::unique_ptr<files::ReadableFile>, files::FileError> open(const std::filesystem::path& path) override;

 private:
  std::string what_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv::engine::secrets::fixture
