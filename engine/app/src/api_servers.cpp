/*
 * Builds the HTTP side of the engine from the finished application state and runs it. The handlers
 * are made group by group and become one route table, mounted on a single router. The server
 * object builds that router when it is run, so a bad route surfaces as the result of the run and
 * not at construction. Running, stopping and waiting for the bound address meet in one shared
 * server handle, which lets the latter two be called from other tasks while the run is in
 * progress.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "api_servers.h"

#include <sys/resource.h>

#include <limits>
#include <string>

#include "quarvelline/base/clock.h"
#include "quarvelline/engine/api/service/algorithm_routes.h"
#include "quarvelline/engine/api/service/api_server.h"
#include "quarvelline/engine/api/service/asset_routes.h"
#include "quarvelline/engine/api/service/controller_topics.h"
#include "quarvelline/engine/api/service/event_routes.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/api/repository/repository_routes.h"
#include "quarvelline/engine/api/runners/run_routes.h"
#include "quarvelline/engine/api/runners/runner_routes.h"
#include "quarvelline/engine/api/secret/secret_routes.h"
#include "quarvelline/engine/app/api_router.h"
#include "quarvelline/engine/app/build_info.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::app {
namespace {

namespace asio = boost::asio;

// Keeps absent apart from empty: nullopt stays nullopt, while a present but empty view becomes an
// empty string.
std::optional<std::string> text_of(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// A server error keeps its kind; whatever else the API reports becomes an invalid operation. The
// text passes through unchanged.
ApplicationError application_error_of(const api::service::ApiError& e) {
  if (e.kind == api::service::ApiError::Kind::server) return ApplicationError::server(e.text);
  return ApplicationError::invalid_operation(e.text);
}

}  // namespace

// Returns at the first failure and drops the groups already made. Some groups are given plain
// pointers into the runtime and the state, so both must outlive the handlers.
Result<api::routes::ApiHandlers, ApplicationError> api_handlers(const AppState& state, async::Runtime& runtime) {
  const auto refused = [](const Error& e) { return ApplicationError::invalid_operation(e.message()); };
  api::routes::ApiHandlers handlers;
  auto info = api::service::info_handlers(api_build_info(), *state.clock);
  if (!info) return std::unexpected(refused(info.error()));
  handlers.info = std::move(*info);
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) return std::unexpected(ApplicationError::invalid_operation("Failed to load asset catalog: " + catalog.error().message()));
  handlers.catalog = api::service::catalog_handlers(*catalog);
  handlers.algorithms = api::service::algorithm_list_handler(state.algorithm_factory);

  api::runners::RunnerRoutesContext runners;
  runners.controller = state.runner_controller;
  runners.blocking = &runtime.blocking();
  runners.clock = state.clock;
  runners.random = state.random;
  runners.catalog = &*catalog;
  runners.repository = state.catalog_dir;
  runners.factory = state.algorithm_factory;
  runners.file_system = state.file_system;
  // The run handlers draw their services from the same context and must do so before the runner
  // handlers below move it away; in the other order they would be built from a moved-from object.
  auto runs = api::runners::run_handlers(api::runners::run_route_services(runners));
  if (!runs) return std::unexpected(refused(runs.error()));
  handlers.runs = std::move(*runs);
  auto runner_handlers = api::runners::runner_handlers(std::move(runners));
  if (!runner_handlers) return std::unexpected(refused(runner_handlers.error()));
  handlers.runners = std::move(*runner_handlers);

  api::repository::RepositoryRouteServices repository;
  repository.controller = state.repository;
  repository.clock = state.clock;
  auto repository_handlers = api::repository::repository_handlers(std::move(repository));
  if (!repository_handlers) return std::unexpected(refused(repository_handlers.error()));
  handlers.repository = std::move(*repository_handlers);

  api::secret::SecretRouteServices secret;
  secret.key_store = state.key_store;
  secret.blocking = &runtime.blocking();
  secret.clock = state.clock;
  secret.timers = state.timers;
  auto secret_handlers = api::secret::secret_handlers(std::move(secret));
  if (!secret_handlers) return std::unexpected(refused(secret_handlers.error()));
  handlers.secret = std::move(*secret_handlers);

  auto plugin_handlers = api::plugin::plugin_handlers({state.plugins, state.random});
  if (!plugin_handlers) return std::unexpected(refused(plugin_handlers.error()));
  handlers.plugin = std::move(*plugin_handlers);

  // The event socket: the state's bus, and the topics of the runners, their live runs and the
  // repository's download jobs (a job's reply names its id as the topic to follow).
  api::service::EventSocketSettings events;
  events.bus = state.events;
  events.topic_lookups = api::service::controller_topic_lookups(state.runner_controller);
  // Tells whether a topic names a download job: a lookup that ends without a value answers false.
  // The capture copies the state's handle, so the lookup does not refer back to the `state`
  // reference after this function returns.
  events.topic_lookups.push_back([repository = state.repository](const core::events::Topic& topic) -> boost::asio::awaitable<bool> {
    auto reading = repository->job(topic.id);
    auto job = co_await std::move(reading);
    co_return job.has_value();
  });
  // Both are passed as plain pointers, so the state that owns them has to outlive the event
  // socket.
  events.random = state.random.get();
  events.clock = state.clock.get();
  auto event_socket = api::service::event_socket_handler(std::move(events));
  if (!event_socket) return std::unexpected(refused(event_socket.error()));
  handlers.events = std::move(*event_socket);
  return handlers;
}

// The router is filled while still mutable and handed out as a pointer to const, so callers can
// share it but cannot mount routes through it.
Result<std::shared_ptr<const api::service::Router>, ApplicationError> build_api_router(const AppState& state,
                                                                             async::Runtime& runtime) {
  auto handlers = api_handlers(state, runtime);
  if (!handlers) return std::unexpected(std::move(handlers.error()));
  auto router = std::make_shared<api::service::Router>();
  if (auto mounted = api::routes::mount(*router, api::routes::route_table(*handlers)); !mounted) {
    return std::unexpected(ApplicationError::invalid_operation(mounted.error().message()));
  }
  return std::shared_ptr<const api::service::Router>(std::move(router));
}

namespace {

// The descriptors this process may open (its soft limit); unlimited reads as very many.
std::size_t descriptor_limit() {
  rlimit limit{};
  // A failed query is treated like no limit. Half the maximum can still be doubled without
  // wrapping: with a 64-bit size_t it is 2^63 - 1, and twice that is 2^64 - 2.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max() / 2;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Shares ownership of the state but merely refers to the runtime, which must outlive it. The run()
// coroutine uses members after it resumes, so the object must stay alive until that coroutine
// ends; drive_servers holds a shared pointer for the length of the run.
class ApiServers final : public Servers {
 public:
  ApiServers(std::shared_ptr<const AppState> state, async::Runtime& runtime)
      : state_(std::move(state)), runtime_(runtime), executor_(runtime.executor()) {}

  asio::awaitable<Status<ApplicationError>> run() override {
    // The router comes first, so a handler or route failure is returned before serve_api is
    // called.
    auto router = build_api_router(*state_, runtime_);
    if (!router) co_return std::unexpected(std::move(router.error()));
    api::service::ApiSetup setup;
    setup.server = state_->config->server;
    setup.auth = api::service::auth_config_of(state_->config->auth);
    setup.clock = state_->clock.get();
    // The soft limit is read at each run. A limit of 1024, for example, is passed on as 1024, and
    // the default HTTP settings are fitted to it.
    setup.http = api::service::fit_to_descriptors(setup.http, descriptor_limit());
    auto serving = api::service::serve_api(executor_, std::move(setup), std::move(*router), handle_);
    auto served = co_await std::move(serving);
    if (!served) co_return std::unexpected(application_error_of(served.error()));
    co_return Status<ApplicationError>{};
  }

  // This begins the stop; its completion shows in run(), which gives its result when serve_api has
  // finished.
  void begin_graceful_stop(std::chrono::milliseconds window) override { handle_.begin_graceful_stop(window); }

  asio::awaitable<void> listening() override {
    // Whatever the wait gives is discarded, so finishing tells the caller that the wait is over,
    // not which address was bound.
    auto waiting = handle_.bound_address();
    (void)co_await std::move(waiting);
  }

 private:
  std::shared_ptr<const AppState> state_;
  async::Runtime& runtime_;
  asio::any_io_executor executor_;
  api::service::ServerHandle handle_;
};

}  // namespace

// The build constants are views, while the info route's struct owns its strings, so each text is
// copied; the dirty flag and the build number carry over as they are.
api::service::BuildInfo api_build_info() {
  const BuildInfo& b = build_info();
  api::service::BuildInfo out;
  out.name = std::string(b.name);
  out.version = std::string(b.version);
  out.commit = text_of(b.commit);
  out.commit_short = text_of(b.commit_short());
  out.branch = text_of(b.branch);
  out.dirty = b.dirty;
  out.commit_date = text_of(b.commit_date);
  out.built_at = std::string(b.built_at);
  out.build_number = b.build_number;
  out.build_id = text_of(b.build_id);
  out.profile = std::string(b.profile);
  out.target = std::string(b.target);
  out.compiler = std::string(b.compiler);
  out.os = std::string(b.os);
  return out;
}

std::unique_ptr<Servers> make_api_servers(std::shared_ptr<const AppState> state, async::Runtime& runtime) {
  return std::make_unique<ApiServers>(std::move(state), runtime);
}

}  // namespace qv::engine::app
