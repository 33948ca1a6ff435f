/*
 * Serves the runner handlers over HTTP for a test, with a file system that can be told to refuse
 * changes, and supplies the JSON bodies the tests post. RunnerApi captures the log from
 * construction on; start() loads the fixture, mounts the handlers and fills server_, which every
 * request method dereferences, so it must succeed before any request. Replies can then be compared
 * with the bytes on disk and with the captured lines. A RefusingFileSystem passed to the
 * constructor is borrowed, so it must outlive the RunnerApi, and can be switched while the server
 * runs.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "support/runner_api.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/engine/api/runners/runner_routes.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::api::runners::testing {

namespace fs = std::filesystem;

namespace {

// Builds the error a refused call returns: for `create` on /tmp/a the text is "Failed to create
// /tmp/a: Permission denied", with EACCES as its code, so callers that look at either one see a
// permission failure.
files::FileError refused(std::string_view what, const fs::path& path) {
  return files::FileError(fmt::format("Failed to {} {}: Permission denied", what, path.string()),
                          std::error_code(EACCES, std::generic_category()));
}

}  // namespace

Result<std::unique_ptr<files::WritableFile>, files::FileError> RefusingFileSystem::create(const fs::path& path) {
  // The flag is checked before the disk is touched, so a refused call changes nothing. It is
  // atomic because a test may flip it while handlers work on other threads.
  if (refuse_) return std::unexpected(refused("create", path));
  return files::real_file_system().create(path);
}
Status<files::FileError> RefusingFileSystem::rename(const fs::path& from, const fs::path& to) {
  // The error names the source path, not the destination.
  if (refuse_) return std::unexpected(refused("rename", from));
  return files::real_file_system().rename(from, to);
}
Status<files::FileError> RefusingFileSystem::remove(const fs::path& path) {
  if (refuse_) return std::unexpected(refused("remove", path));
  return files::real_file_system().remove(path);
}
Status<files::FileError> RefusingFileSystem::remove_all(const fs::path& path) {
  if (refuse_) return std::unexpected(refused("remove", path));
  return files::real_file_system().remove_all(path);
}
Result<std::unique_ptr<files::ReadableFile>, files::FileError> RefusingFileSystem::open(const fs::path& path) {
  // Reading is never refused: open, list and stat go through even while changes are denied, so
  // existing files stay visible.
  return files::real_file_system().open(path);
}
Status<files::FileError> RefusingFileSystem::sync_directory(const fs::path& folder) {
  // Syncing also ignores the flag; a refused write fails earlier, at create, rename or
  // create_directories.
  return files::real_file_system().sync_directory(folder);
}
Status<files::FileError> RefusingFileSystem::sync_file(const fs::path& path) {
  return files::real_file_system().sync_file(path);
}
Status<files::FileError> RefusingFileSystem::create_directories(const fs::path& folder) {
  if (refuse_) return std::unexpected(refused("create", folder));
  return files::real_file_system().create_directories(folder);
}
Result<std::vector<std::string>, files::FileError> RefusingFileSystem::list(const fs::path& folder) {
  return files::real_file_system().list(folder);
}
Result<files::FileInfo, files::FileError> RefusingFileSystem::stat(const fs::path& path) {
  return files::real_file_system().stat(path);
}

RunnerApi::RunnerApi(std::string_view name, files::FileSystem* file_system)
    : fixture_(name), sink_(std::make_shared<log::CapturingSink>()), file_system_(file_system) {
  log::install(sink_, log::Level::trace);
}

RunnerApi::~RunnerApi() {
  // Stop serving before the pool ends: the handlers keep raw pointers to blocking_ and seeded_ and
  // a non-owning clock.
  server_.reset();
  blocking_.shutdown();
  // Installing a fresh sink at level off detaches this object's sink, so lines logged afterwards
  // do not reach it.
  log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
}

::testing::AssertionResult RunnerApi::start() {
  fixture_.load();
  // HasFatalFailure looks at the whole current test, so an ASSERT that failed in a helper before
  // start() is reported here too.
  if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "the controller did not load";
  auto router = std::make_shared<service::Router>();
  RunnerRoutesContext context;
  context.controller = fixture_.shared();
  context.blocking = &blocking_;
  context.clock = std::shared_ptr<const Clock>(std::shared_ptr<void>(), &fixture_.clock());
  // Like the clock, a non-owning pointer to a member. All requests draw from this one generator,
  // so the values a request gets depend on how many were drawn before it, and repeat when the same
  // requests run in the same order.
  context.random = std::shared_ptr<RandomSource>(std::shared_ptr<void>(), &seeded_);
  context.file_system = file_system_ != nullptr ? file_system_ : &files::real_file_system();
  context.catalog = &*market_data::MarketCatalog::instance();
  auto handlers = runner_handlers(context);
  if (!handlers) return ::testing::AssertionFailure() << handlers.error().message();
  auto added = routes::mount(*router, routes::route_table({.runners = std::move(*handlers)}));
  if (!added) return ::testing::AssertionFailure() << added.error().message();
  auto server = service::testing::ApiHarness::start(router);
  if (!server) return ::testing::AssertionFailure() << server.error().message();
  server_ = std::move(*server);
  return ::testing::AssertionSuccess();
}

Reply RunnerApi::call(std::string_view method, std::string_view target, std::string_view body,
                      std::string_view content_type) const {
  service::testing::Headers headers;
  if (!body.empty() && !content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  return server_->authed(method, target, headers, body);
}

// Nothing is added for the body: unlike call(), a body sent without a Content-Type in `headers`
// goes out without one.
Reply RunnerApi::send(std::string_view method, std::string_view target, const service::testing::Headers& headers,
                      std::string_view body) const {
  return server_->authed(method, target, headers, body);
}

Reply RunnerApi::call_without_token(std::string_view method, std::string_view target, std::string_view body) const {
  service::testing::Headers headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  // request() takes the place of authed(), which is what leaves the bearer token out.
  return server_->request(method, target, headers, body);
}

std::optional<Uuid> RunnerApi::create(std::string_view body) const {
  Reply r = call("POST", "/v1/runner", body);
  if (r.status != 201) {
    // ADD_FAILURE is not fatal: the test is marked failed but goes on, so callers must still check
    // for an empty result.
    ADD_FAILURE() << "create answered " << r.status << ": " << r.body;
    return std::nullopt;
  }
  // The 201 body is expected to be a JSON string holding the UUID. Any other shape gives an empty
  // result without recording a failure.
  auto text = json::parse_value(r.body);
  if (!text || !text->is_string()) return std::nullopt;
  auto id = Uuid::parse(text->as_string());
  if (!id) return std::nullopt;
  return *id;
}

json::Value RunnerApi::runner_json(const Uuid& id) const {
  Reply r = call("GET", "/v1/runner/" + id.to_string());
  // Null stands both for a status other than 200 and for a body that does not parse.
  if (r.status != 200) return json::Value();
  auto v = json::parse_value(r.body);
  return v ? *v : json::Value();
}

fs::path RunnerApi::runner_file(const Uuid& id) const { return core::runner::records::runner_file_path(storage(), id); }

std::string RunnerApi::stored_bytes(const Uuid& id) const {
  std::ifstream in(runner_file(id), std::ios::binary);
  // A missing file and an empty one both come back as "".
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool RunnerApi::logged(std::string_view target, log::Level level, std::string_view message) const {
  for (const auto& line : sink_->lines()) {
    if (line.target == target && line.level == level && line.message == message) return true;
  }
  return false;
}

bool RunnerApi::logged_part(std::string_view target, std::string_view fragment) const {
  for (const auto& line : sink_->lines()) {
    if (line.target == target && line.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::string RunnerApi::all_lines() const {
  std::string out;
  // The level is left out: a line reads as target, space, message.
  for (const auto& line : sink_->lines()) out += line.target + " " + line.message + "\n";
  return out;
}

void RunnerApi::clear_log() {
  // Swaps in a new sink instead of emptying the old one; logged(), logged_part() and all_lines()
  // then see only what comes after.
  sink_ = std::make_shared<log::CapturingSink>();
  log::install(sink_, log::Level::trace);
}

std::string create_body(std::string_view type, std::string_view name) {
  // Doubled braces are literal braces to fmt. `type` and `name` are pasted in unescaped, so a
  // quote or backslash in them must already be escaped for JSON. The balance's asset and the
  // primary quote asset are the same id.
  return fmt::format(
      R"({{"type":"{}","name":"{}","initial_balances":[{{"asset":"{}","amount":1000}}],"primary_quote_asset":"{}",)"
      R"("maker_fee":0.001,"taker_fee":0.002}})",
      type, name, Assets::usd, Assets::usd);
}

std::string historical_source() {
  // The range spans 31 days, which at one hour each is 744 intervals.
  return fmt::format(
      R"({{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z","interval":"1h","ticker":"{}"}})",
      Assets::btc_usd);
}

std::string live_source() {
  return fmt::format(R"({{"type":"live","ticker":"{}","interval":"1m","venue":"binance"}})", Assets::btc_usd);
}

std::string algorithm_body(std::string_view sources) {
  // `sources` goes in without quotes because it is already JSON; for one source pass "[" +
  // historical_source() + "]". The id comes from the algorithm's own definition, so it follows any
  // change there.
  return fmt::format(R"({{"id":"{}","label":"hold","parameters":null,"data_sources":{}}})",
                     quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id.to_string(), sources);
}

}  // namespace qv::engine::api::runners::testing
