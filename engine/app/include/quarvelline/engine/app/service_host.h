#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"

namespace qv::engine::app {

// The service the engine runs as, and its unit file: installed means such a unit file exists in
// one of the service manager's unit folders.
inline constexpr std::string_view SERVICE_NAME = "QuarVelline";
inline constexpr std::string_view SERVICE_UNIT = "quarvelline.service";

// A failed call to the service manager (or the file system behind it), with the system's text.
class ServiceControlError {
 public:
  explicit ServiceControlError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }
  friend bool operator==(const ServiceControlError&, const ServiceControlError&) = default;

 private:
  std::string text_;
};

enum class ServiceErrorKind : std::uint8_t {
  NotStartedByServiceControlManager,
  ServiceInstalled,
  InstallStateUnknown,
  ServiceControlManager,
};

// Why the console guard refused or the service could not be started.
class ServiceError : public TabledError<ServiceError, ServiceErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::NotStartedByServiceControlManager,
           "this process was not started by the service control manager \u2014 run it with --console to start it in "
           "the foreground"},
      Form{Kind::ServiceInstalled,  // the service's name
           "the {0} service is installed on this machine, and a console engine beside it would read the service's data "
           "through a different credential store. Start the service instead (Start-Service {0}), or uninstall it "
           "before running with --console"},
      Form{Kind::InstallStateUnknown,  // the service's name, the cause
           "cannot tell whether the {} service is installed, so --console is refused: {}"},
      Form{Kind::ServiceControlManager, "service control manager: {}"},  // the cause
  };

  static ServiceError not_started_by_service_manager() { return {of<Kind::NotStartedByServiceControlManager>}; }
  static ServiceError service_installed() { return {of<Kind::ServiceInstalled>, SERVICE_NAME}; }
  static ServiceError install_state_unknown(const ServiceControlError& e) {
    return {of<Kind::InstallStateUnknown>, SERVICE_NAME, e.message()};
  }
  static ServiceError service_manager(const ServiceControlError& e) {
    return {of<Kind::ServiceControlManager>, e.message()};
  }

 private:
  using TabledError::TabledError;
};

// The service manager's unit folders: SYSTEMD_UNIT_PATH when set (colon-separated; an empty last
// entry adds the default folders), else the default system folders.
std::vector<std::filesystem::path> unit_search_path(const Environment& environment);
// Whether `unit` exists in one of `folders`; a folder that cannot be searched is an error, since
// the unit might be there.
Result<bool, ServiceControlError> query_service_installed(std::string_view unit,
                                                          std::span<const std::filesystem::path> folders);
// The console guard: success when the service is not installed.
Status<ServiceError> service_install_state(const Environment& environment);
// Started by the service manager: INVOCATION_ID or NOTIFY_SOCKET is set.
bool started_by_service_manager(const Environment& environment);

// ---------------------------------------------------------------------------------------------
// Status reports.

enum class ServiceState : std::uint32_t { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kServiceSpecificError = 1066;

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;                // kServiceSpecificError when the next one applies
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::chrono::milliseconds wait_hint{0};

  static ServiceStatus start_pending();       // 30 s hint, no controls
  static ServiceStatus running();             // accepts stop and shutdown
  static ServiceStatus stop_pending();        // 60 s hint, no controls
  static ServiceStatus stopped(bool success);  // 0, or 1066 with the service-specific code 1

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Where status reports go.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Status<ServiceControlError> report(const ServiceStatus& status) = 0;
};

// The report as the service manager's notification protocol carries it: "STATUS=Starting" with
// EXTEND_TIMEOUT_USEC of the hint; "READY=1" and "STATUS=Running"; "STOPPING=1", "STATUS=Stopping"
// with the hint; "STATUS=Stopped" (and "EXIT_STATUS=1" after an error). Lines end with "\n".
std::string notify_message(const ServiceStatus& status);

// Reports through sd_notify to the socket named by NOTIFY_SOCKET; without one a report is a no-op.
class SystemdReporter final : public StatusReporter {
 public:
  Status<ServiceControlError> report(const ServiceStatus& status) override;
};

// ---------------------------------------------------------------------------------------------
// Controls (service_stop.h has their handler and the stop signal).

namespace service_control {
inline constexpr std::uint32_t stop = 0x1;
inline constexpr std::uint32_t pause = 0x2;
inline constexpr std::uint32_t resume = 0x3;  // continue
inline constexpr std::uint32_t interrogate = 0x4;
inline constexpr std::uint32_t shutdown = 0x5;
inline constexpr std::uint32_t param_change = 0x6;
inline constexpr std::uint32_t preshutdown = 0xF;
}  // namespace service_control
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;

}  // namespace qv::engine::app
