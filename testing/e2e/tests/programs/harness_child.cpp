// qv_e2e_harness_child: a test program in miniature for the suite's own harness test. It starts
// the engine through the harness on the installation under ROOT (tokens from ISSUER_BASE),
// writes "engine <pid>" on standard output, then waits until its standard input closes and
// stops the engine as a test would. The harness test kills it outright in between.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quarvelline/testing/e2e/engine_process.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: qv_e2e_harness_child ROOT ISSUER_BASE\n", stderr);
    return 2;
  }
  qv::testing::e2e::EngineSetup setup;
  setup.root = argv[1];
  setup.issuer_base = argv[2];
  auto engine = qv::testing::e2e::EngineProcess::start(setup);
  if (!engine) {
    std::fprintf(stderr, "qv_e2e_harness_child: %s\n", engine.error().message().c_str());
    return 1;
  }
  std::printf("engine %d\n", static_cast<int>((*engine)->pid()));
  std::fflush(stdout);
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  (*engine)->signal(SIGTERM);
  return (*engine)->wait().code == 0 ? 0 : 1;
}
