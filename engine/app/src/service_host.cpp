/*
 * Connects the engine to systemd in both directions. The unit folders are searched to learn
 * whether the service is installed, and two environment variables tell whether systemd launched
 * the process. ServiceStatus values become sd_notify messages, which SystemdReporter sends. A stop
 * travels the other way: ControlHandler::handle() signals it through its sender, and
 * wait_for_service_stop() wakes on a watch receiver and reports that the stop is under way.
 */
#include "quarvelline/engine/app/service_host.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/app/service_stop.h"

namespace qv::engine::app {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog("APPLICATION");

const std::vector<fs::path>& default_unit_folders() {
  static const std::vector<fs::path> folders = {"/etc/systemd/system", "/run/systemd/system",
                                                "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                                                "/lib/systemd/system"};
  return folders;
}

}  // namespace

std::vector<fs::path> unit_search_path(const Environment& environment) {
  const auto configured = environment.get("SYSTEMD_UNIT_PATH");
  if (!configured) return default_unit_folders();
  std::vector<fs::path> folders;
  std::string_view rest = *configured;
  bool add_defaults = false;
  // Empty entries are skipped, but an empty last one asks for the default folders after the listed
  // ones: "/a::/b" gives /a and /b, while "/a:" gives /a and then the defaults.
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) folders.emplace_back(entry);
    if (colon == std::string_view::npos) {
      add_defaults = entry.empty();
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  if (add_defaults) folders.insert(folders.end(), default_unit_folders().begin(), default_unit_folders().end());
  return folders;
}

Result<bool, ServiceControlError> query_service_installed(std::string_view unit, std::span<const fs::path> folders) {
  for (const fs::path& folder : folders) {
    const fs::path file = folder / unit;
    std::error_code ec;
    // The link itself is examined, not its target, so a unit file linked to a missing target still
    // counts as installed.
    const fs::file_status status = fs::symlink_status(file, ec);
    if (!ec && fs::exists(status)) return true;
    // A missing file or folder means trying the next one. Other errors, such as denied permission,
    // stop the search, because answering "not installed" would then be a guess.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return std::unexpected(ServiceControlError(fmt::format("cannot examine {}: {}", file.string(), ec.message())));
    }
  }
  return false;
}

Status<ServiceError> service_install_state(const Environment& environment) {
  const std::vector<fs::path> folders = unit_search_path(environment);
  auto installed = query_service_installed(SERVICE_UNIT, folders);
  if (!installed) return std::unexpected(ServiceError::install_state_unknown(installed.error()));
  if (*installed) return std::unexpected(ServiceError::service_installed());
  return {};
}

bool started_by_service_manager(const Environment& environment) {
  return environment.get("INVOCATION_ID").has_value() || environment.get("NOTIFY_SOCKET").has_value();
}

ServiceStatus ServiceStatus::start_pending() {
  return {.state = ServiceState::start_pending, .wait_hint = std::chrono::milliseconds(30000)};
}
ServiceStatus ServiceStatus::running() {
  return {.state = ServiceState::running, .controls_accepted = kAcceptStop | kAcceptShutdown};
}
ServiceStatus ServiceStatus::stop_pending() {
  return {.state = ServiceState::stop_pending, .wait_hint = std::chrono::milliseconds(60000)};
}
ServiceStatus ServiceStatus::stopped(bool success) {
  ServiceStatus s{.state = ServiceState::stopped};
  if (!success) {
    // This code only marks the failure as service specific; the number that notify_message() sends
    // as EXIT_STATUS is the other field, 1.
    s.exit_code = kServiceSpecificError;
    s.service_specific_exit_code = 1;
  }
  return s;
}

std::string notify_message(const ServiceStatus& status) {
  // systemd expects microseconds: the 30000 ms hint of start_pending() goes out as 30000000.
  const auto hint_usec = std::chrono::duration_cast<std::chrono::microseconds>(status.wait_hint).count();
  switch (status.state) {
    case ServiceState::start_pending:
      return fmt::format("STATUS=Starting\nEXTEND_TIMEOUT_USEC={}\n", hint_usec);
    case ServiceState::running:
      return "READY=1\nSTATUS=Running\n";
    case ServiceState::stop_pending:
      return fmt::format("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC={}\n", hint_usec);
    case ServiceState::stopped:
      if (status.exit_code == 0) return "STATUS=Stopped\n";
      return fmt::format("STATUS=Stopped\nEXIT_STATUS={}\n", status.service_specific_exit_code);
  }
  return {};
}

Status<ServiceControlError> SystemdReporter::report(const ServiceStatus& status) {
  const std::string message = notify_message(status);
  // The 0 keeps NOTIFY_SOCKET in the environment for later reports. sd_notify returns 0 when that
  // variable is unset, which counts as success here, and a negative errno value on failure.
  const int rc = sd_notify(0, message.c_str());
  if (rc < 0) {
    return std::unexpected(ServiceControlError(fmt::format("sd_notify failed: {}", std::strerror(-rc))));
  }
  return {};
}

std::uint32_t ControlHandler::handle(std::uint32_t control) {
  std::lock_guard guard(mutex_);
  switch (control) {
    case service_control::interrogate:
      return kNoError;
    case service_control::stop:
    case service_control::shutdown:
      // The sender is dropped after the first stop, so a repeated stop or shutdown sends nothing
      // and still answers kNoError.
      if (stop_sender_) {
        (void)stop_sender_->send(true);  // no reader left: nothing to tell
        stop_sender_.reset();
      }
      return kNoError;
    case service_control::preshutdown:
      // Dropping the sender unwritten closes the signal, which wait_for_service_stop() takes as a
      // stop, although the control itself is answered as not implemented.
      stop_sender_.reset();
      return kCallNotImplemented;
    default:
      return kCallNotImplemented;
  }
}

boost::asio::awaitable<bool> wait_for_service_stop(async::WatchReceiver<bool> stop_receiver, StatusReporter& reporter) {
  // A closed signal (the handler let go without writing) ends the wait as a stop request too.
  auto got = co_await stop_receiver.wait_for([](bool stop) { return stop; });
  // Only a cancelled wait returns false, and then no stop is reported.
  if (!got && got.error().is_cancelled()) co_return false;
  kLog.info("The service control manager asked the engine to stop");
  (void)reporter.report(ServiceStatus::stop_pending());
  co_return true;
}

}  // namespace qv::engine::app
