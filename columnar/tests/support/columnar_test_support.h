// Shared helpers of the columnar tests: a scratch folder per test and pyarrow from the
// checkout's virtual environment.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::columnar::testing {

// A fresh folder, removed with everything in it when dropped.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

struct Run {
  int exit_code = -1;
  std::string out;  // stdout and stderr together
};

// Runs one of the Python scripts beside this file (or the script at an absolute path) with the
// virtual environment's Python.
Run run_python(const std::string& script, const std::vector<std::string>& args);

std::string read_text(const std::filesystem::path& path);

}  // namespace qv::columnar::testing
