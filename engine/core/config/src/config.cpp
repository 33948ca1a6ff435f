/*
 * Builds the engine's configuration by laying three sources over one another: the YAML file, the
 * port the installer recorded and the process's environment variables. `Config::load` settles
 * which file and which port apply and hands both to `Config::extract`, which merges the layers in
 * that order and reads the typed fields only from the merged result. Failures of the file or the
 * document become file errors, those of the recorded port installation errors; either one ends the
 * load, and no partly filled configuration is returned.
 */
#include "quarvelline/engine/core/config/config.h"

#include <system_error>

#include <fmt/format.h>

#include "document.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/installed_settings.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/config/program_data.h"
#include "reader.h"
#include "text.h"

namespace qv::engine::core::config {
namespace {

constexpr log::Target kLog("CONFIG");
constexpr std::string_view kSettingsComponent = "engine";
constexpr std::string_view kPortSetting = "Port";
// A configuration file is a few kilobytes; anything past this is refused before it is parsed.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// Serves only to name the setting in error messages; the value itself is read by
// `installed::read_setting` under the same component and setting names, so the two calls must stay
// in step.
std::filesystem::path port_location(const Environment& environment) {
  return installed::setting_path(environment, kSettingsComponent, kPortSetting);
}

}  // namespace

InstalledPortError InstalledPortError::invalid_port(const std::filesystem::path& location, std::string_view text) {
  return {of<Kind::InvalidPort>, location.string(), quoted_form(text)};
}

std::vector<std::filesystem::path> config_search_path(const Environment& environment) {
  return {program_data_dir(environment) / "config.yaml"};
}

std::optional<std::filesystem::path> find_config_file(const Environment& environment) {
  for (const auto& candidate : config_search_path(environment)) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(candidate, ec);
    // The status is that of the entry itself, not of a link's target, so a dangling link counts as
    // found and fails later, when `extract` reads it. An entry whose status cannot be read is
    // passed over like an absent one.
    if (!ec && status.type() != std::filesystem::file_type::not_found) {
      kLog.info("Found configuration file at: {}", candidate.string());
      return candidate;
    }
    kLog.debug("Configuration file not found at: {}", candidate.string());
  }
  kLog.error("No configuration file found on the search path");
  return std::nullopt;
}

// For example, "  +8080 " is trimmed to "+8080", loses its sign and gives 8080. The error carries
// the text as it was passed in, before trimming.
Result<std::uint16_t, InstalledPortError> parse_installed_port(const std::filesystem::path& location,
                                                                      std::string_view text) {
  std::string_view digits = trim_blanks(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto value = parse_unsigned(digits);
  // The range is checked before the value is narrowed to 16 bits: cast first, 70000 would turn
  // into 4464 and pass as a port.
  if (!value || *value == 0 || *value > 65535) return std::unexpected(InstalledPortError::invalid_port(location, text));
  return static_cast<std::uint16_t>(*value);
}

Result<std::optional<std::uint16_t>, InstalledPortError> read_installed_port(const Environment& environment) {
  const auto location = port_location(environment);
  auto text = installed::read_setting(environment, kSettingsComponent, kPortSetting);
  if (!text) return std::unexpected(InstalledPortError::unreadable(location, text.error().description));
  // No recorded port is a success without a value, which `extract` takes as having no such layer;
  // only a failed read or a bad value is an error.
  if (!text->has_value()) return std::optional<std::uint16_t>{};
  auto port = parse_installed_port(location, **text);
  if (!port) return std::unexpected(port.error());
  return std::optional<std::uint16_t>(*port);
}

std::vector<Endpoint> installed_port_hosts(std::uint16_t port) { return {Endpoint{"127.0.0.1", port}}; }

Result<Config, ConfigError> Config::extract(files::FileSystem& fs, const std::filesystem::path& file,
                                                   std::optional<std::uint16_t> installed_port,
                                                   const Environment& environment) {
  const auto invalid = [](std::string message) {
    return std::unexpected(ConfigError::file_error(ConfigError::FileErrorKind::invalid_data,
                                                   fmt::format("Failed to parse configuration: {}", message)));
  };
  // The size limit applies while reading, so an oversized file never reaches the YAML reader.
  auto bytes = files::read_all(fs, file, kMaxConfigBytes);
  if (!bytes) return invalid(bytes.error().message());
  auto document = read_yaml(*bytes);
  if (!document) return invalid(fmt::format("{} in {} YAML file", document.error().message(), file.string()));

  bool replaces_file_hosts = false;
  if (installed_port) {
    // This has to be looked up before the merge below: afterwards the document holds the
    // installer's hosts too, and the file's own could no longer be told apart.
    const auto server = document->table.find("server");
    replaces_file_hosts = server != document->table.end() && server->second.is_table() &&
                          server->second.table.contains("hosts");
    Value endpoint = Value::of_table(Layer::installed_port);
    endpoint.table.emplace("host", Value::of_text("127.0.0.1", Layer::installed_port));
    endpoint.table.emplace("port", Value::of_unsigned(*installed_port, Layer::installed_port));
    Value hosts = Value::of_list(Layer::installed_port);
    hosts.list.push_back(std::move(endpoint));
    Value section = Value::of_table(Layer::installed_port);
    section.table.emplace("hosts", std::move(hosts));
    Value layer = Value::of_table(Layer::installed_port);
    layer.table.emplace("server", std::move(section));
    merge(*document, std::move(layer));
  }
  // The environment is merged last so that its variables override both the file and the installed
  // port.
  merge(*document, environment_layer(environment));

  auto config = from_document(*document, file.string(), environment);
  if (!config) return invalid(config.error().message());
  // Recorded whenever a port was passed in, even if the environment's hosts took its place, so
  // this field does not tell which address the API listens on.
  if (installed_port) config->installed_port = InstalledPort{*installed_port, replaces_file_hosts};
  return std::move(*config);
}

Result<Config, ConfigError> Config::load(files::FileSystem& fs, const Environment& environment) {
  const auto file = find_config_file(environment);
  if (!file) {
    std::string searched;
    for (const auto& candidate : config_search_path(environment)) {
      if (!searched.empty()) searched += ", ";
      searched += candidate.string();
    }
    return std::unexpected(ConfigError::file_error(ConfigError::FileErrorKind::not_found,
                                                   fmt::format("No configuration file found. Searched: {}", searched)));
  }
  std::optional<std::uint16_t> port;
  // The recorded port goes with the program data folder's own file. Were another folder added to
  // the search path, a file found there would be used without it.
  if (*file == program_data_dir(environment) / "config.yaml") {
    auto installed = read_installed_port(environment);
    // A port that is recorded but unusable stops the load instead of falling back on the file's
    // hosts.
    if (!installed) return std::unexpected(ConfigError::installation(installed.error()));
    port = *installed;
  }
  return extract(fs, *file, port, environment);
}

}  // namespace qv::engine::core::config
