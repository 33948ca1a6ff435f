#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/app/service_host.h"
#include "quarvelline/engine/core/state/application_error.h"

namespace qv::async {
class Runtime;
}
namespace qv::engine::core::state {
struct HostSeams;
}

namespace qv::engine::app {

// The road the process takes, chosen from whole arguments compared exactly.
enum class Road : std::uint8_t { validate_plugin, help, version, console, service };

struct Dispatch {
  Road road = Road::service;
  std::string plugin_path;  // for validate_plugin
  friend bool operator==(const Dispatch&, const Dispatch&) = default;
};

// "--validate-plugin <path>" as the first two arguments; else "--help" or "-h" anywhere; else
// "--version"; else "--console"; else the service road. Other arguments are ignored.
Dispatch choose_road(std::span<const std::string> args);

// The eight lines of the help text, each ended by a line break.
std::string help_text(std::string_view build_line);

// What the process entry calls on its roads; real() gives the program's own.
struct EntryParts {
  std::function<int(const std::string& library)> validate_plugin;
  std::function<Status<ServiceError>()> service_install_state;
  // Runs the service until it stopped; its exit status (0, or 1 after an error), or why it could
  // not be started.
  std::function<Result<int, ServiceError>()> start_service_dispatcher;
  std::function<Result<std::unique_ptr<async::Runtime>>()> build_runtime;
  std::function<Status<core::state::ApplicationError>(async::Runtime&)> run_console;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;

  // The program's own roads over the seams its entry composed.
  static EntryParts real(Environment environment, core::state::HostSeams seams);
};

// The process entry: takes one road and returns the exit status.
int engine_main(std::span<const std::string> args, EntryParts parts);

}  // namespace qv::engine::app
