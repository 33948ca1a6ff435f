// The build job of a linked plug-in: runs the project's build command, keeps its output in
// build.log, checks the library in a child process and installs it as the next generation;
// and the helpers the link route uses before the first build.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/events/event_bus.h"
#include "quarvelline/engine/core/plugins/catalog.h"
#include "quarvelline/engine/quant/algorithm/factory.h"

namespace qv::engine::core::plugins {

// How long the build command may run before it is killed with everything it started.
inline constexpr std::chrono::seconds kBuildDeadline{900};
// How many lines of the build log events and failure reasons carry.
inline constexpr std::size_t kLogTailLines = 40;
// The build command a link files when the request names none.
inline constexpr std::string_view kDefaultBuildCommand = "cargo build --release";

enum class PluginBuildErrorKind : std::uint8_t { NoManifest, CouldNotStart, Failed, TimedOut, NothingAt, Other };

// Why a build produced no library.
class PluginBuildError : public TabledError<PluginBuildError, PluginBuildErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::NoManifest, "{} has no Cargo.toml; only a Rust project can be linked"},  // project folder
      Form{Kind::CouldNotStart, "the build command could not be started: {}"},          // error text
      Form{Kind::Failed, "the build ended with {}"},                                     // exit status text
      Form{Kind::TimedOut, "the build was still running after {} seconds and was killed"},
      Form{Kind::NothingAt, "the build succeeded but left nothing at {}"},               // path
      Form{Kind::Other, "{}"},                                                           // message
  };

  static PluginBuildError no_manifest(const std::filesystem::path& project_dir) {
    return {of<Kind::NoManifest>, project_dir.string()};
  }
  static PluginBuildError could_not_start(std::string error) { return {of<Kind::CouldNotStart>, std::move(error)}; }
  static PluginBuildError failed(std::string exit_status, std::string log) {
    PluginBuildError e{of<Kind::Failed>, std::move(exit_status)};
    e.log_ = std::move(log);
    return e;
  }
  static PluginBuildError timed_out(std::chrono::seconds after, std::string header) {
    PluginBuildError e{of<Kind::TimedOut>, after.count()};
    e.log_ = std::move(header);
    return e;
  }
  static PluginBuildError nothing_at(const std::filesystem::path& path) { return {of<Kind::NothingAt>, path.string()}; }
  static PluginBuildError other(std::string message) { return {of<Kind::Other>, std::move(message)}; }

  // The folder, error text, exit status text, seconds, path or message.
  const std::string& subject() const { return word(0); }
  // The captured log of Failed, the header of TimedOut.
  const std::string& log() const { return log_; }

  friend bool operator==(const PluginBuildError&, const PluginBuildError&) = default;

 private:
  using TabledError::TabledError;

  std::string log_;
};

// The names a project's Cargo.toml gives: [package] name and [lib] name.
struct CargoManifest {
  std::optional<std::string> package_name;
  std::optional<std::string> library_name;
};

// The folder's canonical absolute form (symbolic links resolved); the system's error text.
Result<std::filesystem::path, std::string> canonical_project_dir(const std::filesystem::path& path);
// Reads the names from `project_dir`/Cargo.toml, line by line (no full TOML parsing). Other with
// "Cargo.toml could not be read: {}".
Result<CargoManifest, PluginBuildError> find_cargo_manifest(const std::filesystem::path& project_dir);
// Where cargo leaves the library: target/release/lib<stem>.so, the stem being the library name,
// else the package name with '-' read as '_'. Other with "Cargo.toml names no package and no
// library; say where the build leaves the artifact".
Result<std::filesystem::path, PluginBuildError> infer_artifact_path(const std::filesystem::path& project_dir);
// The last `lines` lines of `text` joined with "\n" (a "\r" before a line feed dropped, no
// empty line after a final line feed).
std::string log_tail(std::string_view text, std::size_t lines = kLogTailLines);

// A command line split into words as a POSIX shell splits them, without any expansion: blanks
// separate words; single quotes keep everything; double quotes keep everything but a backslash
// before $, `, ", \ or a line feed; a backslash outside quotes keeps the next character. An
// unclosed quote, a trailing backslash, an empty command, or a character that would make a shell
// do more than run one program (| & ; < > ( ) $ ` and unquoted #, * ? [ ~ at a word's start) is
// refused with the reason.
Result<std::vector<std::string>, std::string> split_command_line(std::string_view command);

// The environment a build runs with: only what a toolchain needs from the engine's own (PATH,
// HOME, USER, LOGNAME, LANG, LC_*, TMPDIR, TERM, CARGO_HOME, RUSTUP_HOME, RUSTUP_TOOLCHAIN),
// never the engine's settings (QUARVELLINE_*) or anything else it was given.
Environment build_environment(const Environment& engine);

// What the plug-in operations share: the catalogue and factory locks, the bus, the in-use check,
// and what the build job runs its child processes with. Built once with the application state.
struct PluginServices {
  async::RwLock<PluginCatalog> catalog;
  async::RwLock<quant::algorithm::AlgorithmFactory> factory;
  events::EventBus bus;
  std::shared_ptr<const Clock> clock;
  // The runs in flight that bind any of the algorithm ids: (runner id, run id).
  std::function<boost::asio::awaitable<std::vector<std::pair<Uuid, Uuid>>>(std::set<AlgorithmId>)> runs_binding;
  // Where the job's tasks run, and the pool its child processes are waited for on.
  boost::asio::any_io_executor executor;
  async::BlockingPool* blocking = nullptr;
  // The program started with --validate-plugin (the engine itself).
  std::filesystem::path validator;
  // The environment the build command gets (already reduced, see build_environment).
  Environment environment;
  std::chrono::milliseconds build_deadline = kBuildDeadline;
  std::chrono::milliseconds validation_deadline = quant::algorithm::plugin::kValidationDeadline;
  // Requested at shutdown: every running build kills its child processes and ends.
  std::shared_ptr<std::stop_source> shutdown = std::make_shared<std::stop_source>();
};

// Publishes build_started "Building {name}." and starts the build job of a linked entry as a
// detached task; an entry that is not linked is dropped.
void spawn_plugin_build(std::shared_ptr<const PluginServices> services, PluginEntry entry);
// The job itself: from a Building plug-in to an installed generation or a failure, reported as
// events; it is the one party that ends the Building state.
boost::asio::awaitable<void> run_plugin_build(std::shared_ptr<const PluginServices> services, Uuid id,
                                              std::string name, LinkedSource source);

// The announcement of an installed generation: changed "{} was added." or "{} was replaced by
// generation {}.", then loaded "{} is loaded." or failed "{} was installed but could not be
// loaded." with the state's reason.
void announce_plugin_added(const events::EventBus& bus, const Clock& clock, const PluginEntry& entry,
                           const PluginState& state, bool replaced);
// unloaded "{} is unloaded.".
void announce_plugin_unloaded(const events::EventBus& bus, const Clock& clock, const PluginEntry& entry);

}  // namespace qv::engine::core::plugins
