// A running API service on 127.0.0.1 with the identity stand-in issuing its tokens, and a raw
// HTTP/1.1 client for exact requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/net/http_message.h"
#include "quarvelline/engine/api/service/api_server.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/testing/identity/identity.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::engine::api::service::testing {

struct Reply {
  int status = 0;
  net::HttpHeaders headers{};
  std::string body{};
  bool received = false;  // a whole answer came back
};

// The answer the raw client read, as the tests look at it.
Reply reply_of(const qv::testing::RawAnswer& answer);

// The reply's body read as JSON; null (and a failure of the test) when it is not JSON.
json::Value parsed(const Reply& reply);
// The member `name` of an object as text: a string as it is, any other value as compact JSON,
// "<absent>" when the object has no such member (or `value` is no object).
std::string member(const json::Value& value, std::string_view name);

using Headers = std::vector<std::pair<std::string, std::string>>;

class ApiHarness {
 public:
  struct Options {
    std::vector<std::string> allowed_origins{"http://localhost:3000", "quarvelline://localhost"};
    std::size_t threads = 2;
    // The server's hook on its read buffers (net::HttpServerSettings::inspect_read_buffer).
    std::function<void(std::string_view)> inspect_read_buffer{};
    // The server's bound on one request (net::HttpServerSettings::request_timeout), when not its own.
    std::optional<std::chrono::milliseconds> request_timeout{};
  };

  // The router is shared with the service; tests fill it before starting.
  // Fails with the reason when a part does not come up.
  static Result<std::unique_ptr<ApiHarness>> start(std::shared_ptr<Router> router);
  static Result<std::unique_ptr<ApiHarness>> start(std::shared_ptr<Router> router, Options options);
  ~ApiHarness();

  std::uint16_t port() const { return port_; }
  // ws://127.0.0.1:<port><path>
  std::string ws_url(std::string_view path) const;
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // A valid access token for `subject`, and tokens of the stand-in for refusals.
  std::string token(std::string_view subject = "alice") const;
  std::string expired_token() const;

  // One request on a fresh connection ("Connection: close" is added, and Host). The request's
  // text is wiped once it is sent: a test of secrets finds no copy of the client's in freed memory.
  Reply request(std::string_view method, std::string_view target, const Headers& headers = {},
                std::string_view body = {}) const;
  Reply get(std::string_view target, const Headers& headers = {}) const { return request("GET", target, headers); }
  // Sends an upgrade request and reads its answer without waiting for the connection to close;
  // the connection is dropped afterwards.
  Reply upgrade(std::string_view target, const Headers& headers) const;
  // Same, with the bearer token of `token()`.
  Reply authed(std::string_view method, std::string_view target, Headers headers = {},
               std::string_view body = {}) const;

  static constexpr std::int64_t kNowSeconds = 1'780'000'000;  // the injected clock's time

 private:
  ApiHarness() = default;

  ManualClock clock_{UtcMillis{std::chrono::seconds{kNowSeconds}}};
  std::unique_ptr<qv::testing::identity::IdentityServer> identity_;
  std::optional<qv::testing::identity::SigningKey> key_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  ServerHandle handle_;
  std::future<Status<ApiError>> served_;
  std::uint16_t port_ = 0;
};

}  // namespace qv::engine::api::service::testing
