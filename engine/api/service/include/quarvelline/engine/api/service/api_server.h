#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quarvelline/auth/auth_config.h"
#include "quarvelline/auth/verifier.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/net/tls.h"
#include "quarvelline/engine/api/service/api_service.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/core/config/config.h"

namespace qv::engine::api::service {

// Why the API service could not start or ended with a failure. The application writes
// invalid_operation as "Invalid operation: {}" and server as "Server error: {}".
struct ApiError {
  enum class Kind : std::uint8_t { invalid_operation, server };
  Kind kind = Kind::invalid_operation;
  std::string text{};
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// What the API service is built from.
struct ApiSetup {
  core::config::Server server{};
  auth::AuthConfig auth{};
  // Stamps the access layer's replies and times the signing keys' refresh; required, and must
  // outlive the service.
  const Clock* clock = nullptr;
  // Trust anchors for fetching the signing keys over https (the system store by default).
  net::TlsSettings key_set_tls{};
  // Limits and timers of every listener (the hardened defaults).
  net::HttpServerSettings http{};
};

// Descriptors kept free for files, the signing-key fetches and the like, beyond what the
// listeners may hold.
inline constexpr std::size_t kReservedDescriptors = 128;

// `settings` fitted to a process that may open `descriptor_limit` descriptors: when HTTP
// connections and event sessions together could take more than is left after the reserve,
// sessions get at most a quarter of what is left and HTTP connections the rest, so sessions
// can never crowd out the HTTP listener (health included).
net::HttpServerSettings fit_to_descriptors(net::HttpServerSettings settings, std::size_t descriptor_limit);

// The access-token settings of the configuration's auth section.
auth::AuthConfig auth_config_of(const core::config::AuthSection& section);

// Builds the layered service over `router`: the verifier of the configured user pool ("Cannot
// verify access tokens: {}"), then the allowed origins ("Cannot allow browser origins: {}"),
// logging "Verifying access tokens issued by {}" and "Allowing browser origins: {}".
Result<std::shared_ptr<ApiService>, ApiError> api_service(boost::asio::any_io_executor executor, const ApiSetup& setup,
                                                          std::shared_ptr<const Router> router);
// The same with a verifier of the caller's (tests, or a verifier shared with other parts).
Result<std::shared_ptr<ApiService>, ApiError> api_service(const ApiSetup& setup,
                                                          std::shared_ptr<const auth::TokenVerifier> verifier,
                                                          std::shared_ptr<const Router> router);

// Shared by the application and the API servers: the application asks for a graceful stop
// through it and learns the bound address. Copies share one state.
class ServerHandle {
 public:
  ServerHandle();

  // Stop accepting; open connections finish what is in flight and close, and whatever is still
  // open when `window` has passed is dropped. A request made before the servers are bound stops
  // them as soon as they are.
  void begin_graceful_stop(std::chrono::milliseconds window) const;
  // The bound address of the last server to report one; waits for the first report. None when the
  // servers could not be bound (serving then ends with the reason).
  boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> bound_address() const;
  // Every bound address, in the order of server.hosts (empty until bound).
  std::vector<boost::asio::ip::tcp::endpoint> bound_addresses() const;
  // HTTP connections open now.
  std::size_t open_connections() const;

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The API service: logs "Starting QuarVelline Core System...", builds the layered service,
// turns server.hosts into loopback addresses, logs "Listening on {} (loopback only)", binds
// them and serves until stopped through `handle`. Ends with success after a graceful stop,
// or with the first failure.
boost::asio::awaitable<Status<ApiError>> serve_api(boost::asio::any_io_executor executor, ApiSetup setup,
                                                   std::shared_ptr<const Router> router, ServerHandle handle);
// The same over a service built already.
boost::asio::awaitable<Status<ApiError>> serve_service(boost::asio::any_io_executor executor, ApiSetup setup,
                                                       std::shared_ptr<ApiService> service, ServerHandle handle);

// "127.0.0.1:8080, [::1]:8081"
std::string addresses_text(const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

}  // namespace qv::engine::api::service
