// Merges part files the way a recorder does, in a process of its own, and can stop halfway:
//   merge_child <final> <kind word> <stop after n sources, 0 for never> <part>...
// With a stop count it prints "paused" after that many sources and waits for a line on its
// standard input before it goes on, so that a test can kill it in the middle of the merge.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvelline/engine/core/journal/part_files.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: merge_child <final> <kind word> <stop after> <part>...\n", stderr);
    return 2;
  }
  const std::filesystem::path final_path = argv[1];
  const std::string kind = argv[2];
  const auto stop_after = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));
  std::vector<std::filesystem::path> parts(argv + 4, argv + argc);
  auto progress = [stop_after](std::size_t done) {
    if (stop_after == 0 || done != stop_after) return;
    std::fputs("paused\n", stdout);
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return;
  };
  auto merged = qv::engine::core::journal::merge_part_files(qv::files::real_file_system(), final_path, parts, kind, progress);
  if (!merged) {
    std::fprintf(stderr, "%s\n", merged.error().message().c_str());
    return 1;
  }
  std::fputs("merged\n", stdout);
  return 0;
}
