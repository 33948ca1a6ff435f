#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/config/logging.h"
#include "quarvelline/engine/core/config/server.h"

namespace qv::engine::core::config {

// The `provider` section: root of the local data repository.
struct DataProviderConfig {
  std::string catalog_dir;
  friend bool operator==(const DataProviderConfig&, const DataProviderConfig&) = default;
};

// The `core` section: the engine's storage folder, the threads of its one compute pool
// (backtests, their lanes, query slices, column decoding) and the blocking pool's threads for
// every job (file reads and writes, encodings, scans; the pool's other threads follow from it):
// 0, the default of both, is one per core the process may run on.
struct CoreConfig {
  std::string storage_dir;
  std::uint64_t compute_threads = 0;
  std::uint64_t blocking_threads = 0;
  // How long a run may ignore a stop or a pause before it is abandoned (shutdown waits five
  // seconds longer for the runs in flight).
  std::uint64_t run_grace_ms = 30'000;
  // The least time between two checkpoints of a backtest (0: one at every part's worth of
  // steps), which bounds what of a run the engine does not live to end is lost.
  std::uint64_t checkpoint_interval_ms = 1000;
  friend bool operator==(const CoreConfig&, const CoreConfig&) = default;
};

// The `auth` section as read; the access-token library builds its own settings from it and
// checks them when the API starts. `issuer_base_url` (absent by default) replaces the identity
// provider's regional address, so that a local identity server can stand in for it.
struct AuthSection {
  std::string region;
  std::string user_pool_id;
  std::set<std::string> client_ids;
  std::uint64_t jwks_refresh_seconds = 900;
  std::optional<std::string> issuer_base_url;
  friend bool operator==(const AuthSection&, const AuthSection&) = default;
};

// The `data_plane` section; present only when the engine uses the cloud data plane.
struct DataPlaneConfig {
  std::string base_url;
  friend bool operator==(const DataPlaneConfig&, const DataPlaneConfig&) = default;
};

// The `live_feed` section; absent by default, when live runs reach the venue at its own
// addresses. Given, its two base addresses (the venue's streams, ws:// or wss://, and its REST
// interface, http:// or https://) replace the venue's, so that a local stand-in of the venue can
// serve the paper runs of a test installation.
struct LiveFeedConfig {
  std::string stream_base_url;
  std::string rest_base_url;
  friend bool operator==(const LiveFeedConfig&, const LiveFeedConfig&) = default;
};

// The `remote_algorithm` section: time-outs of remote strategies, in milliseconds.
struct RemoteAlgorithmConfig {
  std::uint64_t connect_timeout_ms = 5000;
  std::uint64_t call_timeout_ms = 30000;
  std::uint64_t step_timeout_ms = 10000;
  friend bool operator==(const RemoteAlgorithmConfig&, const RemoteAlgorithmConfig&) = default;
};

// The `plugins` section: how long the child process that checks a plug-in library before it is
// installed (an upload, or a build's artifact) may take before it is killed, in milliseconds.
struct PluginsConfig {
  std::uint64_t validation_timeout_ms = 60000;
  friend bool operator==(const PluginsConfig&, const PluginsConfig&) = default;
};

// The port the installer recorded; it replaces server.hosts unless the environment sets them.
struct InstalledPort {
  std::uint16_t port = 0;
  bool replaces_file_hosts = false;  // the file itself gave server.hosts
  friend bool operator==(const InstalledPort&, const InstalledPort&) = default;
};

enum class InstalledPortErrorKind : std::uint8_t { InvalidPort, Unreadable };

class InstalledPortError : public TabledError<InstalledPortError, InstalledPortErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::InvalidPort, "{} is {}, which is not a port number from 1 to 65535"},  // location, quoted value
      Form{Kind::Unreadable, "{} cannot be read: {}"},                                   // location, description
  };

  // `location` is the settings file; `text` the value as read.
  static InstalledPortError invalid_port(const std::filesystem::path& location, std::string_view text);
  static InstalledPortError unreadable(const std::filesystem::path& location, std::string_view description) {
    return {of<Kind::Unreadable>, location.string(), description};
  }

 private:
  using TabledError::TabledError;
};

enum class ConfigErrorKind : std::uint8_t { FileError, Installation };

class ConfigError : public TabledError<ConfigError, ConfigErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::FileError, "Configuration file error: {}"},
      Form{Kind::Installation, "Installation error: {}"},
  };
  enum class FileErrorKind : std::uint8_t { not_found, invalid_data };

  static ConfigError file_error(FileErrorKind kind, std::string message) {
    ConfigError e{of<Kind::FileError>, std::move(message)};
    e.file_kind_ = kind;
    return e;
  }
  static ConfigError installation(const InstalledPortError& error) { return {of<Kind::Installation>, error.message()}; }

  FileErrorKind file_error_kind() const { return file_kind_; }

 private:
  using TabledError::TabledError;

  FileErrorKind file_kind_ = FileErrorKind::invalid_data;
};

// A failure to read the merged document, composed as the error kind, the key path and the layer:
// invalid type: found string "5000", expected u64 for key "default.remote_algorithm.call_timeout_ms"
// in /var/lib/QuarVelline/config.yaml YAML file
struct DocumentError {
  std::string text;
  const std::string& message() const { return text; }
};

// The engine's configuration: read once at start-up, then shared read-only.
struct Config {
  Server server;
  DataProviderConfig provider;
  LoggerConfig logging;
  CoreConfig core;
  AuthSection auth;
  std::optional<DataPlaneConfig> data_plane;
  std::optional<LiveFeedConfig> live_feed;
  RemoteAlgorithmConfig remote_algorithm;
  PluginsConfig plugins;
  std::optional<InstalledPort> installed_port;

  // Finds config.yaml in the program data folder, reads the installed port and the
  // QUARVELLINE_ENGINE_ variables of `environment`, and reads the merged document, the file
  // through `fs`.
  static Result<Config, ConfigError> load(files::FileSystem& fs, const Environment& environment);

  // The layered document of `file` (read through `fs`), the installed port (if any) and the
  // environment.
  static Result<Config, ConfigError> extract(files::FileSystem& fs, const std::filesystem::path& file,
                                                    std::optional<std::uint16_t> installed_port,
                                                    const Environment& environment);

  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration search path: the program data folder joined with "config.yaml".
std::vector<std::filesystem::path> config_search_path(const Environment& environment);
// The first candidate that exists (any kind of entry).
std::optional<std::filesystem::path> find_config_file(const Environment& environment);

// The installed port: nothing when none is recorded.
Result<std::optional<std::uint16_t>, InstalledPortError> read_installed_port(const Environment& environment);
// Trimmed, an optional "+" and decimal digits, 1 to 65535.
Result<std::uint16_t, InstalledPortError> parse_installed_port(const std::filesystem::path& location,
                                                                      std::string_view text);
std::vector<Endpoint> installed_port_hosts(std::uint16_t port);  // [127.0.0.1:port]

}  // namespace qv::engine::core::config
