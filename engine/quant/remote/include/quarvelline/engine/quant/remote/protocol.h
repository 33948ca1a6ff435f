#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"

namespace qv::engine::quant::remote {

// How every message of one session is written and read: JSON text or MessagePack bytes.
enum class RemoteEncoding : std::uint8_t { Json, MessagePack };

// "json" or "msgpack"; none for any other text (the match is exact).
std::optional<RemoteEncoding> encoding_from_text(std::string_view text);
std::string_view encoding_text(RemoteEncoding encoding);

// A message the engine sends: a call (with an id) or a notification (without). The params are
// an object once the session has put its id into them.
struct JsonRpcRequest {
  std::optional<std::uint64_t> id;
  std::string method;
  json::Value params;
};

// The error object of a reply.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// A message read from the program; every member optional, null counting as absent.
struct Incoming {
  std::optional<json::Value> id;
  std::optional<std::string> method;
  std::optional<json::Value> params;
  std::optional<json::Value> result;
  std::optional<RpcError> error;

  friend bool operator==(const Incoming&, const Incoming&) = default;
};

// One entry of the program's own log.
struct LogEntry {
  std::string level;
  std::optional<std::string> target;
  std::string message;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The error codes the engine recognises in replies.
inline constexpr std::int64_t kRefused = -32000;         // the program refuses the request
inline constexpr std::int64_t kUnknownSession = -32001;  // the program does not know the session
inline constexpr std::int64_t kNoCommonVersion = -32002;  // none of the offered versions

// The params of every message of a session: null becomes an empty object, an object stays,
// any other value v becomes {"value": v}; then "session" is set to the session's id.
json::Value session_params(json::Value params, std::string_view session_id);

// The message's bytes in the session's encoding. Writing the protocol's values cannot fail.
std::string encode_message(const JsonRpcRequest& request, RemoteEncoding encoding);
// Appends the bytes of `request` to `out` (kept buffers on hot paths).
void encode_message_into(std::string& out, const JsonRpcRequest& request, RemoteEncoding encoding);
// Appends a message whose params are already written in `encoding` (the session put in): the
// bytes encode_message_into gives for the same request.
void encode_call_into(std::string& out, std::optional<std::uint64_t> id, std::string_view method,
                      std::string_view params, RemoteEncoding encoding);

// One message from its bytes; the error is the reader's text (JSON texts end with the position).
Result<Incoming, std::string> decode_message(std::string_view bytes, RemoteEncoding encoding);

// A log entry out of a JSON value (an object, or the array [level, target, message]).
Result<LogEntry, std::string> read_log_entry(const json::Value& value);

}  // namespace qv::engine::quant::remote
