// The common reply body, written through the record codec.
#include "quarvelline/engine/api/service/api_response.h"

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"

namespace qv::engine::api::service {

// Turns an outcome, a message, optional details and a time into a JSON reply. The factory
// functions fill the record, to_json() writes it through the two descriptions, and reply() wraps
// that text in a response.
auto json_description(json::type_t<ApiOutcome>) {
  return json::enumeration<ApiOutcome>({{ApiOutcome::Success, "Success"}, {ApiOutcome::Error, "Error"}});
}

// The quoted names are the keys clients see, so changing one changes the wire format even when the
// member keeps its name.
auto json_description(json::type_t<ApiResponse>) {
  return json::record<ApiResponse>("ApiResponse", json::field("result", &ApiResponse::result),
                                   json::field("message", &ApiResponse::message),
                                   json::optional_field("details", &ApiResponse::details),
                                   json::field("timestamp", &ApiResponse::timestamp));
}

// The time comes from the caller; no clock is read here.
ApiResponse ApiResponse::error(std::string message, std::optional<json::Value> details, Instant at) {
  return {ApiOutcome::Error, std::move(message), std::move(details), at};
}

ApiResponse ApiResponse::success_with_details(std::string message, std::optional<json::Value> details, Instant at) {
  return {ApiOutcome::Success, std::move(message), std::move(details), at};
}

ApiResponse ApiResponse::success(std::string message, Instant at) {
  return {ApiOutcome::Success, std::move(message), std::nullopt, at};
}

std::string ApiResponse::to_json() const { return json::to_text(*this); }

// The status is independent of the result member, so the caller must pick one that agrees with it.
net::ServerResponse ApiResponse::reply(int status) const { return net::ServerResponse::json(status, to_json()); }

// For example, "busy" becomes {"reason":"busy"}, ready to pass as details.
json::Value reason_details(std::string_view reason) {
  json::Object o;
  o.set("reason", json::Value(reason));
  return json::Value(std::move(o));
}

}  // namespace qv::engine::api::service
