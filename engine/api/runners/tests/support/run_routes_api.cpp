/*
 * Serves the run handlers over HTTP for a test, then lets it send authorized requests, decode the
 * replies and search the captured log. The constructor installs the log sink; start() loads the
 * fixture, builds and mounts the handlers and fills server_ last. call() dereferences server_, so
 * start() must have succeeded first. The handlers borrow the pool and the fixture's clock from
 * this object, which decides the order of teardown. write_run_record works without a RunRoutesApi
 * and puts one run's record on disk.
 */
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "support/run_routes_api.h"

#include <gtest/gtest.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/engine/api/runners/run_routes.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "support/query_fixtures.h"

namespace qv::engine::api::runners::testing {

RunRoutesApi::RunRoutesApi(std::string_view name, files::FileSystem* file_system)
    : fixture_(name), sink_(std::make_shared<log::CapturingSink>()), file_system_(file_system) {
  log::install(sink_, log::Level::trace);
}

RunRoutesApi::~RunRoutesApi() {
  // The server goes first because its handlers hold raw pointers to blocking_ and to the fixture's
  // clock; the pool is shut down once nothing is left to submit jobs.
  server_.reset();
  blocking_.shutdown();
  log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
}

::testing::AssertionResult RunRoutesApi::start() {
  // load() returns nothing here, so its outcome is read from the test's state. Any fatal failure
  // earlier in the same test therefore also makes start() fail with this message.
  fixture_.load();
  if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "the controller did not load";
  auto router = std::make_shared<service::Router>();
  RunRouteServices services;
  services.controller = fixture_.shared();
  services.blocking = &blocking_;
  // An aliasing pointer with an empty owner: it is non-null but owns nothing, so dropping it never
  // deletes the fixture's clock.
  services.clock = std::shared_ptr<const Clock>(std::shared_ptr<void>(), &fixture_.clock());
  services.file_system = file_system_ != nullptr ? file_system_ : &files::real_file_system();
  services.catalog = &core::runner::queries::testing::test_catalog();
  services.repository = repository();
  // This clock stands at 2024-01-01T00:00:00Z and is separate from the fixture's, so moving the
  // fixture's time does not move it. With the fixed seed 7, what the order source draws is
  // repeatable.
  services.factory =
      async::RwLock<quant::algorithm::AlgorithmFactory>(quant::algorithm::AlgorithmFactory::with_builtins(quant::algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'704'067'200'000}}), std::make_shared<SeededRandom>(7))));
  auto handlers = run_handlers(std::move(services));
  if (!handlers) return ::testing::AssertionFailure() << handlers.error().message();
  auto added = routes::mount(*router, routes::route_table({.runs = std::move(*handlers)}));
  if (!added) return ::testing::AssertionFailure() << added.error().message();
  auto server = service::testing::ApiHarness::start(router);
  if (!server) return ::testing::AssertionFailure() << server.error().message();
  server_ = std::move(*server);
  return ::testing::AssertionSuccess();
}

service::testing::Reply RunRoutesApi::call(std::string_view method, std::string_view target, std::string_view body,
                                       std::string_view content_type) const {
  service::testing::Headers headers;
  // An empty `content_type` lets a test send a body with no Content-Type header at all.
  if (!body.empty() && !content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  return server_->authed(method, target, headers, body);
}

json::Value RunRoutesApi::parsed(const service::testing::Reply& reply) {
  auto value = json::parse_value(reply.body);
  return value ? *value : json::Value();
}

std::string RunRoutesApi::details(const service::testing::Reply& reply) {
  const json::Value body = parsed(reply);
  const json::Value* details = body.is_object() ? body.find("details") : nullptr;
  // The marker is not valid JSON, so it cannot be mistaken for dumped details; a `details` that is
  // present but null gives "null" instead.
  if (details == nullptr) return "<no details>";
  return json::dump(*details);
}

bool RunRoutesApi::logged(std::string_view target, log::Level level, std::string_view message) const {
  for (const auto& line : sink_->lines()) {
    if (line.target == target && line.level == level && line.message == message) return true;
  }
  return false;
}

// The level is not compared, and an empty fragment matches any line of the target.
bool RunRoutesApi::logged_part(std::string_view target, std::string_view fragment) const {
  for (const auto& line : sink_->lines()) {
    if (line.target == target && line.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void write_run_record(const std::filesystem::path& storage, const Uuid& runner, const Uuid& run,
                      const qv::engine::core::runner::records::Runner& setup, qv::engine::core::runner::records::RunOutcome outcome) {
  qv::engine::core::runner::records::ExecutionInfo info;
  info.id = run;
  info.runner = setup;
  // Set after `setup` is copied in, so the recorded id agrees with the folder even when `setup`
  // carries another one.
  info.runner.id = runner;
  info.outcome = std::move(outcome);
  info.started_at = Instant(std::chrono::milliseconds(1'704'067'200'000));
  info.finished_at = info.started_at;
  auto saved = qv::engine::core::runner::records::save_execution_info(qv::files::real_file_system(), info, qv::engine::core::runner::records::run_directory(storage, runner, run));
  // A failed ASSERT leaves only this function; the caller carries on, and a later start() then
  // refuses because the test has a fatal failure.
  ASSERT_TRUE(saved) << saved.error().fmt();
}

}  // namespace qv::engine::api::runners::testing
