// The engine's process entry: composes the machine's clocks, timers and random source once and
// takes the road the arguments choose.
#include <iostream>
#include <string>
#include <vector>

#include "quarvelline/base/environment.h"
#include "quarvelline/engine/app/application.h"
#include "quarvelline/engine/app/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto seams = qv::engine::app::system_seams();
  if (!seams) {
    std::cerr << seams.error().message() << '\n' << std::flush;
    return 1;
  }
  return qv::engine::app::engine_main(
      args, qv::engine::app::EntryParts::real(qv::Environment::from_process(), std::move(*seams)));
}
