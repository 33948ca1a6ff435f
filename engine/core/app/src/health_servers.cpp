// Asio's type-erased executors trip a false null-dereference warning in g++ 12.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "health_servers.h"

#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/watch.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/time_text.h"

namespace qv::engine::app {
namespace {

namespace asio = boost::asio;

constexpr log::Target kApiLog("API");
constexpr log::Target kLog("APPLICATION");

// Holds no state, so one instance serves every endpoint. The path is checked before the method: a
// POST to another path gets 404, a POST to /v1/health gets 405.
class HealthService final : public net::HttpService {
 public:
  asio::awaitable<net::ServerReply> handle(net::ServerRequest request) override {
    if (request.head.path() != "/v1/health") co_return net::ServerResponse::json(404, R"({"status":"not found"})");
    if (request.head.method != "GET" && request.head.method != "HEAD") {
      co_return net::ServerResponse::json(405, R"({"status":"method not allowed"})");
    }
    auto reply = net::ServerResponse::json(200, R"({"status":"ok"})");
    // HEAD gets the reply built for GET, marked to go out without its body.
    reply.head_only = request.head.method == "HEAD";
    co_return reply;
  }
};

// Binds and serves in run, while begin_graceful_stop may come before or after the server exists.
// Whichever of the two comes second under the mutex finds what the other left and starts the stop,
// so an early request isn't lost.
class HealthServers final : public Servers {
 public:
  HealthServers(std::shared_ptr<const AppState> state, async::Runtime& runtime)
      : state_(std::move(state)), executor_(runtime.executor()) {
    // The watch starts false and turns true once, after a successful bind.
    auto [tx, rx] = async::make_watch<bool>(false);
    listening_tx_.emplace(std::move(tx));
    listening_rx_.emplace(std::move(rx));
  }

  asio::awaitable<Status<ApplicationError>> run() override {
    kApiLog.info("Starting QuarVelline Core System...");
    auto addresses = state_->config->server.socket_addresses();
    if (!addresses) co_return std::unexpected(ApplicationError::invalid_operation(addresses.error().message()));
    std::vector<asio::ip::tcp::endpoint> endpoints;
    // Every address is parsed before anything is bound, so one bad address ends the run with no
    // socket open.
    for (const auto& a : *addresses) {
      boost::system::error_code ec;
      const auto ip = asio::ip::make_address(a.address_text(), ec);
      if (ec) co_return std::unexpected(ApplicationError::invalid_operation(ec.message()));
      endpoints.emplace_back(ip, a.port);
    }
    auto bound = net::HttpServer::bind(executor_, endpoints, std::make_shared<HealthService>());
    if (!bound) {
      kApiLog.error("A server encountered an error: {}", bound.error().message());
      co_return std::unexpected(ApplicationError::server(bound.error().message()));
    }
    for (const auto& endpoint : bound->local_endpoints()) {
      kLog.info("Listening on {} (loopback only)", fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port()));
    }
    {
      // The lock covers only this block and is released before the co_await below; held across it,
      // it would block begin_graceful_stop for as long as the server runs.
      std::lock_guard guard(mutex_);
      server_ = *bound;
      // A stop asked for before the bind is carried out here, with the window it came with.
      if (stop_window_) {
        server_->begin_graceful_stop();
        server_->stop_after(*stop_window_);
      }
    }
    (void)listening_tx_->send(true);
    auto serving = bound->run();
    co_await std::move(serving);
    kApiLog.info("All servers exited without errors. Stopping the process.");
    co_return Status<ApplicationError>{};
  }

  void begin_graceful_stop(std::chrono::milliseconds window) override {
    std::lock_guard guard(mutex_);
    // Kept even when there is no server yet, for run to find.
    stop_window_ = window;
    if (server_) {
      server_->begin_graceful_stop();
      server_->stop_after(window);
    }
  }

  // Completes at once when the servers are already listening, since the watch keeps its last
  // value.
  asio::awaitable<void> listening() override {
    (void)co_await listening_rx_->wait_for([](bool b) { return b; });
  }

 private:
  std::shared_ptr<const AppState> state_;
  asio::any_io_executor executor_;
  // Guards server_ and stop_window_, which run and begin_graceful_stop both use.
  std::mutex mutex_;
  // Empty until the bind succeeds.
  std::optional<net::HttpServer> server_;
  std::optional<std::chrono::milliseconds> stop_window_;
  std::optional<async::WatchSender<bool>> listening_tx_;
  std::optional<async::WatchReceiver<bool>> listening_rx_;
};

}  // namespace

// The runtime is used only for its executor during construction; no reference to it is kept.
std::unique_ptr<Servers> make_health_servers(std::shared_ptr<const AppState> state, async::Runtime& runtime) {
  return std::make_unique<HealthServers>(std::move(state), runtime);
}

}  // namespace qv::engine::app
