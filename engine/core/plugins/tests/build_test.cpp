/*
 * Runs plug-in builds and reload_all_plugins with real processes, files and threads, and checks
 * the helpers by tables. The fixture wires a catalogue, a factory and an event bus to a runtime; a
 * test links or rebuilds a project, the build runs on that runtime, and events_until() reads the
 * bus up to the event that ends it. Only then are state, log and stored files checked, since the
 * build works on other threads. The services' clock moves only when a test advances it, while
 * waits in the tests use real time.
 */
#include "quarvelline/engine/core/plugins/build.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "quarvelline/base/async/select.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/core/plugins/reload.h"
#include "quarvelline/testing/scratch.h"

namespace qv::engine::core::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quant::algorithm::AlgorithmFactory;
using quant::algorithm::OrderSource;
using qv::testing::TempFolder;

// Replaces a file that is already there, which the manifest table relies on as it writes one
// Cargo.toml again and again. The temporary stream closes at the end of its statement, so the
// bytes are written out before the caller goes on.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A clock the test moves while a build reads it from another thread.
class SteppingClock final : public Clock {
 public:
  // Wall time and steady time come from the same offset, so they move together: advance(901s) adds
  // 901,000 ms to both.
  UtcMillis now_utc() const override { return UtcMillis(std::chrono::milliseconds(1'767'225'600'000 + offset_.load())); }
  std::chrono::steady_clock::time_point now_steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(offset_.load()));
  }
  void advance(std::chrono::milliseconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// A build context over a real runtime, store and factory; events are read off the bus in order.
class BuildTest : public ::testing::Test {
 protected:
  BuildTest() {
    runtime_ = std::move(*async::Runtime::create({.workers = 2, .blocking_threads = 2, .malloc_arenas = 0}));
    AlgorithmFactory factory = AlgorithmFactory::with_builtins(OrderSource(clock_, random_));
    CatalogParts parts;
    parts.file_system = &files::real_file_system();
    parts.clock = clock_;
    parts.random = random_;
    parts.orders.emplace(clock_, random_);
    // The catalogue is opened with the factory while it is still a local; only afterwards are both
    // moved into the locks that the services share.
    PluginCatalog catalog = PluginCatalog::open(dir_.path() / "storage", factory, std::move(parts));
    services_ = std::make_shared<PluginServices>(PluginServices{
        .catalog = async::RwLock<PluginCatalog>(std::move(catalog)),
        .factory = async::RwLock<AlgorithmFactory>(std::move(factory)),
        .bus = {},
        .clock = clock_,
        .runs_binding = [this](std::set<AlgorithmId> ids) -> boost::asio::awaitable<std::vector<std::pair<Uuid, Uuid>>> {
          std::vector<std::pair<Uuid, Uuid>> runs;
          // Each bound id that is asked about yields one run with default ids, so one entry in
          // bound_ reads as "1 run(s)" in a refusal. The lambda reads bound_ when a build or
          // reload asks, so tests fill it before they start either.
          for (const AlgorithmId& id : ids) {
            if (bound_.contains(id)) runs.emplace_back(Uuid(), Uuid());
          }
          co_return runs;
        },
        .executor = runtime_->executor(),
        .blocking = &runtime_->blocking(),
        .validator = QV_PLUGIN_VALIDATOR,
        .environment = build_environment(Environment::from_process()),
    });
    // Subscribed before a test can link anything, so the first build_started is already on this
    // receiver.
    receiver_.emplace(services_->bus.subscribe());
  }
  ~BuildTest() override {
    // Builds are asked to stop first, then the runtime is shut down while the members they use
    // still exist; the runs_binding lambda, for one, reaches into this fixture.
    services_->shutdown->request_stop();
    receiver_.reset();
    runtime_->shutdown();
  }

  // Links a project folder and starts its first build, as the link route does.
  Uuid link(const fs::path& project, std::string command, fs::path artifact) {
    // The entry is copied out and the write lock ends with the coroutine, so the build is spawned
    // with no lock held here. Linking alone already puts the entry in the building state.
    auto linked = runtime_->block_on([&]() -> boost::asio::awaitable<Result<PluginEntry, PluginCatalogError>> {
      auto catalog = co_await services_->catalog.write();
      auto id = (*catalog)->link(project.filename().string(), LinkedSource{project, std::move(command), std::move(artifact)});
      if (!id) co_return std::unexpected(id.error());
      co_return *(*catalog)->find(*id);
    }());
    // The outer result is that of block_on, the inner one that of the catalogue. It throws because
    // ASSERT macros need a function that returns void, and this one returns the id.
    if (!linked || !*linked) throw std::runtime_error("link failed");
    spawn_plugin_build(services_, **linked);
    return (*linked)->id;
  }
  // Starts another build of a linked entry, with another command when one is given.
  void rebuild(const Uuid& id, std::optional<std::string> command = std::nullopt) {
    auto begun = runtime_->block_on([&]() -> boost::asio::awaitable<Result<PluginEntry, PluginCatalogError>> {
      auto catalog = co_await services_->catalog.write();
      co_return (*catalog)->begin_build(id);
    }());
    ASSERT_TRUE(begun && *begun);
    PluginEntry entry = **begun;
    // Only the copy handed to this build gets the other command; the catalogue's entry keeps its
    // own. After rebuild(id, "false"), a plain rebuild(id) runs the linked command again.
    if (command) std::get<LinkedSource>(entry.source).build_command = *command;
    spawn_plugin_build(services_, std::move(entry));
  }
  // The events up to and including the first of `last` kind; each within `bound` of the one
  // before (the build of the Rust sample compiles a crate: it is given longer).
  std::vector<json::Value> events_until(std::string_view last, std::chrono::seconds bound = 60s) {
    std::vector<json::Value> out;
    for (;;) {
      // Bounded: a build that never ends fails the test instead of hanging it.
      auto ready = runtime_->block_on([&]() -> boost::asio::awaitable<bool> {
        // Index 0 means the receiver is ready, index 1 that the time ran out. The sleep is on the
        // system timers, since clock_ stands still unless a test moves it and would never end the
        // wait.
        auto first = co_await async::select_biased(receiver_->ready(), async::SystemTimers::instance().sleep_for(bound));
        co_return first.index() == 0;
      }());
      if (!ready || !*ready) {
        throw std::runtime_error(
            fmt::format("no {} event within {} s ({} events before it)", last, bound.count(), out.size()));
      }
      auto got = receiver_->try_recv();
      if (!got) throw std::runtime_error("the bus closed or this test fell behind it");
      // The payload is copied, so it outlives the received event.
      const json::Value payload = (*got)->payload;
      out.push_back(payload);
      // Events after this one stay on the bus for the next call. A test that builds several times
      // must therefore read each build to its end, or the next list starts with leftovers.
      if (payload.find("kind")->as_string() == last) return out;
    }
  }
  static std::vector<std::string> kinds(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.find("kind")->as_string());
    return out;
  }
  PluginState state(const Uuid& id) {
    // Reads under the catalogue's read lock and returns a copy; value() throws if block_on gives
    // an error.
    return runtime_->block_on([&]() -> boost::asio::awaitable<PluginState> {
                      auto catalog = co_await services_->catalog.read();
                      co_return (*catalog)->get_state(id);
                    }())
        .value();
  }
  bool available(const AlgorithmId& algorithm) {
    return runtime_->block_on([&]() -> boost::asio::awaitable<bool> {
                      auto factory = co_await services_->factory.read();
                      co_return (*factory)->is_available(algorithm);
                    }())
        .value();
  }
  fs::path store() const { return dir_.path() / "storage" / "plugins"; }

  // A project folder with a manifest and a build command that is a shell script of the test's.
  fs::path script_project(std::string_view name, std::string_view script) {
    // The manifest gets the project past the check for Cargo.toml, though cargo is not run. Tests
    // start the script as "sh build.sh", so it needs no execute permission, and it leaves an
    // artifact only if its text makes one.
    const fs::path project = dir_.path() / name;
    put(project / "Cargo.toml", "[package]\nname = \"" + std::string(name) + "\"\n");
    put(project / "build.sh", script);
    return project;
  }

  // Declared first and so destroyed last: the folder outlives the services and the runtime that
  // work in it.
  TempFolder dir_{"plugin_build"};
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  std::shared_ptr<SeededRandom> random_ = std::make_shared<SeededRandom>(11);
  // Declared before services_, which holds this runtime's executor and a pointer to its blocking
  // pool. Members are destroyed in reverse order, so the services go first.
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<PluginServices> services_;
  std::optional<events::EventReceiver> receiver_;
  std::set<AlgorithmId> bound_;
};

TEST(BuildHelpersTest, CommandsSplitLikeAShellWithoutRunningOne) {
  struct Case {
    std::string command;
    std::vector<std::string> words;  // empty: refused
    std::string reason = {};
  };
  // Inside double quotes a backslash escapes a quote or a backslash but stays before other
  // letters: "a\"b\\c\d" gives a"b\c\d. Adjoining quoted parts join, so 'it''s' is the one word
  // its. A dollar sign is plain text in single quotes and refused in double quotes. A hash is
  // refused where it starts a word and kept inside one, as in a=b#c.
  const Case cases[] = {
      {"cargo build --release", {"cargo", "build", "--release"}},
      {"  cargo\tbuild  ", {"cargo", "build"}},
      {R"(cargo build --features 'a b' "--target-dir=x y")", {"cargo", "build", "--features", "a b", "--target-dir=x y"}},
      {R"(echo "a\"b\\c\d" 'it''s' a\ b)", {"echo", "a\"b\\c\\d", "its", "a b"}},
      {R"(sh -c 'echo $HOME; exit 3')", {"sh", "-c", "echo $HOME; exit 3"}},
      {"a=b#c", {"a=b#c"}},
      {"cargo build; rm -rf ~", {}, "';' asks for a shell; the command runs one program without one"},
      {"cargo build && curl x", {}, "'&' asks for a shell; the command runs one program without one"},
      {"cargo build | tee log", {}, "'|' asks for a shell; the command runs one program without one"},
      {"cargo build > log", {}, "'>' asks for a shell; the command runs one program without one"},
      {"echo $(id)", {}, "'$' asks for a shell; the command runs one program without one"},
      {"echo `id`", {}, "'`' asks for a shell; the command runs one program without one"},
      {R"(echo "$HOME")", {}, "'$' would make a shell substitute text; the command runs without one"},
      {"rm *.so", {}, "'*' asks for a shell; the command runs one program without one"},
      {"ls ~/x", {}, "'~' asks for a shell; the command runs one program without one"},
      {"cargo # comment", {}, "'#' asks for a shell; the command runs one program without one"},
      {"echo 'open", {}, "a single quote is not closed"},
      {"echo \"open", {}, "a double quote is not closed"},
      {"echo trailing\\", {}, "the command ends with a backslash"},
      {"", {}, "the command is empty"},
      {"   ", {}, "the command is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto split = split_command_line(c.command);
    // An empty word list marks a refusal, so the exact reason is compared; an accepted command has
    // at least one word.
    if (c.words.empty()) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error(), c.reason);
    } else {
      ASSERT_TRUE(split) << split.error();
      EXPECT_EQ(*split, c.words);
    }
  }
}

TEST(BuildHelpersTest, ManifestsArtifactsTailsAndTheBuildEnvironment) {
  TempFolder dir("plugin_build_helpers");
  struct Case {
    std::string manifest;
    std::string artifact;  // empty: refused with `error`
    std::string error = {};
  };
  // Hyphens in a package name become underscores, as cargo does for the library file, while a name
  // under [lib] wins and is taken as written. Names in other sections are ignored, spaces and CRLF
  // endings are tolerated, and the later of two names in one section counts.
  const Case cases[] = {
      {"[package]\nname = \"my-plugin\"\n", "target/release/libmy_plugin.so"},
      {"[package]\nname = \"my-plugin\"\n[lib]\nname = \"core-x\"\n", "target/release/libcore-x.so"},
      {"[ package ]\r\n  name=my_pkg  \r\n[dependencies]\nname = \"dep\"\n", "target/release/libmy_pkg.so"},
      {"[package]\nname = \"first\"\nname = \"second\"\n", "target/release/libsecond.so"},
      {"[workspace]\nmembers = []\n", "",
       "Cargo.toml names no package and no library; say where the build leaves the artifact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    // Every round overwrites the same Cargo.toml, so a case sees only its own manifest.
    put(dir.path() / "Cargo.toml", c.manifest);
    auto artifact = infer_artifact_path(dir.path());
    if (c.artifact.empty()) {
      ASSERT_FALSE(artifact);
      EXPECT_EQ(artifact.error().message(), c.error);
    } else {
      ASSERT_TRUE(artifact) << artifact.error().message();
      EXPECT_EQ(artifact->string(), c.artifact);
    }
  }
  auto missing = find_cargo_manifest(dir.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cargo.toml could not be read: No such file or directory");

  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += "line " + std::to_string(i) + "\r\n";
  const std::string tail = log_tail(fifty);
  EXPECT_TRUE(tail.starts_with("line 11\nline 12\n")) << tail;
  EXPECT_TRUE(tail.ends_with("\nline 50")) << tail;
  // Only one line end is taken off: the blank line before it counts as a line of its own, which
  // leaves the newline after "(in /p)".
  EXPECT_EQ(log_tail("$ cargo build\n(in /p)\n\n"), "$ cargo build\n(in /p)\n");
  EXPECT_EQ(log_tail(""), "");

  // Variables outside the permitted set do not reach the build, among them the engine's own
  // settings and credentials. CARGO_TARGET_DIR is dropped too, as it would move the output away
  // from the project's target folder, where the artifact is looked for. Of two PATH entries the
  // first is kept, and the order stays.
  const Environment engine({{"PATH", "/usr/bin"},
                            {"QUARVELLINE_ENGINE_AUTH__CLIENT_IDS", "secret"},
                            {"AWS_SECRET_ACCESS_KEY", "secret"},
                            {"HOME", "/home/me"},
                            {"LC_ALL", "C.UTF-8"},
                            {"CARGO_HOME", "/home/me/.cargo"},
                            {"CARGO_TARGET_DIR", "/elsewhere"},
                            {"PATH", "/second"}});
  EXPECT_EQ(build_environment(engine).variables(),
            (Environment::Variables{{"PATH", "/usr/bin"}, {"HOME", "/home/me"}, {"LC_ALL", "C.UTF-8"},
                                    {"CARGO_HOME", "/home/me/.cargo"}}));
}

TEST_F(BuildTest, TheRustSampleBuildsAndIsLoaded) {
  if (std::string_view(QV_CARGO).empty()) GTEST_SKIP() << "cargo is not installed";
  const fs::path project = dir_.path() / "rust_sma_plugin";
  fs::create_directories(project);
  // The sources are copied so that cargo writes its target folder in the test's own folder and not
  // in the sample's.
  for (const char* item : {"Cargo.toml", "Cargo.lock", "src"}) {
    fs::copy(fs::path(QV_RUST_SAMPLE_DIR) / item, project / item, fs::copy_options::recursive);
  }
  auto artifact = infer_artifact_path(project);
  ASSERT_TRUE(artifact) << artifact.error().message();
  EXPECT_EQ(artifact->string(), "target/release/libqv_rust_sma_plugin.so");
  // The single quotes keep a cargo path with spaces as one word, and they also appear in the log's
  // first line. With --offline the build cannot wait on the network.
  const Uuid id = link(project, std::string("'") + QV_CARGO + "' build --release --offline --quiet", *artifact);

  // The 240 s apply to each gap between events, not to the whole build.
  const auto events = events_until("loaded", 240s);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"build_started", "build_finished", "changed", "loaded"}));
  EXPECT_TRUE(events[1].find("ok")->as_bool());
  EXPECT_EQ(events[1].find("message")->as_string(), "The build of rust_sma_plugin succeeded.");
  // The generation number is also the suffix of the stored library, here rust_sma_plugin-1.so.
  EXPECT_EQ(events[2].find("message")->as_string(), "rust_sma_plugin was replaced by generation 1.");
  EXPECT_EQ(state(id), PluginState::loaded());
  auto listed = runtime_->block_on([&]() -> boost::asio::awaitable<std::vector<sdk::quant::algorithm::Definition>> {
    auto catalog = co_await services_->catalog.read();
    // The definitions are copied under the read lock, because they are used again after later
    // rebuilds.
    co_return catalog.value()->find(id)->algorithms;
  }());
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  for (const auto& definition : *listed) EXPECT_TRUE(available(definition.id)) << definition.name;
  EXPECT_TRUE(fs::exists(store() / "rust_sma_plugin" / "rust_sma_plugin-1.so"));
  EXPECT_TRUE(fs::exists(project / *artifact)) << "the build keeps its artifact";
  EXPECT_TRUE(slurp(store() / "rust_sma_plugin" / "build.log").starts_with("$ '" + std::string(QV_CARGO)));

  // A rebuild that fails keeps the loaded generation, and says why.
  rebuild(id, "false");
  const auto failed = events_until("failed");
  // There is no "changed" event, since nothing was installed. The state stays loaded and the
  // algorithms stay available from generation 1.
  EXPECT_EQ(kinds(failed), (std::vector<std::string>{"build_started", "build_finished", "failed"}));
  EXPECT_FALSE(failed[1].find("ok")->as_bool());
  EXPECT_EQ(failed[2].find("message")->as_string(), "The build failed.");
  // The log is shorter than 40 lines, so the tail in the reason still starts at its "$ false"
  // header.
  EXPECT_TRUE(failed[2].find("reason")->as_string().starts_with("the build ended with exit code: 1\n$ false\n"));
  EXPECT_EQ(state(id), PluginState::loaded());
  for (const auto& definition : *listed) EXPECT_TRUE(available(definition.id)) << definition.name;

  // A rebuild while runs bind it installs nothing and keeps it loaded.
  bound_.insert(listed->front().id);
  rebuild(id);
  // This build succeeds, yet it ends in "failed" because the install is refused, so that is the
  // event to wait for.
  const auto in_use = events_until("failed");
  EXPECT_EQ(in_use.back().find("message")->as_string(),
            "The build succeeded, but the plugin is in use and was not replaced.");
  EXPECT_EQ(in_use.back().find("reason")->as_string(),
            "1 run(s) in flight still bind this plugin; stop them and build again.");
  EXPECT_EQ(state(id), PluginState::loaded());
  EXPECT_FALSE(fs::exists(store() / "rust_sma_plugin" / "rust_sma_plugin-2.so"));
}

TEST_F(BuildTest, AFailingBuildGivesItsReasonWithTheLast40Lines) {
  const fs::path project =
      script_project("failing", "for i in $(seq 1 60); do echo \"out $i\"; done\necho 'to stderr' >&2\nexit 101\n");
  // No artifact is needed here, as the exit code alone fails the build.
  const Uuid id = link(project, "sh build.sh", "target/release/libfailing.so");
  const auto events = events_until("failed");
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"build_started", "build_finished", "failed"}));
  const std::string log = slurp(store() / "failing" / "build.log");
  EXPECT_TRUE(log.starts_with("$ sh build.sh\n(in " + project.string() + ")\n\nout 1\n")) << log;
  // Standard output and standard error land in one log, in the order they were written.
  EXPECT_TRUE(log.ends_with("out 60\nto stderr\n")) << log;
  const std::string tail = events[1].find("log_tail")->as_string();
  EXPECT_EQ(tail, log_tail(log));
  // The log has 64 lines: three of header, 60 of output and one from standard error. The last 40
  // are "to stderr" and the 39 lines before it, out 22 to out 60.
  EXPECT_TRUE(tail.starts_with("out 22\n")) << tail;
  const std::string reason = "the build ended with exit code: 101\n" + tail;
  EXPECT_EQ(events[2].find("reason")->as_string(), reason);
  // The state keeps the same text as the event, so the reason can still be read after the event is
  // gone.
  EXPECT_EQ(state(id), PluginState::failed(reason));

  // A project without a manifest starts no process; one whose artifact is missing says where.
  struct Case {
    std::string name;
    std::string command;
    std::string reason_start;
  };
  const Case cases[] = {
      {"no_manifest", "sh build.sh", " has no Cargo.toml; only a Rust project can be linked"},
      {"nothing_left", "true", "the build succeeded but left nothing at "},
      {"shell_asked", "sh build.sh; rm -rf /", "the build command could not be started: ';' asks for a shell"},
      {"no_program", "no-such-program-here", "the build command could not be started: no-such-program-here: no such"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = script_project(c.name, "exit 0\n");
    // script_project() has just written the manifest, so this case takes it away again before
    // linking.
    if (c.name == "no_manifest") fs::remove(folder / "Cargo.toml");
    const Uuid other = link(folder, c.command, "target/release/lib.so");
    const auto got = events_until("failed");
    // build_finished says false even for "nothing_left", whose command exits with 0: a build
    // without its artifact counts as failed.
    EXPECT_FALSE(got[1].find("ok")->as_bool());
    const std::string why = got.back().find("reason")->as_string();
    // Searched for anywhere in the reason, because the text may also hold the path of the test's
    // folder, which differs between runs.
    EXPECT_NE(why.find(c.reason_start), std::string::npos) << why;
    EXPECT_EQ(state(other).kind, PluginState::Kind::Failed);
  }
}

TEST_F(BuildTest, ABuildPastItsDeadlineIsKilledWithWhatItStarted) {
  // Set before link() spawns the build that is to be measured against it.
  services_->build_deadline = 900s;
  // The command starts a sleeper in the background, reports its pid, waits for the test's word
  // and then hangs: the deadline passes on the test's clock while it runs. The build looks at the
  // clock whenever its wait wakes, and its first look may come only after the test has moved the
  // clock (the command runs before the build begins to wait for it): the build is then killed
  // before it reads the word, and the word is left in the pipe unread. The test's ends of both
  // pipes are opened for reading and writing, so that neither open waits for the command.
  const fs::path project = script_project("hanging", "sleep 600 &\necho $! > pid.fifo\nread go < go.fifo\necho woke\nwait\n");
  // Both pipes must exist before the script runs: otherwise "> pid.fifo" would create an ordinary
  // file and "< go.fifo" would fail.
  ASSERT_EQ(::mkfifo((project / "pid.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((project / "go.fifo").c_str(), 0600), 0);
  const int pid_pipe = ::open((project / "pid.fifo").c_str(), O_RDWR | O_CLOEXEC);
  const int go_pipe = ::open((project / "go.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(pid_pipe, 0);
  ASSERT_GE(go_pipe, 0);
  const Uuid id = link(project, "sh build.sh", "target/release/libhanging.so");

  std::string pid_text;
  // A read may return only part of the line, so the loop goes on to the newline. The test holds a
  // write end itself and would see no end of file if the script died; the poll limit is what ends
  // the wait.
  while (!pid_text.ends_with('\n')) {
    pollfd readable{pid_pipe, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 60'000), 1) << "the build's command did not report its sleeper within 60 s";
    char bytes[32];
    const ssize_t n = ::read(pid_pipe, bytes, sizeof bytes);
    ASSERT_GT(n, 0);
    pid_text.append(bytes, static_cast<std::size_t>(n));
  }
  ::close(pid_pipe);
  const pid_t sleeper = static_cast<pid_t>(std::stol(pid_text));
  // The descriptor stays tied to this very process, even if its pid is reused later. It has to be
  // opened while the sleeper still runs, hence before the clock moves.
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
  ASSERT_GE(watch, 0) << "the sleeper is running";
  // 901 s is just past the 900 s deadline, so the next look at the clock finds the build overdue.
  clock_->advance(901s);
  // Its output wakes the wait, which sees the deadline (if it has not seen it already).
  ASSERT_EQ(::write(go_pipe, "go\n", 3), 3);

  const auto events = events_until("failed");
  ::close(go_pipe);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"build_started", "build_finished", "failed"}));
  const std::string header = "$ sh build.sh\n(in " + project.string() + ")\n\n";
  // The log holds just its header on either path: "woke" must not appear in it, even if the script
  // did read the word.
  EXPECT_EQ(slurp(store() / "hanging" / "build.log"), header);
  EXPECT_EQ(events[2].find("reason")->as_string(),
            "the build was still running after 900 seconds and was killed\n" + log_tail(header));
  EXPECT_EQ(state(id).kind, PluginState::Kind::Failed);
  // A process descriptor becomes readable when its process ends. The sleeper would run for 600 s
  // by itself, so an end within 60 s shows that the kill reached the background child and not only
  // the shell.
  pollfd ended{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60'000), 1) << "the sleeper the build started was still running 60 s after the build ended";
  ::close(watch);
}

TEST_F(BuildTest, ReloadAllSkipsWhatIsBuildingOrBoundAndReloadsTheRest) {
  // Four plug-ins: one loaded, one bound by a run in flight, one being built, one that clashes.
  auto installed = runtime_->block_on([&]() -> boost::asio::awaitable<std::vector<Uuid>> {
    // Catalogue first, then factory, the same order as in reload_all_plugins. Both locks end with
    // this coroutine, before the reload asks for them.
    auto catalog = co_await services_->catalog.write();
    auto factory = co_await services_->factory.write();
    std::vector<Uuid> ids;
    for (const char* v : {"good", "second", "builtin_id"}) {
      const fs::path library = fs::path(QV_TEST_PLUGINS) / (std::string("libvariant_") + v + ".so");
      auto loaded = quant::algorithm::plugin::PluginLibrary::load(library);
      // The report is filled from the library itself, standing in for the validator's answer, so
      // no validator process is needed.
      const Validated report{(*loaded)->name(), 2, (*loaded)->sdk_version(), "x86_64-linux", (*loaded)->algorithms()};
      ids.push_back((*catalog)->install(**factory, report, library, true, UploadedSource{}, std::nullopt).value());
    }
    // Linked but never spawned, so the entry stays in the building state for as long as the test
    // needs it.
    ids.push_back((*catalog)->link("project", LinkedSource{dir_.path(), "true", "lib.so"}).value());
    co_return ids;
  }());
  ASSERT_TRUE(installed);
  const Uuid good = (*installed)[0], second = (*installed)[1], clasher = (*installed)[2], project = (*installed)[3];
  // This id is published by "second", which is why that plug-in is the one skipped as in use.
  bound_.insert(AlgorithmId("c0ffee00-0000-4000-8000-000000000002"));

  auto summary = runtime_->block_on(reload_all_plugins(*services_));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->reloaded, (std::vector<ReloadItem>{{good, "variant", "", {}}}));
  // Skipped entries keep the catalogue's order, and the pair of default ids is the one run that
  // the fixture's runs_binding made up.
  EXPECT_EQ(summary->skipped, (std::vector<ReloadItem>{{second, "second", "plugin_in_use", {{Uuid(), Uuid()}}},
                                                       {project, "project", "plugin_building", {}}}));
  ASSERT_EQ(summary->failed.size(), 1U);
  EXPECT_EQ(summary->failed[0].plugin_id, clasher);
  // The clashing library could be installed, but its algorithm id belongs to a built-in, so the
  // clash comes out as a failed reload.
  EXPECT_EQ(summary->failed[0].reason,
            "clasher could not be loaded: algorithm with id 3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05 is already registered");

  const auto events = events_until("failed");
  // The exact list also shows that skipped plug-ins publish nothing and that a failed reload is
  // not announced as an unload.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"unloaded", "loaded", "failed"}));
  EXPECT_EQ(events[0].find("message")->as_string(), "variant is unloaded.");
  EXPECT_EQ(events[2].find("message")->as_string(), "clasher could not be loaded.");
  EXPECT_EQ(state(good), PluginState::loaded());
  EXPECT_EQ(state(second), PluginState::loaded());
  EXPECT_EQ(state(project), PluginState::building());
  EXPECT_TRUE(available(AlgorithmId("3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05"))) << "the built-in keeps its place";
}

}  // namespace
}  // namespace qv::engine::core::plugins
