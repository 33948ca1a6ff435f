/*
 * Picks one of five roads from the command line and carries it through to a process exit status.
 * choose_road() only decides; engine_main() acts through the callables in EntryParts, so the same
 * control flow can run over other parts than the real ones. EntryParts::real() supplies those that
 * touch the process. Failures on the console and service roads end as a message on the error
 * stream and status 1, while validation and a completed service return a status of their own.
 */
#include "quarvelline/engine/app/command_line.h"

#include <algorithm>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "quarvelline/engine/app/application.h"
#include "quarvelline/engine/app/build_info.h"
#include "quarvelline/engine/quant/algorithm/plugin/validation.h"

namespace qv::engine::app {
namespace {

bool has(std::span<const std::string> args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

std::string option_line(std::string_view option, std::string_view description) {
  // The option is padded to 28 columns so that the descriptions line up: "--version" has 9
  // characters and gets 19 spaces.
  return fmt::format("  {:<28}{}\n", option, description);
}

}  // namespace

Dispatch choose_road(std::span<const std::string> args) {
  // Counts only as the first argument with a path behind it; what follows the path is ignored.
  // Without a path it falls through to the checks below, and alone it ends on the service road.
  if (args.size() >= 2 && args[0] == "--validate-plugin") return {Road::validate_plugin, args[1]};
  // From here position does not matter, and the order of the checks settles conflicts: "--console
  // --help" prints the help.
  if (has(args, "--help") || has(args, "-h")) return {Road::help, {}};
  if (has(args, "--version")) return {Road::version, {}};
  if (has(args, "--console")) return {Road::console, {}};
  return {Road::service, {}};
}

std::string help_text(std::string_view build_line) {
  std::string text = fmt::format("{}\n\nUsage: quarvelline [options]\n\n", build_line);
  text += option_line("--console", "Run in the foreground (the default off Windows)");
  text += option_line(fmt::format("{} {}", "--validate-plugin", "<path>"), "Validate a plugin library and exit");
  text += option_line("--version", "Print the build and exit");
  text += option_line("--help, -h", "Print this and exit");
  return text;
}

EntryParts EntryParts::real(Environment environment, core::state::HostSeams seams) {
  EntryParts parts;
  parts.validate_plugin = [](const std::string& library) {
    std::cout.flush();
    return quant::algorithm::plugin::validate_plugin_command(library);
  };
  // Captured by value, because the callable runs after real() has returned and its parameters are
  // gone.
  parts.service_install_state = [environment] { return app::service_install_state(environment); };
  parts.start_service_dispatcher = [environment, seams]() -> Result<int, ServiceError> {
    if (!started_by_service_manager(environment)) {
      return std::unexpected(ServiceError::not_started_by_service_manager());
    }
    SystemdReporter reporter;
    ApplicationParts app_parts;
    app_parts.seams = seams;
    app_parts.environment = environment;
    return service_main(reporter, std::move(app_parts));
  };
  parts.build_runtime = [] { return app::build_runtime(); };
  parts.run_console = [environment, seams](async::Runtime& runtime) -> Status<core::state::ApplicationError> {
    ApplicationParts app_parts;
    app_parts.seams = seams;
    app_parts.environment = environment;
    Application application(runtime, std::move(app_parts));
    auto ran = runtime.block_on(application.run());
    // Two layers can fail: the outer result is block_on's own and becomes a server error, the
    // inner one comes from the application and passes through unchanged.
    if (!ran) return std::unexpected(core::state::ApplicationError::server(ran.error().message()));
    return std::move(*ran);
  };
  parts.out = &std::cout;
  parts.err = &std::cerr;
  return parts;
}

int engine_main(std::span<const std::string> args, EntryParts parts) {
  // Both pointers are dereferenced whatever the road, so neither may be null.
  std::ostream& out = *parts.out;
  std::ostream& err = *parts.err;
  const Dispatch dispatch = choose_road(args);
  switch (dispatch.road) {
    case Road::validate_plugin: {
      const int status = parts.validate_plugin(dispatch.plugin_path);
      out.flush();
      return status;
    }
    case Road::help:
      out << help_text(build_line()) << std::flush;
      return 0;
    case Road::version:
      out << build_line() << '\n' << std::flush;
      return 0;
    case Road::console: {
      // Refuses when a unit is installed and also when that cannot be established, before a
      // runtime is built.
      if (auto guard = parts.service_install_state(); !guard) {
        err << guard.error().message() << '\n' << std::flush;
        return 1;
      }
      auto runtime = parts.build_runtime();
      if (!runtime) {
        err << "Could not start the async runtime: " << runtime.error().message() << '\n' << std::flush;
        return 1;
      }
      auto ran = parts.run_console(**runtime);
      runtime->reset();  // ends the tasks still on it
      if (!ran) {
        err << ran.error().message() << '\n' << std::flush;
        return 1;
      }
      return 0;
    }
    case Road::service: {
      auto served = parts.start_service_dispatcher();
      if (!served) {
        err << served.error().message() << '\n' << std::flush;
        return 1;
      }
      return *served;
    }
  }
  return 1;
}

}  // namespace qv::engine::app
