// The routes over a runner's recorded runs, over HTTP on 127.0.0.1: listing and reading,
// relabelling, deleting, stopping and restoring.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "support/run_routes_api.h"
#include "support/runner_api.h"

namespace qv::engine::api::runners {
namespace {

namespace fs = std::filesystem;
using core::runner::controller::fixture::Behaviour;
using testing::RunRoutesApi;

// Dereferences the parse result without a check, so the text must be a well-formed UUID.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

const Uuid kRunner = id("11111111-0000-4000-8000-000000000001");
const Uuid kOther = id("11111111-0000-4000-8000-000000000002");
const Uuid kRun = id("22222222-0000-4000-8000-000000000001");
const Uuid kPausedRun = id("22222222-0000-4000-8000-000000000002");
const Uuid kMissing = id("22222222-0000-4000-8000-0000000000ff");

std::string runs_of(const Uuid& runner) { return "/v1/runner/" + runner.to_string() + "/run"; }
// The `/operate` and `/restore` targets are built by appending to this path.
std::string run_path(const Uuid& runner, const Uuid& run) { return runs_of(runner) + "/" + run.to_string(); }

// Reads in binary mode, so that two calls can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Asks a run in flight to stop (unless it was asked already) and waits until it has ended.
void end_run(RunRoutesApi& api, const Uuid& run, bool asked = false) {
  // `asked` is true when the test has already stopped the run through the route, so no second stop
  // is sent. The result is ignored, because the wait below decides whether the run ended.
  if (!asked) (void)api.fixture().block(api.fixture().controller().stop_run(run));
  api.fixture().advance_when(2, std::chrono::seconds(1));  // the run's step and the grace timer
  // A failed ASSERT returns from this helper only; the calling test goes on with the failure
  // recorded.
  ASSERT_TRUE(api.fixture().eventually([&] { return !api.fixture().in_flight(run); })) << "the run did not end";
}

// Marks the runner paused in `run`, with the state a paused run leaves.
void pause_in(RunRoutesApi& api, core::runner::records::Runner& r, const Uuid& run) {
  // Changes the caller's runner as well, since it is taken by reference, and then saves it. Both
  // callers do this before the api starts.
  r.status = core::runner::records::RunnerStatus::paused;
  r.paused_run = run;
  ASSERT_TRUE(core::runner::records::save_runner(qv::files::real_file_system(), r, core::runner::records::runner_file_path(api.storage(), r.id)));
  const auto folder = core::runner::records::run_directory(api.storage(), r.id, run);
  std::filesystem::create_directories(folder);
  // The temporary stream is closed at the end of this statement, so the state file is complete on
  // disk when the helper returns.
  std::ofstream(core::runner::records::run_state_path(folder)) << "{}";
}

// Lets two runners be compared in one step over everything their JSON form holds.
std::string text_of(const core::runner::records::Runner& r) { return core::runner::records::to_json(r, json::Layout::compact); }

// Gives a marker text when the body has no string `message`, so that a wrong reply fails a
// comparison and is not dereferenced as null.
std::string message_of(const service::testing::Reply& reply) {
  const json::Value body = RunRoutesApi::parsed(reply);
  const json::Value* message = body.is_object() ? body.find("message") : nullptr;
  return message != nullptr && message->is_string() ? message->as_string() : "<no message>";
}

// Builds the `details` object of a run's refusal as compact text, to be compared whole. Both ids
// are those of the request path, even when the runner or run does not exist.
std::string run_details(std::string_view error, const Uuid& run, const Uuid& runner) {
  return json::dump(json::Value(json::Object::from_members({{"error", json::Value(error)},
                                                            {"run_id", json::Value(run.to_string())},
                                                            {"runner_id", json::Value(runner.to_string())}})));
}

TEST(RunRecordsRoutesTest, ListsAndReadsRecordedRunsOnly) {
  RunRoutesApi api("run-routes-list");
  const core::runner::records::Runner setup = api.fixture().store_runner(kRunner);
  ASSERT_TRUE(api.start());
  // A stored runner without runs has an empty list. A runner that is not stored gets a 404
  // instead, as the first refused case below shows.
  EXPECT_EQ(api.get(runs_of(kRunner)).body, "[]");

  testing::write_run_record(api.storage(), kRunner, kRun, setup);
  testing::write_run_record(api.storage(), kRunner, kPausedRun, setup, core::runner::records::Paused{});
  // A run in flight (a folder without info.json), a damaged record and a stray file.
  fs::create_directories(core::runner::records::run_directory(api.storage(), kRunner, kMissing));
  // This run does have an info.json, but one that cannot be parsed. The listing must leave it out
  // and still answer 200, with a log line that names the file.
  const Uuid damaged = id("22222222-0000-4000-8000-000000000003");
  fs::create_directories(core::runner::records::run_directory(api.storage(), kRunner, damaged));
  std::ofstream(core::runner::records::run_info_path(api.storage(), kRunner, damaged)) << "{not json";
  std::ofstream(core::runner::records::runner_directory(api.storage(), kRunner) / "notes.txt") << "x";

  auto listed = api.get(runs_of(kRunner));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Value runs = RunRoutesApi::parsed(listed);
  ASSERT_TRUE(runs.is_array());
  // Ids are gathered in a set because the order of the listing is not part of what is checked.
  std::set<std::string> ids;
  for (const json::Value& summary : runs.as_array()) {
    ids.insert(summary.find("id")->as_string());
    // The member is present but null in a listing.
    EXPECT_TRUE(summary.find("results")->is_null());
  }
  EXPECT_EQ(ids, (std::set<std::string>{kRun.to_string(), kPausedRun.to_string()}));
  EXPECT_TRUE(api.logged_part("RUNNER", core::runner::records::run_info_path(api.storage(), kRunner, damaged).string()));
  EXPECT_TRUE(api.logged("API", log::Level::trace, "GET /runner/" + kRunner.to_string() + "/run"));

  // One run, also named by an upper-case id without hyphens.
  std::string plain = kRunner.to_string();
  std::erase(plain, '-');
  // toupper takes an int that must be representable as an unsigned char, hence the inner cast.
  for (char& c : plain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The runner's id is 32 characters without hyphens here, while the run's id keeps its usual
  // form.
  auto one = api.get("/v1/runner/" + plain + "/run/" + kRun.to_string());
  ASSERT_EQ(one.status, 200) << one.body;
  const json::Value summary = RunRoutesApi::parsed(one);
  EXPECT_EQ(summary.find("id")->as_string(), kRun.to_string());
  EXPECT_EQ(summary.find("outcome")->find("type")->as_string(), "completed");
  // The opening brace, the quoted name and the colon make 18 characters, so this checks that
  // `schema_version` is the first member.
  EXPECT_EQ(one.body.substr(0, 18), R"({"schema_version":)");

  struct Case {
    std::string target;
    std::string message;
    std::string details;
  };
  // kOther is not stored in this test. kMissing has a folder but no info.json, so it is reported
  // as a run without a recorded result, while an unknown runner is reported before its run is
  // considered.
  const Case refused[] = {
      {runs_of(kOther), "Failed to get runs for runner",
       json::dump(json::Value(json::Object::from_members(
           {{"error", json::Value("Runner Validation Error: Runner with id " + kOther.to_string() + " not found")},
            {"runner_id", json::Value(kOther.to_string())}})))},
      {run_path(kOther, kRun), "Failed to get run",
       run_details("Runner Validation Error: Runner with id " + kOther.to_string() + " not found", kRun, kOther)},
      {run_path(kRunner, kMissing), "Failed to get run",
       run_details(fmt::format("Not Found: Run {} of runner {} has no recorded result", kMissing.to_string(),
                               kRunner.to_string()),
                   kMissing, kRunner)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target);
    auto reply = api.get(c.target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(RunRoutesApi::details(reply), c.details);
  }
  // A malformed id is a fault of the request, so it gets 400 and not the 404 of a well-formed id
  // that matches nothing.
  EXPECT_EQ(api.get("/v1/runner/not-a-uuid/run").status, 400);
}

// Deletes the run folder when the write of a new info.json looks at it: a deletion that comes
// between the read of the record and its write.
class DeletingFileSystem final : public files::FileSystem {
 public:
  // Has to be called before `armed` is set, because stat() compares against this folder. The path
  // itself has no lock, so the test sets it before the api starts.
  void target(fs::path folder) { folder_ = std::move(folder); }
  // This and the other operations pass straight through to the real file system; stat() alone adds
  // behaviour.
  Result<std::unique_ptr<files::WritableFile>, files::FileError> create(const fs::path& path) override {
    return files::real_file_system().create(path);
  }
  Status<files::FileError> rename(const fs::path& from, const fs::path& to) override {
    return files::real_file_system().rename(from, to);
  }
  Status<files::FileError> remove(const fs::path& path) override { return files::real_file_system().remove(path); }
  Status<files::FileError> remove_all(const fs::path& path) override { return files::real_file_system().remove_all(path); }
  Result<std::unique_ptr<files::ReadableFile>, files::FileError> open(const fs::path& path) override {
    return files::real_file_system().open(path);
  }
  Status<files::FileError> sync_directory(const fs::path& folder) override {
    return files::real_file_system().sync_directory(folder);
  }
  Status<files::FileError> sync_file(const fs::path& path) override { return files::real_file_system().sync_file(path); }
  Status<files::FileError> create_directories(const fs::path& folder) override {
    return files::real_file_system().create_directories(folder);
  }
  Result<std::vector<std::string>, files::FileError> list(const fs::path& folder) override {
    return files::real_file_system().list(folder);
  }
  Result<files::FileInfo, files::FileError> stat(const fs::path& path) override {
    // The folder is removed before the real stat runs, so the caller sees it as already gone. The
    // exact path must match; a stat of a file inside the folder does not trigger it. A repeated
    // call is harmless, since remove_all accepts a path that does not exist.
    if (armed && path == folder_) fs::remove_all(folder_);
    return files::real_file_system().stat(path);
  }
  // Atomic so that the test can switch it on while the api is already serving. Until then the
  // class behaves like the real file system.
  std::atomic<bool> armed{false};

 private:
  fs::path folder_;
};

TEST(RunRecordsRoutesTest, UpdateSetsLabelAndTagsAndNeverRecreatesADeletedRun) {
  // Declared before `api`, which receives its address, so it is destroyed after it.
  DeletingFileSystem deleting;
  RunRoutesApi api("run-routes-update", &deleting);
  const core::runner::records::Runner setup = api.fixture().store_runner(kRunner);
  testing::write_run_record(api.storage(), kRunner, kRun, setup);
  testing::write_run_record(api.storage(), kRunner, kPausedRun, setup, core::runner::records::Paused{});
  deleting.target(core::runner::records::run_directory(api.storage(), kRunner, kRun));
  ASSERT_TRUE(api.start());

  // Repeated tags are kept as sent, and the unknown member `x` is ignored and not refused.
  auto patched = api.call("PATCH", run_path(kRunner, kRun), R"({"label":"best","tags":["a","a"],"x":1})");
  ASSERT_EQ(patched.status, 204) << patched.body;
  EXPECT_TRUE(patched.body.empty());
  // A part of the line is matched, up to the label, so the way the values are printed is left
  // open. The doubled brace is fmt's escape for a single one.
  EXPECT_TRUE(api.logged_part(
      "API", fmt::format("PATCH /runner/{}/run/{}\nUpdateRunRequest {{ label: ", kRunner.to_string(), kRun.to_string())));
  auto read = RunRoutesApi::parsed(api.get(run_path(kRunner, kRun)));
  EXPECT_EQ(read.find("label")->as_string(), "best");
  EXPECT_EQ(json::dump(*read.find("tags")), R"(["a","a"])");
  // The file is written in an indented layout: the member stands on its own line behind two
  // spaces.
  EXPECT_NE(bytes_of(core::runner::records::run_info_path(api.storage(), kRunner, kRun)).find("\n  \"label\": \"best\""),
            std::string::npos);

  // Null and absent leave the values; a two-element array is label then tags.
  ASSERT_EQ(api.call("PATCH", run_path(kRunner, kRun), R"({"label":null})").status, 204);
  // The empty string is a value and replaces `best`, unlike null. The null in second place leaves
  // the tags, so the read below gives an empty label and the two old tags.
  ASSERT_EQ(api.call("PATCH", run_path(kRunner, kRun), R"(["", null])").status, 204);
  read = RunRoutesApi::parsed(api.get(run_path(kRunner, kRun)));
  EXPECT_EQ(read.find("label")->as_string(), "");
  EXPECT_EQ(json::dump(*read.find("tags")), R"(["a","a"])");

  // Refused bodies change nothing and log nothing.
  const std::string before = bytes_of(core::runner::records::run_info_path(api.storage(), kRunner, kRun));
  // A wrong type in valid JSON gives 422, broken JSON gives 400, and a body that is not declared
  // as JSON gives 415. The `{}` of the last call is valid, so its content type alone causes the
  // refusal.
  EXPECT_EQ(api.call("PATCH", run_path(kRunner, kRun), R"({"label":5})").status, 422);
  EXPECT_EQ(api.call("PATCH", run_path(kRunner, kRun), R"({"label":)").status, 400);
  EXPECT_EQ(api.call("PATCH", run_path(kRunner, kRun), R"({})", "text/plain").status, 415);
  EXPECT_EQ(bytes_of(core::runner::records::run_info_path(api.storage(), kRunner, kRun)), before);

  // Taken before the refused requests, so that the paused run's record can be compared byte for
  // byte afterwards.
  const std::string paused_info = bytes_of(core::runner::records::run_info_path(api.storage(), kRunner, kPausedRun));
  struct Case {
    Uuid runner;
    Uuid run;
    std::string error;  // the start of the `error` detail
  };
  // The three cases fail at different steps: the runner is unknown, the record says the run is
  // paused, or there is no record to read. All answer 404, even the last, whose text is an IO
  // error.
  const Case refused[] = {
      {kOther, kRun, "Runner Validation Error: Runner with id " + kOther.to_string() + " not found"},
      {kRunner, kPausedRun,
       fmt::format("Not Found: Run {} of runner {} is paused; it can be labelled once it has finished",
                   kPausedRun.to_string(), kRunner.to_string())},
      {kRunner, kMissing,
       "IO Error: Failed to read " + core::runner::records::run_info_path(api.storage(), kRunner, kMissing).string() + ": "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.run.to_string());
    auto reply = api.call("PATCH", run_path(c.runner, c.run), R"({"label":"x"})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(message_of(reply), "Failed to update run");
    // Copies the member out, because the parsed reply is a temporary that ends with this
    // statement.
    const json::Value details = *RunRoutesApi::parsed(reply).find("details");
    // Compares the start alone, since the read error goes on after the path with text the test
    // does not fix.
    EXPECT_EQ(details.find("error")->as_string().substr(0, c.error.size()), c.error);
    EXPECT_EQ(details.find("run_id")->as_string(), c.run.to_string());
  }
  EXPECT_EQ(bytes_of(core::runner::records::run_info_path(api.storage(), kRunner, kPausedRun)), paused_info);
  // A refused update must not leave a folder behind for a run that never existed.
  EXPECT_FALSE(fs::exists(core::runner::records::run_directory(api.storage(), kRunner, kMissing)));

  // A run deleted after its record was read stays deleted.
  deleting.armed = true;
  auto raced = api.call("PATCH", run_path(kRunner, kRun), R"({"label":"late"})");
  EXPECT_EQ(raced.status, 404);
  // The text says the run is not found, and not that its record could not be read as for kMissing
  // above. That tells the two apart: here the record was read and the folder was missing at the
  // write.
  EXPECT_EQ(RunRoutesApi::details(raced),
            run_details(fmt::format("Not Found: Run {} of runner {} not found", kRun.to_string(), kRunner.to_string()),
                        kRun, kRunner));
  EXPECT_FALSE(fs::exists(core::runner::records::run_directory(api.storage(), kRunner, kRun)));
}

TEST(RunRecordsRoutesTest, DeleteRemovesAnEndedRunOnceAndRefusesRunsInProgress) {
  RunRoutesApi api("run-routes-delete");
  core::runner::records::Runner setup = api.fixture().store_runner(kRunner, Behaviour::honour);
  api.fixture().store_runner(kOther, Behaviour::honour);
  testing::write_run_record(api.storage(), kRunner, kRun, setup);
  testing::write_run_record(api.storage(), kRunner, kPausedRun, setup, core::runner::records::Paused{});
  // The record written above says the run is paused; this makes the runner itself point to it as
  // well.
  pause_in(api, setup, kPausedRun);
  // A plain file stands where the run's folder would be. The name matches a run, but deleting it
  // must answer 404 as for a run that is not stored.
  std::ofstream(core::runner::records::run_directory(api.storage(), kRunner, kMissing)) << "a plain file";
  ASSERT_TRUE(api.start());

  // A finished run is deleted before the refusals, so that the first case below can ask for the
  // same run again and get 404.
  auto deleted = api.call("DELETE", run_path(kRunner, kRun));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(fs::exists(core::runner::records::run_directory(api.storage(), kRunner, kRun)));
  EXPECT_TRUE(api.logged("RUNNER", log::Level::info,
                         fmt::format("{}: deleting run {}", kRunner.to_string(), kRun.to_string())));

  // A run in flight of the other runner, named under either runner.
  auto started = api.fixture().block(api.fixture().controller().start_runner(kOther, std::nullopt));
  ASSERT_TRUE(started) << started.error().message();
  const Uuid flying = *started;

  struct Case {
    Uuid runner;
    Uuid run;
    int status;
    std::string message;
    std::string error;
  };
  // A run in flight is refused with 409 under either runner, even though kRunner does not own it.
  // The paused run gets the same answer, since it can still be resumed.
  const Case cases[] = {
      {kRunner, kRun, 404, "Run not found", "No stored run with ID: " + kRun.to_string()},
      {kRunner, kMissing, 404, "Run not found", "No stored run with ID: " + kMissing.to_string()},
      {id("11111111-0000-4000-8000-0000000000ff"), kRun, 404, "Run not found",
       "Runner not found with ID: 11111111-0000-4000-8000-0000000000ff"},
      {kRunner, kPausedRun, 409, "Cannot delete a run that is still in progress",
       "Run is still in progress: " + kPausedRun.to_string()},
      {kRunner, flying, 409, "Cannot delete a run that is still in progress",
       "Run is still in progress: " + flying.to_string()},
      {kOther, flying, 409, "Cannot delete a run that is still in progress",
       "Run is still in progress: " + flying.to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto reply = api.call("DELETE", run_path(c.runner, c.run));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(RunRoutesApi::details(reply), run_details(c.error, c.run, c.runner));
  }
  // The refused deletion must leave the paused run's record in place.
  EXPECT_TRUE(fs::exists(core::runner::records::run_info_path(api.storage(), kRunner, kPausedRun)));
  // Ends the run that the refused deletions left in flight, before `api` is destroyed.
  end_run(api, flying);
}

TEST(RunRecordsRoutesTest, StopActsOnlyOnARunOfTheRunnerInThePath) {
  RunRoutesApi api("run-routes-stop");
  api.fixture().store_runner(kRunner, Behaviour::honour);
  api.fixture().store_runner(kOther, Behaviour::honour);
  ASSERT_TRUE(api.start());
  auto started = api.fixture().block(api.fixture().controller().start_runner(kRunner, std::nullopt));
  ASSERT_TRUE(started) << started.error().message();
  const Uuid run = *started;
  // The body is a bare JSON string, so the action is sent with its quotation marks.
  const auto operate = [&](const Uuid& runner, const Uuid& target, std::string_view action) {
    return api.call("POST", run_path(runner, target) + "/operate", fmt::format("\"{}\"", action));
  };
  // These details carry the run's id as `context`, not as `run_id` like the other routes'
  // refusals, so run_details does not fit.
  const auto stop_details = [](const Uuid& target, const Uuid& runner) {
    return json::dump(json::Value(json::Object::from_members(
        {{"context", json::Value(target.to_string())}, {"runner_id", json::Value(runner.to_string())}})));
  };

  // These actions are understood but do not apply to one run, hence 400 with null details. The
  // unknown word `halt` below fails while the body is read and gets 422.
  for (std::string_view action : {"start", "pause", "resume", "reset"}) {
    SCOPED_TRACE(action);
    auto reply = operate(kRunner, run, action);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(message_of(reply), "Not applicable to a single run");
    EXPECT_EQ(RunRoutesApi::details(reply), "null");
  }
  EXPECT_EQ(operate(kRunner, run, "halt").status, 422);

  // The run is in flight, but not under the runner in the path. The answer is 404 and the run goes
  // on, where the delete route answers 409 for the same mismatch.
  auto elsewhere = operate(kOther, run, "stop");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(message_of(elsewhere), "No run in progress with this ID");
  EXPECT_EQ(RunRoutesApi::details(elsewhere), stop_details(run, kOther));
  EXPECT_TRUE(api.fixture().in_flight(run));
  EXPECT_EQ(operate(kRunner, kMissing, "stop").status, 404);

  // 202 because the stop is accepted before the run has ended. Reaching the end takes the step of
  // time that end_run supplies.
  auto stopping = operate(kRunner, run, "stop");
  EXPECT_EQ(stopping.status, 202);
  EXPECT_EQ(message_of(stopping), "Run stopping");
  EXPECT_EQ(RunRoutesApi::details(stopping), stop_details(run, kRunner));
  EXPECT_TRUE(api.logged("API", log::Level::trace,
                         fmt::format("POST /runner/{}/run/{}/operate", kRunner.to_string(), run.to_string())));
  // `true` keeps end_run from sending a second stop, so the run has to end through the one sent by
  // the route.
  end_run(api, run, true);
}

TEST(RunRecordsRoutesTest, RestorePutsTheRecordedSetUpBackOrChangesNothing) {
  // Declared before `api`, which holds its address, so it is destroyed after it.
  testing::RefusingFileSystem refusing;
  RunRoutesApi api("run-routes-restore", &refusing);
  core::runner::records::Runner current = api.fixture().store_runner(kRunner, Behaviour::honour);
  // The name and the favourite mark belong to the runner and not to its set-up. They are set apart
  // from the recorded ones so that a restore that overwrote them would show.
  current.name = "own name";
  current.is_favorite = true;
  ASSERT_TRUE(core::runner::records::save_runner(qv::files::real_file_system(), current, core::runner::records::runner_file_path(api.storage(), kRunner)));
  core::runner::records::Runner paused = api.fixture().store_runner(kOther, Behaviour::honour);
  // This runner is paused, not in flight. The first refused case at the end shows that a restore
  // treats it as running.
  pause_in(api, paused, kPausedRun);

  // The run was made with a multi-account broker, no data sources and no algorithms, by a
  // runner under another name and status.
  core::runner::records::Runner recorded = current;
  recorded.name = "recorded name";
  recorded.status = core::runner::records::RunnerStatus::running;
  // Recorded status and paused run must not come back with a restore, or the runner would claim to
  // be running or paused in an old run.
  recorded.paused_run = kRun;
  // Keeps the settings and changes the kind of broker, so the configuration differs from the
  // current one in a way the comparison can see.
  recorded.config = core::broker::BrokerConfig::multi_simulated(current.config.settings());
  recorded.data.clear();
  recorded.algorithms.clear();
  testing::write_run_record(api.storage(), kRunner, kRun, recorded);
  // The paused runner gets the same record, so its refusal cannot be due to a missing run.
  testing::write_run_record(api.storage(), kOther, kRun, recorded);
  const Uuid damaged = id("22222222-0000-4000-8000-000000000003");
  fs::create_directories(core::runner::records::run_directory(api.storage(), kRunner, damaged));
  std::ofstream(core::runner::records::run_info_path(api.storage(), kRunner, damaged)) << "[1,";
  ASSERT_TRUE(api.start());
  const fs::path runner_file = core::runner::records::runner_file_path(api.storage(), kRunner);

  // While a run of the runner is in flight.
  auto started = api.fixture().block(api.fixture().controller().start_runner(kRunner, std::nullopt));
  ASSERT_TRUE(started) << started.error().message();
  // The record exists and can be read; the run in flight is the sole obstacle.
  auto busy = api.call("POST", run_path(kRunner, kRun) + "/restore");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(RunRoutesApi::details(busy),
            run_details("Runner is already running: " + kRunner.to_string(), kRun, kRunner));
  end_run(api, *started);
  // The run leaving flight is not enough, because the runner's record and the event about it may
  // come later. Restoring too early could meet a runner still marked as running, or let the late
  // write mix with the checks below.
  ASSERT_TRUE(api.fixture().eventually([&] {
    auto r = api.fixture().registered(kRunner);
    // The end's announcement follows the write of the runner's record.
    const auto events = api.fixture().events().under(kRunner);
    // The order matters: `r` is tested before it is dereferenced, and the list is known not to be
    // empty before its last event is read.
    return r && r->status != core::runner::records::RunnerStatus::running && !events.empty() &&
           events.back().find(R"("kind":"state_change")") != std::string::npos &&
           events.back().find(R"("state":"running")") == std::string::npos;
  }));
  // Read again because the run has changed the runner since it was stored. Both comparisons below
  // start from this state.
  current = *api.fixture().registered(kRunner);

  // A save that fails leaves memory and runner.json as they were.
  const std::string stored = bytes_of(runner_file);
  // Refusing lasts for this one request; the next restore has to be able to write.
  refusing.refuse(true);
  auto failed = api.call("POST", run_path(kRunner, kRun) + "/restore");
  refusing.refuse(false);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(message_of(failed), "Failed to restore runner from run");
  EXPECT_EQ(bytes_of(runner_file), stored);
  // The registered runner is compared as well as the file, so a restore that changed memory before
  // a failed save would be caught.
  EXPECT_EQ(text_of(*api.fixture().registered(kRunner)), text_of(current));

  auto restored = api.call("POST", run_path(kRunner, kRun) + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Three parts come from the record: configuration, data sources and algorithms. The rest, such
  // as name, favourite mark and status, stays as it was before the restore.
  core::runner::records::Runner expected = current;
  expected.config = recorded.config;
  expected.data = recorded.data;
  expected.algorithms = recorded.algorithms;
  // The same text must come from the reply, from memory and from disk, so the three cannot drift
  // apart.
  EXPECT_EQ(restored.body, text_of(expected));
  EXPECT_EQ(text_of(*api.fixture().registered(kRunner)), text_of(expected));
  EXPECT_EQ(text_of(api.fixture().stored(kRunner)), text_of(expected));
  EXPECT_TRUE(api.logged("RUNNER", log::Level::info,
                         fmt::format("{}: restoring configuration from run {}", kRunner.to_string(), kRun.to_string())));

  const std::string info_path = core::runner::records::run_info_path(api.storage(), kRunner, damaged).string();
  struct Case {
    Uuid runner;
    Uuid run;
    int status;
    std::string message;
    std::string error;  // the start of the `error` detail
  };
  // The paused runner is refused with 409 although its record is good. An unknown run or runner
  // gives 404, and a record that exists but cannot be parsed gives 500.
  const Case cases[] = {
      {kOther, kRun, 409, "Cannot restore a runner while it is running", "Runner is already running: " + kOther.to_string()},
      {kRunner, kMissing, 404, "Run not found", "No stored run with ID: " + kMissing.to_string()},
      {id("11111111-0000-4000-8000-0000000000ff"), kRun, 404, "Run not found",
       "Runner not found with ID: 11111111-0000-4000-8000-0000000000ff"},
      {kRunner, damaged, 500, "Failed to restore runner from run",
       "Failed to update runner: IO Error: Failed to parse " + info_path + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto reply = api.call("POST", run_path(c.runner, c.run) + "/restore");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(message_of(reply), c.message);
    const json::Value details = *RunRoutesApi::parsed(reply).find("details");
    // The parse error goes on after the file's path with details the test leaves open, so the
    // start alone is compared.
    EXPECT_EQ(details.find("error")->as_string().substr(0, c.error.size()), c.error);
  }

}

}  // namespace
}  // namespace qv::engine::api::runners
