// The end-to-end suite's clients of the engine: its HTTP API and its event socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/patience.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::testing::e2e {

using testing::HeaderList;

// One answer of the engine, read whole from its connection.
struct Reply {
  int status = 0;
  HeaderList headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // the first, any letter case
  // The body as JSON; a body that is not JSON gives a null value.
  json::Value json() const;
};

// An outside client of the engine's HTTP API on 127.0.0.1: one request per connection, written
// byte for byte as given through the raw client (raw_client.h), so tests can send what a real
// client would and what it never should.
class ApiClient {
 public:
  ApiClient(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  // A request with the client's bearer token (when it has one) and, for a body, a JSON content
  // type unless `headers` names another.
  Reply request(std::string_view method, std::string_view target, std::string_view body = {},
                const HeaderList& headers = {}) const;
  Reply get(std::string_view target) const { return request("GET", target); }
  Reply post(std::string_view target, std::string_view body) const { return request("POST", target, body); }
  Reply patch(std::string_view target, std::string_view body) const { return request("PATCH", target, body); }
  Reply del(std::string_view target) const { return request("DELETE", target); }
  // The request exactly as given (only Host and Connection: close are added).
  Reply bare(std::string_view method, std::string_view target, const HeaderList& headers,
             std::string_view body = {}) const;

  ApiClient with_token(std::string token) const { return ApiClient(port_, std::move(token)); }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::uint16_t port_;
  std::string token_;
};

// The engine's event socket as the page opens it: subprotocols "quarvelline.v1" and
// "auth.bearer.<token>". Messages are read in the background and queued, so a test waits for
// the next one with a limit.
class EventSocket {
 public:
  static Result<std::unique_ptr<EventSocket>> open(std::uint16_t port, std::string_view token,
                                                   std::optional<std::string> origin = std::nullopt);
  ~EventSocket();
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  Status<> send(std::string text);
  // The next server message as JSON, or none when the limit (scaled: patience.h) passes or
  // the socket ended.
  std::optional<json::Value> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same with a deadline, taken as it is.
  std::optional<json::Value> next_before(std::chrono::steady_clock::time_point deadline);
  // Messages until one satisfies `done` (that one last); none when the limit (scaled) passes first.
  template <class Pred>
  std::optional<std::vector<json::Value>> until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<json::Value> seen;
    const auto deadline = std::chrono::steady_clock::now() + patience(limit);
    while (true) {
      auto m = next_before(deadline);
      if (!m) return std::nullopt;
      const bool finished = done(*m);
      seen.push_back(std::move(*m));
      if (finished) return seen;
    }
  }
  const std::string& subprotocol() const { return subprotocol_; }

 private:
  struct Impl;
  EventSocket() = default;
  std::unique_ptr<Impl> impl_;
  std::string subprotocol_;
};

// A member of an object value, or null when absent.
const json::Value& member(const json::Value& value, std::string_view name);
std::string text_of(const json::Value& value, std::string_view name);

}  // namespace qv::testing::e2e
