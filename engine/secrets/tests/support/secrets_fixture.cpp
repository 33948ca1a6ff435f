#include "support/secrets_fixture.h"

#include "quarvelline/base/files.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace qv::engine::secrets::fixture {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-secrets-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() : sink_(std::make_shared<log::CapturingSink>()) { log::install(sink_, log::Level::trace); }

LogCapture::~LogCapture() { log::install(std::make_shared<log::CapturingSink>(), log::Level::off); }

bool LogCapture::has(std::string_view target, log::Level level, std::string_view text) const {
  for (const auto& line : sink_->lines()) {
    if (line.target == target && line.level == level && line.message == text) return true;
  }
  return false;
}

bool LogCapture::mentions(std::string_view fragment) const {
  for (const auto& line : sink_->lines()) {
    if (line.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::string read_file(const std::filesystem::path& path) {
  auto text = files::read_all(files::real_file_system(), path);
  return text ? std::move(*text) : std::string();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qv::engine::secrets::fixture
