// Claims the number of ports given as its argument and writes them to standard output, one a
// line, then waits for its input to end before it gives its claims up: the other process of
// the ports test.
#include <cstdio>
#include <cstdlib>

#include "quarvelline/testing/ports/ports.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto ports = qv::testing::ports::claim(static_cast<std::size_t>(std::atoi(argv[1])));
  if (!ports) {
    std::fprintf(stderr, "%s\n", ports.error().message().c_str());
    return 1;
  }
  for (const auto port : *ports) std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
