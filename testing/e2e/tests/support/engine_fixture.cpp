/*
 * Builds a private world for each end-to-end test (an identity server, a signing key and an
 * installation folder), runs the engine in it, and supplies helpers to run programs, read stored
 * files and follow events. SetUp must come first, because it fills setup_, which the engine start,
 * the API client and the candle writer then share. The Python helpers go through run_python to
 * run_program and parse the printed JSON, returning a Result whose error the caller reports. The
 * fixture's own methods and subscribe instead record a test failure themselves.
 */
#include "support/engine_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv::testing::e2e {

void EngineTest::SetUp() {
  auto identity = identity::IdentityServer::start();
  // A failed assertion leaves SetUp at once; GoogleTest then skips the test body but still calls
  // TearDown, which therefore has to cope with a null engine_ and an unset root.
  ASSERT_TRUE(identity) << identity.error().message();
  identity_ = std::move(*identity);
  auto key = identity::SigningKey::generate("e2e-key-1");
  ASSERT_TRUE(key) << key.error().message();
  key_ = std::move(*key);
  identity_->publish({*key_});

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite, test name and process id keep tests running in parallel processes out of each other's
  // folders.
  setup_.root = std::filesystem::path(::testing::TempDir()) /
                ("qv_e2e_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
  // A failed test keeps its folder and process ids are reused, so an old folder of the same name
  // may still be here.
  std::filesystem::remove_all(setup_.root);
  std::filesystem::create_directories(setup_.root);
  setup_.issuer_base = identity_->base();
}

void EngineTest::TearDown() {
  // The engine goes first: a sanitizer report found there counts in HasFailure, so the folder is
  // then kept for inspection.
  drop_engine();
  if (!HasFailure()) std::filesystem::remove_all(setup_.root);
}

void EngineTest::drop_engine() {
  if (!engine_) return;
  // The engine is killed here, so a sanitizer's report is seen only in what it wrote.
  if (auto report = engine_->sanitizer_report()) ADD_FAILURE() << "the engine's sanitizer reported:\n" << *report;
  engine_.reset();
}

EngineProcess& EngineTest::start_engine() {
  // The old engine has to be gone before the new one takes over the same port and folders. Any
  // reference from an earlier call dangles from here on.
  drop_engine();
  auto started = EngineProcess::start(setup_);
  if (!started) {
    ADD_FAILURE() << started.error().message();
    // There is no engine to return a reference to, so the test body is left by an exception.
    throw std::runtime_error("the engine did not start");
  }
  engine_ = std::move(*started);
  return *engine_;
}

std::string EngineTest::token(std::string_view subject, std::string_view client_id, std::chrono::seconds exp_in) const {
  // The offset is already added here, so despite its name this is the expiry time: with exp_in of
  // -60 s the token expired a minute ago.
  const auto now = std::chrono::system_clock::now() + exp_in;
  const std::int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return identity_->access_token(*key_, subject, exp, client_id);
}

std::vector<std::string> messages(const std::vector<LogLine>& lines, std::string_view from) {
  std::vector<std::string> out;
  // Once set, the flag stays set, and the matching line itself is kept: "b" over "a", "b", "c"
  // gives "b", "c".
  bool on = from.empty();
  for (const auto& l : lines) {
    if (!on && l.message.find(from) != std::string::npos) on = true;
    if (on) out.push_back(l.message);
  }
  return out;
}

std::size_t find_message(const std::vector<std::string>& messages, std::string_view fragment, std::size_t start) {
  // To check an order of messages, pass the previous index + 1 as start, but test for npos first:
  // npos + 1 wraps to 0 and would search from the top again.
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (messages[i].find(fragment) != std::string::npos) return i;
  }
  return std::string::npos;
}

}  // namespace qv::testing::e2e

namespace qv::testing::e2e {

namespace {

// Runs one of the suite's Python helpers with the project's interpreter and gives its output.
Result<std::string> run_python(std::string_view script, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {QV_PYTHON, std::string(QV_SOURCE_DIR) + "/testing/e2e/tests/support/" + std::string(script)};
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto text = run_program(args);
  if (!text) return std::unexpected(Error(std::string(script) + " failed: " + text.error().message()));
  return text;
}

}  // namespace

Result<std::string> run_program(std::vector<std::string> args, const std::function<void(std::string_view line)>& on_line) {
  if (args.empty()) return std::unexpected(Error("no program to run"));
  int out[2];
  // Close-on-exec keeps the pipe's original descriptors out of the started program; the copy that
  // adddup2 makes as descriptor 1 does not inherit the flag and stays open there.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected(Error(std::string("cannot run ") + argv[0]));
  }
  std::string text;
  char buffer[65536];
  std::size_t seen = 0;  // text before this offset has been handed to on_line
  // The read gives 0 only once every write end is closed, which is why the parent closed its own
  // copy before this loop. Reading to the end before waitpid also keeps a program with much output
  // from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (!on_line) continue;
    // A line may span two reads: after "ab\ncd" only "ab" is handed over and seen is 3; when "e\n"
    // follows, "cde" is handed over and seen is 7. The view points into text, which the next
    // append may move, so on_line must copy what it keeps. A last line without a newline is only
    // in the returned text.
    for (std::size_t end; (end = text.find('\n', seen)) != std::string::npos; seen = end + 1) {
      on_line(std::string_view(text).substr(seen, end - seen));
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too. The error carries standard output only, since
  // standard error is not redirected.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(Error(args.front() + " exited with a failure: " + text));
  }
  return text;
}

Result<json::Value> h2_client(std::uint16_t port, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {std::to_string(port)};
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto text = run_python("h2_client.py", args);
  if (!text) return std::unexpected(text.error());
  // The whole output must be one JSON value, so a stray print in the script ends up as the error
  // below.
  auto parsed = json::parse_value(*text);
  if (!parsed) return std::unexpected(Error("h2_client.py wrote no JSON: " + *text));
  return std::move(*parsed);
}

Result<json::Value> query_tables(const std::string& sql) {
  // The query travels as a single argument with no shell between, so it needs no quoting.
  auto text = run_python("query_tables.py", {sql});
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse_value(*text);
  if (!parsed) return std::unexpected(Error("query_tables.py wrote no JSON: " + *text));
  return std::move(*parsed);
}

Result<json::Value> compare_cut(const std::filesystem::path& reference, const std::filesystem::path& recovered,
                                std::uint64_t steps) {
  auto text = run_python("compare_cut.py", {reference.string(), recovered.string(), std::to_string(steps)});
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse_value(*text);
  if (!parsed) return std::unexpected(Error("compare_cut.py wrote no JSON: " + *text));
  return std::move(*parsed);
}

Result<StoredFiles> read_stored_files(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> args;
  for (const auto& f : folders) args.push_back(f.string());
  auto ran = run_python("check_files.py", args);
  if (!ran) return std::unexpected(ran.error());
  const std::string& text = *ran;
  auto parsed = json::parse_value(text);
  if (!parsed) return std::unexpected(Error("check_files.py wrote no JSON: " + text));
  StoredFiles files;
  // Files listed under "errors" do not fail this call; they come back as data, and the test has to
  // look at them.
  for (const auto& [path, info] : member(*parsed, "parquet").as_object()) {
    files.parquet_rows[path] = member(info, "rows").as_unsigned();
  }
  for (const auto& [path, value] : member(*parsed, "json").as_object()) files.records[path] = value;
  for (const auto& path : member(*parsed, "temporary").as_array()) files.temporary.push_back(path.as_string());
  for (const auto& [path, why] : member(*parsed, "errors").as_object()) files.errors[path] = why.as_string();
  return files;
}

}  // namespace qv::testing::e2e

namespace qv::testing::e2e {

MonthSeries EngineTest::write_btc_months(int months, std::uint64_t seed) {
  auto ticker = catalogue_ticker("BTCUSDT");
  if (!ticker) {
    ADD_FAILURE() << ticker.error().message();
    return {};
  }
  MonthSeries series{*ticker, sdk::quant::Interval::OneMinute,
                     std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::January, std::chrono::day{1}}, months,
                     seed};
  auto written = write_months(setup_.data(), series);
  // A failed write is recorded, but the series is still returned and the test runs on.
  if (!written) ADD_FAILURE() << written.error().message();
  return series;
}

Uuid EngineTest::sma_crossover_id() const {
  const Reply reply = client().get("/v1/algorithms");
  const json::Value list = reply.json();
  if (reply.status == 200 && list.is_array()) {
    for (const auto& a : list.as_array()) {
      if (text_of(a, "name") == "SMA Crossover") {
        // An entry whose id does not parse is passed over, and the search goes on.
        if (auto id = Uuid::parse(text_of(a, "id"))) return *id;
      }
    }
  }
  ADD_FAILURE() << "GET /v1/algorithms lists no SMA Crossover: " << reply.status << " " << reply.body;
  return Uuid();
}

std::string EngineTest::create_runner(const MonthSeries& series, std::string name, int instances) {
  // Looking up the algorithm id is itself a request, so the engine must already be running.
  SampleRunner runner{std::move(name), series, sma_crossover_id()};
  runner.instances = instances;
  const Reply reply = client().post("/v1/runner", runner_description(runner));
  if (reply.status != 201 || !reply.json().is_string()) {
    ADD_FAILURE() << "POST /v1/runner: " << reply.status << " " << reply.body;
    return {};
  }
  return reply.json().as_string();
}

json::Value EngineTest::read_record(const std::filesystem::path& file) const {
  // Opening at the end makes tellg the file's size. If the file shrinks before the read, the read
  // falls short and the result is null, which a caller cannot tell from a record that holds null.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return json::Value();
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in) return json::Value();
  auto parsed = json::parse_value(text);
  return parsed ? std::move(*parsed) : json::Value();
}

std::vector<json::Value> FollowedRun::of_kind(std::string_view kind) const {
  std::vector<json::Value> out;
  for (const auto& p : payloads) {
    if (text_of(p, "kind") == kind) out.push_back(p);
  }
  return out;
}

std::unique_ptr<EventSocket> subscribe(std::uint16_t port, std::string_view token, const std::vector<std::string>& topics) {
  auto opened = EventSocket::open(port, token, "http://localhost:3000");
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return nullptr;
  }
  auto socket = std::move(*opened);
  // The order is fixed: welcome, then the command, then its answer. Any other message in either
  // place fails the test, and the caller gets null, which it must check before use.
  auto welcome = socket->next();
  if (!welcome || text_of(*welcome, "type") != "welcome") {
    ADD_FAILURE() << "no welcome on the event socket";
    return nullptr;
  }
  json::Array list;
  for (const auto& t : topics) list.emplace_back(t);
  json::Object command;
  command.set("action", "subscribe");
  command.set("topics", json::Value(std::move(list)));
  if (auto sent = socket->send(json::dump(json::Value(std::move(command)))); !sent) {
    ADD_FAILURE() << sent.error().message();
    return nullptr;
  }
  auto answer = socket->next();
  if (!answer || text_of(*answer, "type") != "subscribed") {
    ADD_FAILURE() << "the subscribe was not answered with subscribed: " << (answer ? json::dump(*answer) : "nothing");
    return nullptr;
  }
  return socket;
}

std::optional<FollowedRun> follow_run(EventSocket& socket, std::string_view runner_id, std::chrono::milliseconds limit,
                                      const PayloadWatch& on_payload) {
  FollowedRun run;
  // The deadline is set once for the whole run, so a steady flow of events does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + patience(limit);
  while (true) {
    auto message = socket.next_before(deadline);
    if (!message) return std::nullopt;
    if (text_of(*message, "type") != "event" || text_of(*message, "topic") != runner_id) continue;
    const json::Value& payload = member(*message, "payload");
    run.payloads.push_back(payload);
    // The watch runs after the payload is stored but before the final check, so stopping here
    // leaves run_id and state empty, even on the final state change.
    if (on_payload && !on_payload(payload)) return run;
    // A change to "paused" with a run_id text ends the wait; one to "running", or one whose run_id
    // is not a string, does not.
    if (text_of(payload, "kind") == "state_change" && member(payload, "run_id").is_string() &&
        text_of(payload, "state") != "running") {
      run.run_id = text_of(payload, "run_id");
      run.state = text_of(payload, "state");
      return run;
    }
  }
}

}  // namespace qv::testing::e2e
