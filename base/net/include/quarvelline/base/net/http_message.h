#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"

namespace qv::net {

// Header fields in the order they were given; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Removes every field of that name, then adds one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of the field, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_{};
};

bool iequals(std::string_view a, std::string_view b);

// A header name must be an HTTP token and a value must hold no CR, LF or NUL; anything else
// could split the request. Returns the sentence describing the first fault.
Status<> check_header(std::string_view name, std::string_view value);

// The entries a WebSocket upgrade offers: every Sec-WebSocket-Protocol value, split at commas,
// each trimmed of ASCII white space; empty pieces are dropped.
std::vector<std::string> offered_subprotocols(const HttpHeaders& headers);

// The standard reason phrase of a status code ("Service Unavailable"); empty when it has none.
std::string_view status_reason(int status);

// Receives a response body piece by piece instead of keeping it in memory; an error stops the
// exchange and becomes its failure.
using BodySink = std::function<Status<>(std::string_view chunk)>;

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};  // absolute http or https address
  HttpHeaders headers{};
  std::string body{};
  // Replaces the client's deadline for this exchange.
  std::optional<std::chrono::milliseconds> timeout{};
  // Replaces the client's body limit for this exchange.
  std::optional<std::size_t> max_body_bytes{};
  // When set, the body goes here and HttpResponse::body stays empty.
  BodySink body_sink{};
  // When set, called with the final answer's head (status, reason, headers, no body) before
  // any of its body is read; an error ends the exchange there and becomes its failure.
  std::function<Status<>(const HttpResponse& head)> head_sink{};
};

struct HttpResponse {
  int status = 0;
  std::string reason{};  // as the peer sent it
  HttpHeaders headers{};
  std::string body{};
  std::string url;  // the address that gave this answer (differs after a redirect)
};

}  // namespace qv::net
