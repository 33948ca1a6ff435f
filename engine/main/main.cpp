// The engine's process entry.
#include <string>
#include <vector>

#include "quarvelline/base/environment.h"
#include "quarvelline/engine/core/app/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::engine::app::engine_main(args, qv::engine::app::EntryParts::real(qv::Environment::from_process()));
}
