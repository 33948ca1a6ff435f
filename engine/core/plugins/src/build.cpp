/*
 * Builds a linked plug-in from its project folder and puts the result into service.
 * spawn_plugin_build announces the start and detaches run_plugin_build, which runs the command as
 * a child process, files its log, validates the artifact and passes it to the catalogue's install.
 * A failed command or validation goes back to the catalogue through end_build and out to listeners
 * as events. The plug-in must already be marked Building, by link or begin_build, since end_build
 * ignores any other state. Work that blocks runs on the blocking pool, and the catalogue's lock is
 * taken before the factory's.
 */
#include "quarvelline/engine/core/plugins/build.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "plugins_log.h"
#include "quarvelline/base/text.h"
#include "quarvelline/engine/quant/algorithm/plugin/child_process.h"

namespace qv::engine::core::plugins {

// The path must exist: std::filesystem::canonical resolves symbolic links and dot segments against
// the real file system. The error_code overload turns a missing folder into an error text instead
// of an exception.
Result<std::filesystem::path, std::string> canonical_project_dir(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return canonical;
}

namespace {

// The result is a view into the argument, so it lives no longer than the text it was cut from. A
// text of nothing but white space gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Removes every leading and trailing `c`, not just one pair: with '"', both "x" and ""x"" in
// quotes come out as x.
std::string_view strip(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The lines of a text: a line ends at "\n" (a "\r" before it dropped); no empty line follows a
// final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. For example "a\r\n\nb\n" gives "a", ""
  // and "b": the blank line in the middle counts, the end after the last line feed does not.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" at the very end of a text without a line feed is part of the line and stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

// Reads the manifest line by line instead of parsing TOML: it remembers the latest section header
// and picks up `name` under "package" and "lib". A manifest without either still succeeds, with
// both names unset; infer_artifact_path decides whether that is enough. A repeated `name` in one
// section overwrites the earlier one.
Result<CargoManifest, PluginBuildError> find_cargo_manifest(const std::filesystem::path& project_dir) {
  const auto path = project_dir / "Cargo.toml";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read before any other call can overwrite the reason the open failed.
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(PluginBuildError::other(fmt::format("{} could not be read: {}", "Cargo.toml", ec.message())));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  CargoManifest out;
  std::string section;
  for (std::string_view raw : lines_of(text)) {
    const std::string_view line = trim(raw);
    if (line.starts_with("[")) {
      // Brackets are stripped in any number, so "[lib]" gives "lib" and "[[bin]]" gives "bin". The
      // name of a binary target therefore lands in a section that is ignored below.
      std::string_view name = line;
      while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
      section = std::string(trim(name));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    // For `name = "my-algo"` the part after the equals sign is trimmed first, so the quotes are
    // outermost when strip removes them.
    const std::string_view value = strip(trim(line.substr(eq + 1)), '"');
    if (key != "name") continue;
    if (section == "package") out.package_name = std::string(value);
    if (section == "lib") out.library_name = std::string(value);
  }
  return out;
}

// Works out where a release build of Cargo leaves a shared library, as a path relative to the
// project folder; run_command resolves a relative artifact against that folder.
Result<std::filesystem::path, PluginBuildError> infer_artifact_path(const std::filesystem::path& project_dir) {
  auto names = find_cargo_manifest(project_dir);
  if (!names) return std::unexpected(names.error());
  std::string stem;
  // An explicit library name wins and is used as written. Otherwise the package name is used with
  // hyphens turned into underscores, as Cargo does for library files: "my-algo" gives
  // target/release/libmy_algo.so.
  if (names->library_name) {
    stem = *names->library_name;
  } else if (names->package_name) {
    stem = *names->package_name;
    std::replace(stem.begin(), stem.end(), '-', '_');
  } else {
    return std::unexpected(PluginBuildError::other(fmt::format(
        "{} names no package and no library; say where the build leaves the artifact", "Cargo.toml")));
  }
  return std::filesystem::path("target") / "release" / fmt::format("lib{}.so", stem);
}

std::string log_tail(std::string_view text, std::size_t lines) {
  const auto all = lines_of(text);
  // With 5 lines and a limit of 2, `from` is 3 and the last two lines are kept. Comparing before
  // subtracting matters because the sizes are unsigned: a text shorter than the limit would wrap
  // around.
  const std::size_t from = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(all[i]);
  }
  return out;
}

// Splits a command into words by shell quoting rules, without running a shell. Syntax that would
// need one is refused rather than passed on literally, so a command never quietly means something
// other than what its writer typed. `cargo build --features "a b"` gives four words, the last
// being `a b`.
Result<std::vector<std::string>, std::string> split_command_line(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: `''` sets it without adding a character, so
  // the empty argument is still pushed.
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clear() makes it empty again before the next
      // word.
      word.clear();
      in_word = false;
      continue;
    }
    // Everything up to the next single quote is literal, backslashes included. The quote does not
    // end the word, so `a'b c'd` is the one word `ab cd`.
    if (c == '\'') {
      const auto end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::unexpected(std::string("a single quote is not closed"));
      word.append(command.substr(i + 1, end - i - 1));
      i = end;
      in_word = true;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= command.size()) return std::unexpected(std::string("a double quote is not closed"));
        const char d = command[j];
        if (d == '"') break;
        // Inside double quotes a backslash escapes just the characters listed here; before any
        // other it is an ordinary character, so `"a\b"` keeps its backslash while `"\$x"` gives
        // `$x`.
        if (d == '\\' && j + 1 < command.size() &&
            (command[j + 1] == '$' || command[j + 1] == '`' || command[j + 1] == '"' || command[j + 1] == '\\' ||
             command[j + 1] == '\n')) {
          // A backslash before a line feed continues the line: both characters vanish.
          if (command[j + 1] != '\n') word.push_back(command[j + 1]);
          ++j;
          continue;
        }
        // Double quotes do not stop a shell from substituting, so an unescaped dollar sign or
        // backtick is refused here too. Inside single quotes both are accepted.
        if (d == '$' || d == '`') {
          return std::unexpected(fmt::format("'{}' would make a shell substitute text; the command runs without one", d));
        }
        word.push_back(d);
      }
      // Leaves `i` on the closing quote; the loop's own increment then steps past it.
      i = j;
      in_word = true;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= command.size()) return std::unexpected(std::string("the command ends with a backslash"));
      if (command[i + 1] != '\n') {
        word.push_back(command[i + 1]);
        in_word = true;
      }
      ++i;
      continue;
    }
    // These checks come after the quote and backslash branches, so they see bare characters only:
    // `"a|b"` is an ordinary word, `a|b` is refused.
    static constexpr std::string_view kShell = "|&;<>()$`";
    if (kShell.find(c) != std::string_view::npos) {
      return std::unexpected(fmt::format("'{}' asks for a shell; the command runs one program without one", c));
    }
    // A shell gives these two a meaning at the start of a word only, so `a#b` and `a~` are
    // accepted as they stand.
    if (!in_word && (c == '#' || c == '~')) {
      return std::unexpected(fmt::format("'{}' asks for a shell; the command runs one program without one", c));
    }
    if (c == '*' || c == '?' || c == '[') {
      return std::unexpected(fmt::format("'{}' asks for a shell; the command runs one program without one", c));
    }
    word.push_back(c);
    in_word = true;
  }
  if (in_word) words.push_back(std::move(word));
  // A successful result therefore holds at least one word, the program to run.
  if (words.empty()) return std::unexpected(std::string("the command is empty"));
  return words;
}

// Copies an allow-list of variables, plus the locale settings that start with LC_. Anything else
// in the engine's own environment is left out of the result.
Environment build_environment(const Environment& engine) {
  static constexpr std::string_view kKept[] = {"PATH",      "HOME",       "USER",        "LOGNAME",          "LANG",
                                               "TMPDIR",    "TERM",       "CARGO_HOME",  "RUSTUP_HOME",      "RUSTUP_TOOLCHAIN"};
  Environment::Variables kept;
  for (const auto& [name, value] : engine.variables()) {
    const bool wanted = std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept) || name.starts_with("LC_");
    if (!wanted) continue;
    // The first value of a repeated name is kept: PATH=a followed by PATH=b leaves PATH=a.
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& v) { return v.first == name; })) continue;
    kept.emplace_back(name, value);
  }
  return Environment(std::move(kept));
}

// Publishes the catalogue change first, then how loading went. A plug-in whose state is Unloaded
// or Building gets the first event alone.
void announce_plugin_added(const events::EventBus& bus, const Clock& clock, const PluginEntry& entry,
                           const PluginState& state, bool replaced) {
  publish_plugins_changed(
      PluginEvent::changed(entry.id, entry.name,
                           replaced ? fmt::format("{} was replaced by generation {}.", entry.name, entry.generation)
                                    : fmt::format("{} was added.", entry.name)),
      bus, clock);
  if (state.is(PluginState::Kind::Loaded)) {
    publish_plugins_changed(PluginEvent::loaded(entry.id, entry.name, fmt::format("{} is loaded.", entry.name)), bus, clock);
  } else if (state.is(PluginState::Kind::Failed)) {
    publish_plugins_changed(PluginEvent::failed(entry.id, entry.name,
                                                fmt::format("{} was installed but could not be loaded.", entry.name),
                                                state.reason),
                            bus, clock);
  }
}

void announce_plugin_unloaded(const events::EventBus& bus, const Clock& clock, const PluginEntry& entry) {
  publish_plugins_changed(PluginEvent::unloaded(entry.id, entry.name, fmt::format("{} is unloaded.", entry.name)), bus,
                          clock);
}

namespace {

using quant::algorithm::plugin::ChildRun;
using quant::algorithm::plugin::ChildRunError;
using quant::algorithm::plugin::ChildSetting;

// What a build keeps of each stream; the rest is read and dropped.
constexpr std::size_t kStreamCap = std::size_t{8} << 20;

// For a child ended by a signal, `code` holds the signal's number, otherwise its exit code. The
// text reads like "signal: 9 (Killed)" or "exit code: 101".
std::string exit_status_text(const ChildRun& run) {
  if (run.end == ChildRun::End::signalled) {
    const char* name = ::strsignal(run.code);
    return fmt::format("signal: {} ({})", run.code, name != nullptr ? name : "unknown");
  }
  return fmt::format("exit code: {}", run.code);
}

// What run_command hands on. `library` may be used only when `failure` is empty; `log` is filled
// on success and failure alike.
struct BuildStep {
  std::optional<PluginBuildError> failure;
  std::string log;
  std::filesystem::path library;
};

// Steps 1 to 4: the command run in the project folder, its output, the artifact found.
boost::asio::awaitable<BuildStep> run_command(const PluginServices& s, const LinkedSource& source) {
  BuildStep step;
  const std::string header = fmt::format("$ {}\n(in {})\n\n", source.build_command, source.project_dir.string());
  // The log for a step that fails without output worth filing: the command and the failure's
  // message.
  auto short_log = [&](const PluginBuildError& e) { return fmt::format("$ {}\n{}\n", source.build_command, e.message()); };
  std::error_code ec;
  // With the error_code overload a folder that cannot be inspected counts as having no manifest,
  // instead of throwing out of the coroutine.
  if (!std::filesystem::is_regular_file(source.project_dir / "Cargo.toml", ec)) {
    step.failure = PluginBuildError::no_manifest(source.project_dir);
    step.log = short_log(*step.failure);
    co_return step;
  }
  auto argv = split_command_line(source.build_command);
  if (!argv) {
    step.failure = PluginBuildError::could_not_start(argv.error());
    step.log = short_log(*step.failure);
    co_return step;
  }
  ChildSetting setting;
  setting.folder = source.project_dir;
  setting.environment = s.environment;
  setting.search_path = true;
  const Clock& clock = *s.clock;
  // Fixed before the job is queued, so time spent waiting for a blocking thread counts against the
  // build.
  const auto deadline = clock.now_steady() + s.build_deadline;
  std::stop_token stop = s.shutdown->get_token();
  std::vector<std::string> words = std::move(*argv);
  // Running a child blocks its thread, so it is kept off the coroutine's executor. The lambda
  // copies what it needs except the clock, which must outlive the job. The stream cap is passed
  // twice, once for standard output and once for standard error.
  auto job = s.blocking->spawn([words, deadline, &clock, stop, setting]() {
    return quant::algorithm::plugin::run_child(words, deadline, clock, stop, kStreamCap, kStreamCap, setting);
  });
  auto joined = co_await job.join();
  // Two layers of result: this one says whether the job itself ran, the one inside it whether the
  // child could be run.
  if (!joined) {
    step.failure = PluginBuildError::could_not_start(joined.error().message());
    step.log = short_log(*step.failure);
    co_return step;
  }
  auto& ran = *joined;
  if (!ran) {
    step.failure = ran.error().stage == ChildRunError::Stage::start ? PluginBuildError::could_not_start(ran.error().reason)
                                                                    : PluginBuildError::could_not_start(ran.error().reason);
    step.log = short_log(*step.failure);
    co_return step;
  }
  // Both ends mean the child did not finish by itself, and its partial output is not logged. A
  // shutdown replaces the time-out text, so the message does not blame the deadline.
  if (ran->end == ChildRun::End::timed_out || ran->end == ChildRun::End::abandoned) {
    step.failure = PluginBuildError::timed_out(std::chrono::duration_cast<std::chrono::seconds>(s.build_deadline), header);
    if (ran->end == ChildRun::End::abandoned) {
      step.failure = PluginBuildError::other("the build was stopped because the engine is shutting down");
    }
    step.log = header;
    co_return step;
  }
  // Standard error follows standard output as a block, not interleaved as it was printed. Invalid
  // bytes are replaced because the text later goes into JSON events.
  step.log = header + text::replace_invalid_utf8(ran->out) + text::replace_invalid_utf8(ran->err);
  if (ran->end == ChildRun::End::signalled || ran->code != 0) {
    step.failure = PluginBuildError::failed(exit_status_text(*ran), step.log);
    co_return step;
  }
  step.library = source.artifact.is_absolute() ? source.artifact : source.project_dir / source.artifact;
  if (!std::filesystem::is_regular_file(step.library, ec)) {
    step.failure = PluginBuildError::nothing_at(step.library);
    step.log = short_log(*step.failure);
  }
  co_return step;
}

void publish(const PluginServices& s, const PluginEvent& event) { publish_plugins_changed(event, s.bus, *s.clock); }

// Ends the Building state with a failure text and announces it.
boost::asio::awaitable<void> end_failed(const PluginServices& s, const Uuid& id, const std::string& name,
                                        const std::string& failure, const std::string& message,
                                        const std::string& reason) {
  // Takes the write lock itself, so a caller already holding the catalogue's lock must call
  // end_build directly. The lock is released at the end of this statement, before the event goes
  // out.
  if (auto catalog = co_await s.catalog.write()) (*catalog)->end_build(id, failure);
  publish(s, PluginEvent::failed(id, name, message, reason));
}

}  // namespace

boost::asio::awaitable<void> run_plugin_build(std::shared_ptr<const PluginServices> services, Uuid id, std::string name,
                                              LinkedSource source) {
  // The coroutine's own shared_ptr keeps the services alive across every suspension, so this
  // reference stays valid after the caller has returned.
  const PluginServices& s = *services;
  BuildStep step = co_await run_command(s, source);

  // The log goes next to the plug-in's generations; a log that cannot be written stops nothing.
  std::optional<PluginStore> store;
  // The store is copied out and the read lock released, so writing the log does not hold up the
  // catalogue.
  if (auto catalog = co_await s.catalog.read()) store = (*catalog)->store();
  if (store) {
    if (auto written = store->write_build_log(name, step.log); !written) {
      kBuildLog.warn("{}: the build log could not be written: {}", name, written.error().message());
    }
  }
  const std::string tail = log_tail(step.log);

  if (step.failure) {
    const std::string reason = fmt::format("{}\n{}", step.failure->message(), tail);
    kBuildLog.warn("{}: build failed: {}", name, step.failure->message());
    // The state changes before the events, so a listener that reads the catalogue on hearing them
    // no longer finds the plug-in Building. If its earlier library is still attached, end_build
    // puts it back to Loaded.
    if (auto catalog = co_await s.catalog.write()) (*catalog)->end_build(id, reason);
    publish(s, PluginEvent::build_finished(id, name, fmt::format("The build of {} failed.", name), false, tail));
    publish(s, PluginEvent::failed(id, name, "The build failed.", reason));
    co_return;
  }
  // Success here means the command exited with 0 and the artifact exists. Validation and
  // installation come later, so a failed event can still follow this one.
  publish(s, PluginEvent::build_finished(id, name, fmt::format("The build of {} succeeded.", name), true, tail));

  const Clock& clock = *s.clock;
  const auto validator = s.validator;
  const auto limit = s.validation_deadline;
  const auto library = step.library;
  std::stop_token stop = s.shutdown->get_token();
  auto validation = s.blocking->spawn([validator, library, limit, &clock, stop]() {
    return quant::algorithm::plugin::validate_in_child(validator, library, limit, clock, stop);
  });
  auto joined = co_await validation.join();
  // Folds both layers, a job that did not run and a library that was rejected, into one text,
  // since they end the build in the same way.
  std::optional<std::string> invalid;
  if (!joined) {
    invalid = joined.error().message();
  } else if (!*joined) {
    invalid = joined->error().message();
  }
  if (invalid) {
    kBuildLog.warn("{}: the build's artifact is not a usable plugin: {}", name, *invalid);
    co_await end_failed(s, id, name, *invalid, "The build produced something that is not a usable plugin.", *invalid);
    co_return;
  }
  const Validated report = std::move(**joined);

  // Held until the coroutine returns, across the question about runs as well: the ids asked about
  // cannot change before the installation that depends on the answer.
  auto catalog = co_await s.catalog.write();
  if (!catalog) co_return;
  std::vector<AlgorithmId> ids = (*catalog)->published_ids(id);
  std::vector<std::pair<Uuid, Uuid>> runs;
  // A first build has published nothing yet, so there is nothing to ask and `runs` stays empty.
  if (!ids.empty() && s.runs_binding) runs = co_await s.runs_binding(std::set<AlgorithmId>(ids.begin(), ids.end()));
  if (!runs.empty()) {
    (*catalog)->end_build(id, std::nullopt);
    publish(s, PluginEvent::failed(id, name, "The build succeeded, but the plugin is in use and was not replaced.",
                                   fmt::format("{} run(s) in flight still bind this plugin; stop them and build again.",
                                               runs.size())));
    co_return;
  }
  // Taken after the catalogue's lock. Code that needs both must keep this order, or two tasks
  // could each wait for the other.
  auto factory = co_await s.factory.write();
  if (!factory) {
    (*catalog)->end_build(id, std::string("the algorithm registry could not be locked"));
    co_return;
  }
  // Checked before install, which would notice a clash only while loading, after the new
  // generation had already replaced the old one in the catalogue file.
  if (auto clash = (*catalog)->find_clash(**factory, report, id)) {
    (*catalog)->end_build(id, *clash);
    publish(s, PluginEvent::failed(id, name, "The build succeeded, but it publishes an algorithm id that is already registered.",
                                   *clash));
    co_return;
  }
  auto installed = (*catalog)->install(**factory, report, library, true, source, id);
  // The factory is not needed for the rest, so its users are let in while the catalogue stays
  // locked.
  factory->unlock();
  if (!installed) {
    const std::string text = installed.error().message();
    (*catalog)->end_build(id, text);
    publish(s, PluginEvent::failed(id, name, "The build succeeded, but the artifact could not be installed.", text));
    co_return;
  }
  // Looked up afresh because install replaces the entry list, and valid for as long as the
  // catalogue's lock is held.
  const PluginEntry* entry = (*catalog)->find(id);
  if (entry == nullptr) co_return;
  // install succeeds even when the new library does not load, so the state decides which event
  // follows and what is logged.
  const PluginState state = (*catalog)->get_state(id);
  kBuildLog.info("{}: built and installed as generation {}, {}.", name, entry->generation, plugin_state_text(state));
  announce_plugin_added(s.bus, clock, *entry, state, true);
}

// Call it once the catalogue has marked the plug-in Building. An entry that is not linked has
// nothing to build and is ignored, without an event.
void spawn_plugin_build(std::shared_ptr<const PluginServices> services, PluginEntry entry) {
  const LinkedSource* linked = entry.linked();
  if (linked == nullptr) return;
  publish_plugins_changed(PluginEvent::build_started(entry.id, entry.name, fmt::format("Building {}.", entry.name)),
                          services->bus, *services->clock);
  // Copied out first: the call below moves `services`, and the order in which its arguments are
  // evaluated is not fixed. The coroutine's parameters are values, so `entry` may end with this
  // function.
  auto executor = services->executor;
  boost::asio::co_spawn(executor, run_plugin_build(std::move(services), entry.id, entry.name, *linked),
                        boost::asio::detached);
}

}  // namespace qv::engine::core::plugins
