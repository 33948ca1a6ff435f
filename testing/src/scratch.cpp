/*
 * Ties a temporary folder and a log capture to the lifetime of an object. The log sink is global:
 * LogCapture's destructor puts in a fresh sink at level off, not the one installed before, so
 * captures must not overlap.
 */
#include "quarvelline/testing/scratch.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace qv::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder(std::string_view name) {
  std::string pattern = (fs::temp_directory_path() / ("qv-" + std::string(name) + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X characters in place, so pattern then holds the real
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Errors land in ec and are ignored, since a destructor must not throw.
  std::error_code ec;
  // A test may have taken the owner's rights away to make writes fail.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator steps into the folder, so one that was locked can still be listed
    // and emptied.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

LogCapture::LogCapture(log::Level lowest) : sink_(std::make_shared<log::CapturingSink>()) { log::install(sink_, lowest); }

LogCapture::~LogCapture() { log::install(std::make_shared<log::CapturingSink>(), log::Level::off); }

bool LogCapture::has(log::Level level, std::string_view text) const {
  for (const auto& line : sink_->lines()) {
    if (line.level == level && line.message == text) return true;
  }
  return false;
}

bool LogCapture::has(std::string_view target, log::Level level, std::string_view text) const {
  for (const auto& line : sink_->lines()) {
    if (line.target == target && line.level == level && line.message == text) return true;
  }
  return false;
}

bool LogCapture::mentions(std::string_view fragment) const {
  // A part of the message is enough here, while has compares the whole message.
  for (const auto& line : sink_->lines()) {
    if (line.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::testing
