// The API service: the layered service over the router, the listeners and the shared handle.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/engine/api/service/api_server.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "quarvelline/auth/jwks_key_source.h"
#include "quarvelline/base/async/watch.h"
#include "quarvelline/base/log.h"

namespace qv::engine::api::service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Target api_log{"API"};
constexpr log::Target auth_log{"AUTH"};
constexpr log::Target application_log{"APPLICATION"};

ApiError invalid_operation(std::string text) { return {ApiError::Kind::invalid_operation, std::move(text)}; }

tcp::endpoint to_endpoint(const core::config::SocketAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(a.bytes.begin(), a.bytes.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), a.port};
  }
  return {asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}), a.port};
}

Result<std::vector<std::string>, ApiError> validated_origins(const core::config::Server& server) {
  std::vector<std::string> out;
  for (const auto& entry : server.allowed_origins) {
    auto origin = core::config::validate_allowed_origin(entry);
    if (!origin) return std::unexpected(invalid_operation(fmt::format("Cannot allow browser origins: {}", origin.error().message())));
    out.push_back(std::move(*origin));
  }
  return out;
}

}  // namespace

net::HttpServerSettings fit_to_descriptors(net::HttpServerSettings settings, std::size_t descriptor_limit) {
  const std::size_t left = descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
  if (settings.max_connections + settings.max_upgraded <= left) return settings;
  settings.max_upgraded = std::min(settings.max_upgraded, left / 4);
  settings.max_connections = std::max<std::size_t>(1, std::min(settings.max_connections, left - settings.max_upgraded));
  return settings;
}

auth::AuthConfig auth_config_of(const core::config::AuthSection& section) {
  auth::AuthConfig out;
  out.region = section.region;
  out.user_pool_id = section.user_pool_id;
  out.client_ids = section.client_ids;
  out.jwks_refresh_seconds = section.jwks_refresh_seconds;
  out.issuer_base = section.issuer_base_url;
  return out;
}

Result<std::shared_ptr<ApiService>, ApiError> api_service(const ApiSetup& setup,
                                                          std::shared_ptr<const auth::TokenVerifier> verifier,
                                                          std::shared_ptr<const Router> router) {
  if (setup.clock == nullptr) return std::unexpected(invalid_operation("The API service needs a clock"));
  auto resolver = std::make_shared<const auth::CallerResolver>(verifier);
  auth_log.info("Verifying access tokens issued by {}", verifier->issuer());
  auto origins = validated_origins(setup.server);
  if (!origins) return std::unexpected(origins.error());
  api_log.info("Allowing browser origins: {}", fmt::join(*origins, ", "));
  return std::make_shared<ApiService>(std::move(router), std::move(*origins), std::move(resolver), *setup.clock);
}

Result<std::shared_ptr<ApiService>, ApiError> api_service(asio::any_io_executor executor, const ApiSetup& setup,
                                                          std::shared_ptr<const Router> router) {
  if (setup.clock == nullptr) return std::unexpected(invalid_operation("The API service needs a clock"));
  auto settings = auth::cognito_settings(setup.auth);
  if (!settings)
    return std::unexpected(invalid_operation(fmt::format("Cannot verify access tokens: {}", auth::to_text(settings.error()))));
  auth::JwksKeySource::Options options;
  options.url = settings->jwks_url;
  options.refresh_period = settings->refresh_period;
  options.min_attempt_gap = settings->min_attempt_gap;
  options.tls = setup.key_set_tls;
  auto keys = auth::JwksKeySource::create(std::move(executor), std::move(options), *setup.clock);
  if (!keys) return std::unexpected(invalid_operation(fmt::format("Cannot verify access tokens: {}", keys.error().message())));
  auto verifier = std::make_shared<const auth::CognitoVerifier>(std::move(*settings), std::move(*keys), *setup.clock);
  return api_service(setup, std::move(verifier), std::move(router));
}

struct ServerHandle::State {
  std::mutex mutex;
  std::optional<net::HttpServer> server;
  std::optional<std::chrono::milliseconds> stop_window;
  std::vector<tcp::endpoint> endpoints;
  // Empty until the servers report: then the last bound address, or none when binding failed.
  // The report and its address are one value, so a waiter never sees the one without the other.
  using Report = std::optional<std::optional<tcp::endpoint>>;
  std::pair<async::WatchSender<Report>, async::WatchReceiver<Report>> address = async::make_watch<Report>(std::nullopt);

  // Takes over a bound server; a stop asked for earlier applies at once.
  void attach(const net::HttpServer& bound) {
    std::optional<tcp::endpoint> last;
    {
      std::lock_guard lock(mutex);
      server = bound;
      endpoints = bound.local_endpoints();
      if (!endpoints.empty()) last = endpoints.back();
      if (stop_window) {
        bound.begin_graceful_stop();
        bound.stop_after(*stop_window);
      }
    }
    // With no one left waiting for the address there is nobody to tell.
    (void)address.first.send(Report{last});
  }

  // The servers could not be bound: whoever waits for the address learns there is none.
  // With no one left waiting for the address there is nobody to tell.
  void report_failure() { (void)address.first.send(Report{std::optional<tcp::endpoint>{}}); }

  // Lets go of the server once it has run: its timers and sockets belong to the serving executor and
  // must not outlive it, though this state can (a handle kept after the service's context ended).
  void detach() {
    std::lock_guard lock(mutex);
    server.reset();
  }
};

namespace {

// Detaches the server from the handle when serving ends, however it ends: returned, failed, or its
// coroutine destroyed with the context that ran it.
class DetachOnExit {
 public:
  explicit DetachOnExit(std::shared_ptr<ServerHandle::State> state) : state_(std::move(state)) {}
  DetachOnExit(const DetachOnExit&) = delete;
  DetachOnExit& operator=(const DetachOnExit&) = delete;
  ~DetachOnExit() { state_->detach(); }

 private:
  std::shared_ptr<ServerHandle::State> state_;
};

}  // namespace

ServerHandle::ServerHandle() : state_(std::make_shared<State>()) {}

void ServerHandle::begin_graceful_stop(std::chrono::milliseconds window) const {
  std::lock_guard lock(state_->mutex);
  state_->stop_window = window;
  if (state_->server) {
    state_->server->begin_graceful_stop();
    state_->server->stop_after(window);
  }
}

asio::awaitable<std::optional<tcp::endpoint>> ServerHandle::bound_address() const {
  auto receiver = state_->address.second;
  // A named predicate holding no owner: g++ 12 may destroy temporaries of a co_await twice.
  auto reported = [](const State::Report& report) { return report.has_value(); };
  auto got = co_await receiver.wait_for(reported);
  if (!got) co_return std::nullopt;
  co_return **got;
}

std::vector<tcp::endpoint> ServerHandle::bound_addresses() const {
  std::lock_guard lock(state_->mutex);
  return state_->endpoints;
}

std::size_t ServerHandle::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->server ? state_->server->open_connections() : 0;
}

std::string addresses_text(const std::vector<tcp::endpoint>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    if (a.address().is_v6()) {
      out += fmt::format("[{}]:{}", a.address().to_string(), a.port());
    } else {
      out += fmt::format("{}:{}", a.address().to_string(), a.port());
    }
  }
  return out;
}

asio::awaitable<Status<ApiError>> serve_service(asio::any_io_executor executor, ApiSetup setup,
                                                std::shared_ptr<ApiService> service, ServerHandle handle) {
  auto addresses = setup.server.socket_addresses();
  if (!addresses) {
    handle.state()->report_failure();
    co_return std::unexpected(invalid_operation(addresses.error().message()));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : *addresses) endpoints.push_back(to_endpoint(a));
  application_log.info("Listening on {} (loopback only)", addresses_text(endpoints));

  auto server = net::HttpServer::bind(executor, endpoints, std::move(service), setup.http);
  if (!server) {
    api_log.error("A server encountered an error: {}", server.error().message());
    handle.state()->report_failure();
    co_return std::unexpected(ApiError{ApiError::Kind::server, server.error().message()});
  }
  handle.state()->attach(*server);
  DetachOnExit detach_on_exit(handle.state());
  co_await server->run();
  api_log.info("All servers exited without errors. Stopping the process.");
  co_return Status<ApiError>{};
}

asio::awaitable<Status<ApiError>> serve_api(asio::any_io_executor executor, ApiSetup setup,
                                            std::shared_ptr<const Router> router, ServerHandle handle) {
  api_log.info("Starting QuarVelline Core System...");
  auto service = api_service(executor, setup, std::move(router));
  if (!service) {
    handle.state()->report_failure();
    co_return std::unexpected(service.error());
  }
  co_return co_await serve_service(std::move(executor), setup, std::move(*service), std::move(handle));
}

}  // namespace qv::engine::api::service
