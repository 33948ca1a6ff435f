// The engine program's road for `--validate-plugin <path>`, alone: the child the tests of the
// parent's side start.
#include <string>

#include "quarvelline/engine/quant/algorithm/plugin/validation.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--validate-plugin") {
    return qv::engine::quant::algorithm::plugin::validate_plugin_command(argv[2]);
  }
  return 2;
}
