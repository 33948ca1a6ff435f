// The plug-in routes of the running program: uploads and their refusals, the lifecycle, and the
// Rust sample project linked, built by cargo and loaded, followed on the event socket.
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/primitive_codecs.h"
#include "quarvelline/base/json/value.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPluginTopic = "71756172-7665-6c6c-706c-7567696e7301";
constexpr std::string_view kBoundary = "e2eBoundaryQv";
constexpr std::size_t kUploadLimit = 52'428'800;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string part(std::string_view name, std::string_view file_name, std::string_view content) {
  std::string disposition = "form-data; name=\"" + std::string(name) + "\"";
  if (!file_name.empty()) disposition += "; filename=\"" + std::string(file_name) + "\"";
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + std::string(content) +
         "\r\n";
}
std::string closing() { return "--" + std::string(kBoundary) + "--\r\n"; }

std::string text(const json::Value& value, std::string_view name) {
  const json::Value* found = value.is_object() ? value.find(name) : nullptr;
  if (found == nullptr) return "<absent>";
  return found->is_string() ? found->as_string() : json::to_text(*found);
}

// The processes whose parent is `parent`: what the engine has started and not yet reaped.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    const std::string stat = slurp(e.path() / "stat");  // "pid (comm) state ppid ..."
    const auto comm_end = stat.rfind(')');
    if (comm_end == std::string::npos) continue;  // gone meanwhile
    std::istringstream rest(stat.substr(comm_end + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return out;
}

class EnginePluginsTest : public EngineTest {
 protected:
  Reply upload(std::string_view body, std::string_view query = "") const {
    return client().request("POST", "/v1/plugin/upload" + std::string(query), body,
                            {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}});
  }
  std::vector<std::string> incoming() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(setup_.storage() / "plugins" / ".incoming", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  bool lists_algorithm(std::string_view id) const {
    const json::Value listed = client().get("/v1/algorithms").json();
    return listed.is_array() && std::any_of(listed.as_array().begin(), listed.as_array().end(),
                                            [&](const json::Value& d) { return text(d, "id") == id; });
  }
};

TEST_F(EnginePluginsTest, UploadRefusalsLeaveNothingStagedAndTheLifecycleEndsInNotFound) {
  // A library that hangs is given a short validation deadline (the default is a minute); the
  // library that loads only once finds its marker claimed by the validating child.
  const auto deadline = patience(std::chrono::seconds(3));
  setup_.extra_environment.push_back("QUARVELLINE_ENGINE_PLUGINS__VALIDATION_TIMEOUT_MS=" +
                                     std::to_string(deadline.count()));
  setup_.extra_environment.push_back("QVT_ONCE_MARKER=" + (setup_.root / "once.marker").string());
  start_engine();
  const std::string good = slurp(fs::path(QV_TEST_PLUGINS) / "libvariant_good.so");
  const std::string clasher = slurp(fs::path(QV_TEST_PLUGINS) / "libvariant_builtin_id.so");
  const std::string once = slurp(fs::path(QV_TEST_PLUGINS) / "libvariant_once.so");
  const std::string hang = slurp(fs::path(QV_TEST_PLUGINS) / "libvariant_hang.so");
  const std::string twice = slurp(fs::path(QV_TEST_PLUGINS) / "libvariant_twice.so");
  struct Case {
    std::string name;
    std::string query;
    std::string body;
    int status;
    std::string reason;  // the refusal's code; empty for a success or a plain-text refusal
    std::string state = "loaded";  // the state a 201 reports
    std::string says = "";         // a fragment of the refusal's details, or of the failed state's reason
  };
  const Case cases[] = {
      {"a new library", "", part("package", "libvariant.so", good) + closing(), 201, ""},
      {"its name again", "", part("package", "libvariant.so", good) + closing(), 409, "plugin_exists"},
      {"override in capitals", "?override=TRUE", part("package", "libvariant.so", good) + closing(), 400, ""},
      {"a part named Package", "", part("Package", "libvariant.so", good) + closing(), 400, "bad_upload"},
      {"two package parts", "?override=true", part("package", "a.so", good) + part("package", "b.so", "x") + closing(),
       201, ""},
      {"a capital extension", "?override=true", part("package", "V.SO", good) + closing(), 201, ""},
      {"a further extension", "", part("package", "x.so.bak", good) + closing(), 400, "unsupported_package"},
      {"no file name", "", part("package", "", good) + closing(), 400, "unsupported_package"},
      {"a built-in's id", "", part("package", "clasher.so", clasher) + closing(), 409, "algorithm_id_clash"},
      {"validates but fails to load", "", part("package", "once.so", once) + closing(), 201, "", "failed",
       "was built against ABI version 3"},
      {"a constructor that never returns", "", part("package", "hang.so", hang) + closing(), 400, "not_loadable",
       "", "was still loading the library after"},
      {"one algorithm id twice", "", part("package", "twice.so", twice) + closing(), 400, "not_loadable", "",
       "publishes the algorithm id c0ffee00-0000-4000-8000-000000000001 more than once"},
      {"one byte too many", "", part("package", "big.so", std::string(kUploadLimit, 'b')) + closing(), 413,
       "package_too_large"},
  };
  // The look-up of children sees the one this test started.
  const std::vector<pid_t> ours = children_of(::getpid());
  ASSERT_NE(std::find(ours.begin(), ours.end(), engine().pid()), ours.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = upload(c.body, c.query);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
    if (!c.reason.empty()) {
      EXPECT_EQ(text(*reply.json().find("details"), "reason"), c.reason);
      EXPECT_NE(text(*reply.json().find("details"), "details").find(c.says), std::string::npos) << reply.body;
    }
    if (c.status == 201) {
      const json::Value view = reply.json();
      const json::Value* state = view.find("state");
      ASSERT_NE(state, nullptr) << reply.body;
      EXPECT_EQ(text(*state, "kind"), c.state);
      if (!c.says.empty()) {
        EXPECT_NE(text(*state, "reason").find(c.says), std::string::npos) << reply.body;
      }
    }
    EXPECT_TRUE(incoming().empty());
    // Every validating child has ended and been reaped, the one that hung included.
    EXPECT_EQ(children_of(engine().pid()), std::vector<pid_t>{});
  }
  // The library's algorithm is listed beside the built-ins, which the clash left alone.
  EXPECT_TRUE(lists_algorithm("c0ffee00-0000-4000-8000-000000000001"));
  EXPECT_TRUE(lists_algorithm("3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05"));

  // The library that failed to load stays filed, failed, with its algorithm listed.
  const json::Value listed = client().get("/v1/plugin").json();
  ASSERT_EQ(listed.as_array().size(), 2u);
  const std::string id = text(listed.as_array()[0], "id");
  EXPECT_EQ(text(listed.as_array()[0], "name"), "variant");
  EXPECT_EQ(text(listed.as_array()[0], "generation"), "3");
  EXPECT_EQ(text(listed.as_array()[1], "name"), "once");
  EXPECT_EQ(text(*listed.as_array()[1].find("state"), "kind"), "failed");
  EXPECT_TRUE(lists_algorithm("c0ffee00-0000-4000-8000-000000000003"));
  EXPECT_EQ(client().post("/v1/plugin/" + id + "/unload", "").status, 200);
  EXPECT_EQ(client().post("/v1/plugin/" + id + "/load", "").status, 200);
  EXPECT_EQ(client().del("/v1/plugin/" + id).status, 200);
  const Reply again = client().del("/v1/plugin/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(text(*again.json().find("details"), "reason"), "no_such_plugin");
  EXPECT_FALSE(lists_algorithm("c0ffee00-0000-4000-8000-000000000001"));
  EXPECT_TRUE(lists_algorithm("3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05"));
}

TEST_F(EnginePluginsTest, TheRustSampleIsLinkedBuiltAndLoadedAndABrokenBuildSaysWhy) {
  if (std::string(QV_CARGO).empty()) GTEST_SKIP() << "cargo is not installed";
  start_engine();
  // A copy of the sample, so that cargo's output lands in the test's folder.
  const fs::path project = setup_.root / "rust_sma_plugin";
  fs::create_directories(project);
  fs::copy(fs::path(QV_RUST_SAMPLE_DIR) / "Cargo.toml", project / "Cargo.toml");
  fs::copy(fs::path(QV_RUST_SAMPLE_DIR) / "Cargo.lock", project / "Cargo.lock");
  fs::copy(fs::path(QV_RUST_SAMPLE_DIR) / "src", project / "src", fs::copy_options::recursive);
  auto events = subscribe(setup_.port, token(), {std::string(kPluginTopic)});
  ASSERT_TRUE(events);

  const std::string command = std::string(QV_CARGO) + " build --release --offline --quiet";
  const Reply linked = client().post(
      "/v1/plugin/link", R"({"project_dir":")" + project.string() + R"(","build_command":")" + command + R"("})");
  ASSERT_EQ(linked.status, 202) << linked.body;
  const std::string id = text(linked.json(), "id");
  EXPECT_EQ(text(*linked.json().find("state"), "kind"), "building");

  // changed (linked), build_started, build_finished (ok), then changed (installed) and loaded.
  std::vector<std::string> kinds;
  const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::minutes(5));
  while (std::find(kinds.begin(), kinds.end(), "loaded") == kinds.end() &&
         std::find(kinds.begin(), kinds.end(), "failed") == kinds.end()) {
    auto message = events->next_before(deadline);
    ASSERT_TRUE(message) << "no end of the build came; kinds so far: " << kinds.size();
    const json::Value* payload = message->find("payload");
    if (payload == nullptr || text(*payload, "plugin_id") != id) continue;
    kinds.push_back(text(*payload, "kind"));
    if (kinds.back() == "failed") ADD_FAILURE() << text(*payload, "reason");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"changed", "build_started", "build_finished", "changed", "loaded"}));
  const json::Value view = client().get("/v1/plugin/" + id).json();
  EXPECT_EQ(text(*view.find("state"), "kind"), "loaded");
  ASSERT_TRUE(view.find("algorithms") && !view.find("algorithms")->as_array().empty());
  EXPECT_TRUE(lists_algorithm(text(view.find("algorithms")->as_array()[0], "id")));

  // A build that fails: its reason carries the end of the log.
  const Reply not_a_project = client().post(
      "/v1/plugin/link",
      R"({"project_dir":")" + (setup_.root).string() + R"(","build_command":"false"})");
  EXPECT_EQ(not_a_project.status, 400) << "the installation folder holds no Cargo.toml";
  std::ofstream(project / "src" / "lib.rs", std::ios::app) << "\nthis does not compile\n";
  const Reply build = client().post("/v1/plugin/" + id + "/build", "");
  ASSERT_EQ(build.status, 202) << build.body;
  std::string reason;
  while (reason.empty()) {
    auto message = events->next_before(deadline);
    ASSERT_TRUE(message) << "the failing build never ended";
    const json::Value* payload = message->find("payload");
    if (payload != nullptr && text(*payload, "plugin_id") == id && text(*payload, "kind") == "failed") {
      reason = text(*payload, "reason");
    }
  }
  EXPECT_NE(reason.find("the build ended with exit code: 101"), std::string::npos) << reason;
  EXPECT_NE(reason.find("error"), std::string::npos) << reason;
  // The earlier generation stays loaded.
  EXPECT_TRUE(lists_algorithm(text(view.find("algorithms")->as_array()[0], "id")));
}

// A plug-in whose tenth step never returns (the outside check's case): the stopped run is
// abandoned once its grace period is over (made short here), recorded as cancelled with its
// recordings merged, and the runner is ready; the plug-in is no longer in use and the runner
// starts again. An engine whose run is stuck so still shuts down in order, in time.
TEST_F(EnginePluginsTest, AStepThatNeverReturnsIsAbandonedAndTheRunnerStartsAgain) {
  setup_.extra_environment.push_back("QUARVELLINE_ENGINE_CORE__RUN_GRACE_MS=500");
  // The engine exits with the stuck steps' threads where they are, holding what they hold: by
  // design, so a sanitizer build of it is not asked to look for leaks at its exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setup_.extra_environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                                     "detect_leaks=0");
  start_engine();
  const Reply uploaded =
      upload(part("package", "libstuck.so", slurp(fs::path(QV_TEST_PLUGINS) / "libvariant_stuck.so")) + closing());
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const std::string plugin = text(uploaded.json(), "id");
  const MonthSeries series = write_btc_months(1);
  const SampleRunner sample{"stuck", series, *Uuid::parse("c0ffee00-0000-4000-8000-000000000004")};
  const Reply created = client().post("/v1/runner", runner_description(sample));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json().as_string();
  const std::string operate = "/v1/runner/" + id + "/operate";
  auto socket = subscribe(engine().port(), token(), {id});
  ASSERT_TRUE(socket);

  const Reply started = client().post(operate, R"("start")");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run = text(*started.json().find("details"), "context");
  ASSERT_TRUE(engine().wait_for_log("stuck: stuck in step 10 (stuck step 1)")) << "the plug-in's step was not reached";
  const Reply stopping = client().post(operate, R"("stop")");
  EXPECT_EQ(stopping.status, 202) << stopping.body;
  const auto followed = follow_run(*socket, id, std::chrono::seconds(60));
  ASSERT_TRUE(followed) << "the stopped run never ended";
  EXPECT_EQ(followed->run_id, run);
  EXPECT_EQ(followed->state, "ready");
  EXPECT_TRUE(engine().wait_for_log("Run " + run + " did not stop within 500ms; killing it"));
  const json::Value info = read_record(run_folder(id, run) / "info.json");
  EXPECT_EQ(text(*info.find("outcome"), "type"), "cancelled") << json::to_text(info);
  EXPECT_TRUE(fs::exists(run_folder(id, run) / "results.json"));
  for (const auto& entry : fs::recursive_directory_iterator(run_folder(id, run))) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(text(client().get("/v1/runner/" + id).json(), "status"), "ready");

  // Nothing binds the plug-in any more; and the runner starts again, to be stuck once more.
  EXPECT_EQ(client().post("/v1/plugin/" + plugin + "/unload", "").status, 200);
  EXPECT_EQ(client().post("/v1/plugin/" + plugin + "/load", "").status, 200);
  const Reply again = client().post(operate, R"("start")");
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string second = text(*again.json().find("details"), "context");
  EXPECT_NE(second, run);
  ASSERT_TRUE(engine().wait_for_log("stuck: stuck in step 10 (stuck step 2)"));

  // The shutdown stops it, abandons it after its grace period and ends, its threads left behind.
  engine().signal(SIGINT);
  const EngineProcess::Exit exit = engine().wait(std::chrono::seconds(30));
  EXPECT_FALSE(exit.signalled) << "the engine did not end by itself";
  EXPECT_EQ(exit.code, 0);
  const std::vector<std::string> said = messages(engine().log(), "Shutting down");
  EXPECT_NE(find_message(said, "Run " + second + " did not stop within 500ms; killing it"), std::string::npos);
  EXPECT_NE(find_message(said, "Every run has wound down"), std::string::npos);
  EXPECT_EQ(find_message(said, "had not wound down"), std::string::npos);
  EXPECT_NE(find_message(said, "Stopped"), std::string::npos);
  EXPECT_EQ(text(*read_record(run_folder(id, second) / "info.json").find("outcome"), "type"), "cancelled");
  if (HasFailure()) {
    for (const std::string& m : messages(engine().log())) std::fprintf(stderr, "engine: %s\n", m.c_str());
  }
}

}  // namespace
}  // namespace qv::testing::e2e
