#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/json/value.h"

namespace qv::testing::e2e {

// The browser the drivers start: QV_CHROMIUM when set, else Debian's.
inline std::string chromium_path() {
  const char* set = std::getenv("QV_CHROMIUM");
  return set != nullptr && *set != '\0' ? std::string(set) : std::string("/usr/bin/chromium");
}

// A browser driver prints one JSON line per case, `{"case": ..., "passed": ...}` with whatever it
// adds to explain the outcome; the other lines it prints are not cases. By case name: whether it
// passed, and its whole line for the failure message.
inline std::map<std::string, std::pair<bool, std::string>> read_case_lines(std::string_view out) {
  std::map<std::string, std::pair<bool, std::string>> cases;
  for (std::size_t start = 0; start < out.size();) {
    auto end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    auto line = json::parse_value(out.substr(start, end - start));
    start = end + 1;
    if (!line || !line->is_object()) continue;
    const json::Value* name = line->find("case");
    const json::Value* passed = line->find("passed");
    if (!name || !name->is_string() || !passed || !passed->is_bool()) continue;
    cases[name->as_string()] = {passed->as_bool(), json::dump(*line)};
  }
  return cases;
}

}  // namespace qv::testing::e2e
