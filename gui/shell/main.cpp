// quarvelline_gui: one window showing the embedded web front end, told the engine's port.
// It starts no engine and links nothing of it.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/environment.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/gui/engine_address.h"
#include "quarvelline/gui/identity_script.h"
#include "quarvelline/gui/page_language.h"
#include "quarvelline/gui/single_instance.h"
#include "shell.h"

namespace {

using namespace qv;
constexpr log::Target kLog("GUI_APP");

// The log goes to standard error at the level QUARVELLINE_GUI_LOG names (warnings by default).
void install_log(const Environment& environment) {
  // The _mt sink locks around each write, which is needed because build_context logs from a thread
  // of its own.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
  log::Filter filter = log::Filter::parse(environment.get("QUARVELLINE_GUI_LOG").value_or("warn"));
  log::install({sink}, filter);
}

// Reads a positive decimal number. "250" gives 250; "250ms" leaves `end` on the "m" and gives
// nothing, as do an empty text, "0" and "-5". The caller then keeps its default.
std::optional<long> number_variable(const Environment& environment, std::string_view name) {
  auto text = environment.get(name);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (*end != '\0' || value <= 0) return std::nullopt;
  return value;
}

// Carries the input and the results of build_context. The environment is only borrowed and must
// outlive the job; main fills in the paths, runtime and timers of `options` beforehand, so
// build_context sets single fields and must not replace the whole. An empty `failure` means
// success.
struct ContextJob {
  const Environment* environment;
  gui::shell::ShellOptions options;
  std::string failure;  // why the settings of this run cannot be used
};

// The start-up context: paths, the engine's port and the settings of this run. Built on a
// thread of its own with a large stack, as the embedded tables once needed.
void build_context(ContextJob* job) {
  const Environment& environment = *job->environment;
  job->options.engine_port = gui::read_installed_engine_port(environment);
  if (auto ms = number_variable(environment, "QUARVELLINE_GUI_SHOW_WATCHDOG_MS")) {
    job->options.show_watchdog = std::chrono::milliseconds(*ms);
  }
  // Only a path with a leading slash is taken, because the shell appends it directly to the app's
  // origin to form the first address.
  if (auto path = environment.get("QUARVELLINE_GUI_START_PATH"); path && path->starts_with('/')) {
    job->options.start_path = *path;
  }
  const auto notifier = environment.get("QUARVELLINE_GUI_NOTIFIER").value_or("");
  job->options.stub_notifications = notifier == "stub";
  job->options.console_to_stdout = environment.get("QUARVELLINE_GUI_CONSOLE").value_or("") == "1";
  // The seven characters of "record:" are cut off, so "record:/tmp/opened" records to /tmp/opened.
  if (auto opener = environment.get("QUARVELLINE_GUI_OPENER"); opener && opener->starts_with("record:")) {
    job->options.recorded_opener = opener->substr(7);
  }
  // A setting that cannot be used is only noted here; main reads `failure` once the thread's work
  // is done and ends the program with status 1.
  if (auto identity = environment.get("QUARVELLINE_GUI_IDENTITY"); identity && !identity->empty()) {
    auto script = gui::identity_script(*identity);
    if (script) {
      job->options.identity_script = std::move(*script);
    } else {
      job->failure = fmt::format("QUARVELLINE_GUI_IDENTITY cannot be used: {}", script.error().message());
    }
  }
#ifdef QV_GUI_AUTOMATION
  if (auto socket = environment.get("QUARVELLINE_GUI_AUTOMATION_SOCKET"); socket && !socket->empty()) {
    job->options.automation_socket = *socket;
  }
#endif
  gui::PageLanguage language = gui::page_language(environment, files::real_file_system());
  for (const auto& passed : language.passed_over) kLog.warn("{}; the page's numbers do not follow it", passed);
  kLog.info("The page is shown in {} (from {})", language.tag, language.source);
  job->options.page_language = std::move(language.tag);
  std::string origins = environment.get("QUARVELLINE_GUI_IDENTITY_ORIGINS").value_or("https://*.amazoncognito.com https://*.amazonaws.com");
  // Splits at spaces and skips empty pieces. For "a  b" the first round takes "a" and moves to 2,
  // the second finds a space right there and takes nothing, and the third finds no space, so `end`
  // becomes the size 4 and "b" is taken.
  for (std::size_t begin = 0; begin < origins.size();) {
    const auto end = std::min(origins.find(' ', begin), origins.size());
    if (end > begin) job->options.identity_origins.push_back(origins.substr(begin, end - begin));
    begin = end + 1;
  }
}

}  // namespace

// The order matters: the runtime comes first because the claim and the shell use it, and the claim
// comes before the shell so that a second copy ends without making a window. Locals go in reverse,
// so the claim, whose callback refers to `running`, is gone before `running` and the shell are.
int main(int argc, char** argv) {
  const Environment environment = Environment::from_process();
  install_log(environment);
  auto paths = gui::desktop_paths(environment);
  if (!paths) {
    std::fprintf(stderr, "quarvelline_gui: %s\n", paths.error().message().c_str());
    return 1;
  }

  // The listeners' tasks (single instance, sign-in, automation) run on one thread of a runtime,
  // which outlives them.
  auto runtime = async::Runtime::create({.workers = 1, .blocking_threads = 1});
  if (!runtime) {
    std::fprintf(stderr, "quarvelline_gui: the application could not run: %s\n", runtime.error().message().c_str());
    return 1;
  }

  // One copy per user: a later start hands its arguments to the running copy and ends.
  std::unique_ptr<gui::shell::Shell, gui::shell::ShellDeleter> shell;
  // Null except while the event loop runs. The claim's callback runs on the runtime's thread,
  // hence the atomic.
  std::atomic<gui::shell::Shell*> running{nullptr};
  std::string message = "[";
  // Builds a list of quoted, escaped arguments: the arguments a and b give ["a","b"]. The callback
  // below ignores the text it receives and only brings the window forward.
  for (int i = 0; i < argc; ++i) message += fmt::format("{}{:?}", i ? "," : "", argv[i]);
  message += "]";
  auto claim = gui::SingleInstance::claim(paths->runtime, gui::kAppIdentifier, message, [&running](std::string) {
    // A start that arrives before the shell is built finds null here and has no further effect;
    // the window is about to appear anyway.
    if (auto* s = running.load()) gui::shell::on_second_instance(*s);
  }, **runtime, async::SystemTimers::instance());
  if (!claim) {
    std::fprintf(stderr, "quarvelline_gui: the application could not run: %s\n", claim.error().message().c_str());
    return 1;
  }
  if (std::holds_alternative<gui::SingleInstance::HandedOver>(*claim)) {
    kLog.info("Another copy is running; handed over to it");
    return 0;
  }

  // `job` holds a pointer to `environment`, which lives until main returns.
  ContextJob job{&environment, {}, {}};
  job.options.paths = *paths;
  job.options.runtime = runtime->get();
  job.options.timers = &async::SystemTimers::instance();
  if (!run_on_own_thread("qv-context", std::size_t{8} << 20, [&job] { build_context(&job); })) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  if (!job.failure.empty()) {
    std::fprintf(stderr, "quarvelline_gui: the application could not run: %s\n", job.failure.c_str());
    return 1;
  }

  shell = gui::shell::make_shell(std::move(job.options));
  if (!shell) {
    std::fprintf(stderr, "quarvelline_gui: the application could not run: the main window could not be made\n");
    return 1;
  }
  running.store(shell.get());
  const int code = gui::shell::run_shell(*shell);
  // Cleared before the shell is destroyed at the end of main, so that a later start arriving in
  // between finds null.
  running.store(nullptr);
  return code;
}
