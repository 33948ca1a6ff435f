/*
 * Checks a plug-in library in a separate process, so that one which crashes or hangs while loading
 * cannot take the engine down with it. validate_in_child is the engine's side: it starts the
 * program with --validate-plugin and waits up to a limit. validate_plugin_command is the child's
 * side: it loads the library and writes either a JSON report to standard output with exit code 0,
 * or a reason to standard error with exit code 1. The parent depends on that split of streams and
 * codes, so both sides must change together.
 */
#include "quarvelline/engine/quant/algorithm/plugin/validation.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "quarvelline/engine/quant/algorithm/plugin/child_process.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/text.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"

namespace qv::engine::quant::algorithm::plugin {

// One description serves both to_json in the child and from_json in the parent, so a renamed field
// changes on both sides at once.
auto json_description(json::type_t<Validated>) {
  return json::record<Validated>("Validated", json::field("name", &Validated::name),
                                 json::field("abi_version", &Validated::abi_version),
                                 json::field("sdk_version", &Validated::sdk_version),
                                 json::field("target", &Validated::target),
                                 json::field("algorithms", &Validated::algorithms));
}

std::string Validated::to_json() const { return json::to_text(*this); }

Result<Validated> Validated::from_json(std::string_view text) { return json::from_text<Validated>(text); }

namespace {

// Writes straight to the descriptor, bypassing the C buffer. A short write continues with the
// remainder and an interrupted one is repeated; any other error ends the attempt silently.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends standard output to standard error while the library is in the process, so that
// nothing it prints can be taken for the report; puts it back on release.
class StdoutAside {
 public:
  StdoutAside() {
    // Flushed before the switch, otherwise text already buffered for the real standard output
    // would come out on standard error.
    std::fflush(stdout);
    saved_ = ::dup(1);
    if (saved_ >= 0) ::dup2(2, 1);
  }
  StdoutAside(const StdoutAside&) = delete;
  StdoutAside& operator=(const StdoutAside&) = delete;
  ~StdoutAside() { restore(); }
  // The real standard output (or 1 when it could not be set aside).
  void restore() {
    // Makes a second call do nothing, so an explicit restore followed by the destructor is fine.
    // It also covers a failed dup, when nothing was redirected.
    if (saved_ < 0) return;
    std::fflush(stdout);  // what the library left in the C buffer goes where it was headed
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// The end of a child as a failure text: "exit status: 3", "signal: 6 (Aborted)".
std::string end_text(const ChildRun& run) {
  if (run.end == ChildRun::End::signalled) {
    const char* name = ::strsignal(run.code);
    return fmt::format("signal: {} ({})", run.code, name != nullptr ? name : "unknown");
  }
  return fmt::format("exit status: {}", run.code);
}

}  // namespace

int validate_plugin_command(const std::string& path) {
  std::optional<std::string> report;
  std::string failure;
  {
    // Declared before `library`, so it is destroyed after it: output printed while the library
    // unloads still goes to standard error. The report is already a plain string by then and is
    // written only after this block, when standard output is back.
    StdoutAside aside;
    auto library = PluginLibrary::load(path);
    if (!library) {
      failure = library.error().message();
    } else {
      Validated validated{(*library)->name(), (*library)->abi_version(), (*library)->sdk_version(),
                          std::string(kPluginTarget), (*library)->algorithms()};
      report = validated.to_json();
      library->reset();  // unloaded here, its output still set aside
    }
  }
  if (!report) {
    write_all(2, failure + "\n");
    return 1;
  }
  write_all(1, *report + "\n");
  return 0;
}

// On Linux this link leads to the running program's own image, even if the file at its original
// path has since been replaced.
std::filesystem::path own_executable() { return "/proc/self/exe"; }

// Turns every way the child can end into either a report or an error naming the library. Timeouts,
// abandonment, signals and non-zero exits count as load errors; a child that exits with 0 but
// leaves an unusable report gives manifest_unreadable.
Result<Validated, PluginLibraryError> validate_in_child(const std::filesystem::path& program,
                                                        const std::filesystem::path& library,
                                                        std::chrono::milliseconds limit, const Clock& clock,
                                                        std::stop_token abandon) {
  const std::string shown = library.string();
  auto not_loadable = [&](std::string reason) { return std::unexpected(PluginLibraryError::load(shown, std::move(reason))); };
  // The report holds at most a manifest re-encoded; standard error only needs its last lines.
  constexpr std::size_t kOutCap = 2 * QV_MAX_BUFFER_BYTES;
  constexpr std::size_t kErrCap = 64 * 1024;
  auto ran = run_child({program.string(), "--validate-plugin", shown}, clock.now_steady() + limit, clock,
                       std::move(abandon), kOutCap, kErrCap);
  if (!ran) {
    return not_loadable(ran.error().stage == ChildRunError::Stage::start
                            ? fmt::format("the validating subprocess could not be started: {}", ran.error().reason)
                            : fmt::format("the validating subprocess could not be waited for: {}", ran.error().reason));
  }
  switch (ran->end) {
    case ChildRun::End::timed_out:
      return not_loadable(fmt::format(
          "the validating subprocess was still loading the library after {} seconds and was killed; an initializer "
          "that does not return is what that looks like",
          json::float_display(static_cast<double>(limit.count()) / 1000.0)));
    // Milliseconds become seconds here, so a limit of 1500 is shown as 1.5.
    case ChildRun::End::abandoned: return not_loadable("the validation was abandoned and its subprocess killed");
    case ChildRun::End::signalled:
    case ChildRun::End::exited: break;
  }
  if (ran->end == ChildRun::End::signalled || ran->code != 0) {
    // Standard error also carries whatever the library printed, which may not be valid UTF-8, so
    // it is repaired before it goes into a message. When anything was said, it is reported alone,
    // without the exit status or signal.
    const std::string said(qv::text::trim_white_space(qv::text::replace_invalid_utf8(ran->err)));
    if (said.empty()) {
      return not_loadable(fmt::format(
          "the validating subprocess ended with {} and said nothing, which is what a library that crashes on load "
          "looks like",
          end_text(*ran)));
    }
    return not_loadable(said);
  }
  // Checked before parsing, so an overlong report is described as such and not as malformed JSON.
  if (ran->out_overflowed) {
    return std::unexpected(PluginLibraryError::manifest_unreadable(
        shown, fmt::format("the validating subprocess produced something unreadable: its report is longer than {} bytes",
                           kOutCap)));
  }
  auto report = Validated::from_json(ran->out);
  if (!report) {
    return std::unexpected(PluginLibraryError::manifest_unreadable(
        shown, fmt::format("the validating subprocess produced something unreadable: {}", report.error().message())));
  }
  return std::move(*report);
}

}  // namespace qv::engine::quant::algorithm::plugin
