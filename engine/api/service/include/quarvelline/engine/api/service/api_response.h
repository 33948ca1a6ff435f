#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <cstdint>
#include <optional>
#include <string>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/time_text.h"

namespace qv::engine::api::service {

// Whether the operation a reply answers succeeded; written "Success" or "Error".
enum class ApiOutcome : std::uint8_t { Success, Error };

// The body of every API reply that carries no data of its own: errors and acknowledgements.
// Written compactly as {"result","message","details","timestamp"} in that order; "details" is
// null when there are none, and the members of every object inside it come in byte order of
// their names.
struct ApiResponse {
  ApiOutcome result = ApiOutcome::Success;
  std::string message{};
  std::optional<json::Value> details{};
  Instant timestamp{};

  // Each builder stamps `at`, read by the caller from its injected clock.
  static ApiResponse error(std::string message, std::optional<json::Value> details, Instant at);
  static ApiResponse success_with_details(std::string message, std::optional<json::Value> details, Instant at);
  static ApiResponse success(std::string message, Instant at);

  // The compact JSON text of the body.
  std::string to_json() const;
  // The reply carrying this body with `status` (content type application/json).
  net::ServerResponse reply(int status) const;

  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

// The details object {"reason": reason}, the most common details of error replies.
json::Value reason_details(std::string_view reason);

}  // namespace qv::engine::api::service
