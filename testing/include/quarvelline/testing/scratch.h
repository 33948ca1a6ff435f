// What many tests set up first: a folder of their own, and the log lines they cause.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "quarvelline/base/log.h"

namespace qv::testing {

// A fresh empty folder of the test's own under the system's temporary folder, named after
// `name`; removed with all it holds when dropped (folders the test made unreadable included).
class TempFolder {
 public:
  explicit TempFolder(std::string_view name = "test");
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Captures every line of every target from `lowest` up for its lifetime; afterwards logging is
// silent again.
class LogCapture {
 public:
  explicit LogCapture(log::Level lowest = log::Level::trace);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();
  const log::CapturingSink& sink() const { return *sink_; }
  // Whether a line of that level (and target) reads exactly `text`.
  bool has(log::Level level, std::string_view text) const;
  bool has(std::string_view target, log::Level level, std::string_view text) const;
  // Whether any line holds `fragment`.
  bool mentions(std::string_view fragment) const;

 private:
  std::shared_ptr<log::CapturingSink> sink_;
};

}  // namespace qv::testing
