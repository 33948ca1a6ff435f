/*
 * Turns outgoing requests into bytes and received bytes into messages, in JSON or MessagePack. A
 * request is written as an envelope followed by its params, which are either a JSON value or bytes
 * the caller has already encoded. Received messages of both encodings are read through the same
 * record descriptions, JSON from its text and MessagePack from a list of events. A message that
 * cannot be read comes back as an error text.
 */
#include "quarvelline/engine/quant/remote/protocol.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "msgpack_events.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/engine/quant/remote/msgpack.h"

namespace qv::engine::quant::remote {

// Read here only; the descriptions are found by argument-dependent lookup. Every member of a
// message is optional and null counts as absent; a member given twice is refused.
auto json_description(json::type_t<RpcError>) {
  return json::record<RpcError>("RpcError", json::field("code", &RpcError::code),
                                json::field("message", &RpcError::message),
                                json::defaulted_field("data", &RpcError::data));
}

auto json_description(json::type_t<Incoming>) {
  return json::record<Incoming>("Incoming", json::defaulted_field("id", &Incoming::id),
                                json::defaulted_field("method", &Incoming::method),
                                json::defaulted_field("params", &Incoming::params),
                                json::defaulted_field("result", &Incoming::result),
                                json::defaulted_field("error", &Incoming::error));
}

auto json_description(json::type_t<LogEntry>) {
  return json::record<LogEntry>("LogEntry", json::field("level", &LogEntry::level),
                                json::optional_field("target", &LogEntry::target),
                                json::field("message", &LogEntry::message));
}

// The match is exact, so "JSON" in capitals gives none; `open_session` turns none into a refusal
// of the parameters.
std::optional<RemoteEncoding> encoding_from_text(std::string_view text) {
  if (text == "json") return RemoteEncoding::Json;
  if (text == "msgpack") return RemoteEncoding::MessagePack;
  return std::nullopt;
}

std::string_view encoding_text(RemoteEncoding encoding) {
  return encoding == RemoteEncoding::Json ? "json" : "msgpack";
}

// The result is an object whatever the params were, since the session id needs a place as a
// member. Null becomes {"session": id}, an object keeps its members, and another value is wrapped:
// 5 becomes {"value": 5, "session": id}.
json::Value session_params(json::Value params, std::string_view session_id) {
  json::Value out;
  if (params.is_null()) {
    out = json::Value(json::Object());
  } else if (params.is_object()) {
    out = std::move(params);
  } else {
    json::Object wrapped;
    wrapped.set("value", std::move(params));
    out = json::Value(std::move(wrapped));
  }
  out.as_object().set("session", json::Value(session_id));
  return out;
}

namespace {

// Everything of a message before its params' value.
void write_envelope(std::string& out, std::optional<std::uint64_t> id, std::string_view method, RemoteEncoding encoding) {
  if (encoding == RemoteEncoding::Json) {
    out.reserve(out.size() + 128);
    json::Writer writer(out);
    writer.begin_object();
    writer.plain_key("jsonrpc");
    writer.plain_string("2.0");
    if (id) {
      writer.plain_key("id");
      writer.number(*id);
    }
    writer.plain_key("method");
    writer.string(method);
    writer.plain_key("params");  // ends in ':'; the params and the closing brace follow
    return;
  }
  // A MessagePack map of up to 15 members starts with 0x80 plus the count: 0x84 for jsonrpc, id,
  // method and params, 0x83 without the id. The count already includes params, so the caller has
  // to append exactly one value after the envelope.
  out.push_back(static_cast<char>(id ? 0x84 : 0x83));
  msgpack::write_text(out, "jsonrpc");
  msgpack::write_text(out, "2.0");
  if (id) {
    msgpack::write_text(out, "id");
    msgpack::write_unsigned(out, *id);
  }
  msgpack::write_text(out, "method");
  msgpack::write_text(out, method);
  msgpack::write_text(out, "params");
}

}  // namespace

// Appends to `out` without clearing it. JSON keeps one writer from the first brace to the last,
// because the params go through that writer too; MessagePack has no open state to carry over, so
// the shared envelope can simply be followed by the value.
void encode_message_into(std::string& out, const JsonRpcRequest& request, RemoteEncoding encoding) {
  if (encoding == RemoteEncoding::Json) {
    out.reserve(out.size() + 128);
    json::Writer writer(out);
    writer.begin_object();
    writer.plain_key("jsonrpc");
    writer.plain_string("2.0");
    if (request.id) {
      writer.plain_key("id");
      writer.number(*request.id);
    }
    writer.plain_key("method");
    writer.string(request.method);
    writer.plain_key("params");
    json::write_value(writer, request.params);
    writer.end_object();
    return;
  }
  write_envelope(out, request.id, request.method, encoding);
  msgpack::write_value(out, request.params);
}

void encode_call_into(std::string& out, std::optional<std::uint64_t> id, std::string_view method,
                      std::string_view params, RemoteEncoding encoding) {
  // `params` must be one complete value in the same encoding, since it is appended unchecked. With
  // id 7, method "step" and params {} the JSON is
  // {"jsonrpc":"2.0","id":7,"method":"step","params":{}}. The closing brace is added by hand, as
  // the envelope's writer is gone by then.
  write_envelope(out, id, method, encoding);
  out.append(params);
  if (encoding == RemoteEncoding::Json) out.push_back('}');
}

std::string encode_message(const JsonRpcRequest& request, RemoteEncoding encoding) {
  std::string out;
  encode_message_into(out, request, encoding);
  return out;
}

namespace {

// A MessagePack message: msgpack-cxx's events read through the same descriptions as JSON text.
Result<Incoming, std::string> decode_msgpack(std::string_view bytes) {
  // The events point into `bytes` and the reader runs over `events`, so both have to stay alive
  // until the record is read.
  const std::vector<json::Event> events = msgpack::read_events(bytes);
  // Bytes in place of the message read as the array of their bytes, each an integer where the
  // first member (an optional id) is read: an empty one is a message without members.
  if (!events.empty() && events.front().kind == json::Event::Kind::bytes) {
    if (events.front().bytes.empty()) return Incoming{};
    // The cast makes a byte from 0x80 up show as 128 to 255 instead of a negative number; a first
    // byte of 0x05 is reported as integer `5`.
    return std::unexpected(fmt::format("invalid type: integer `{}`, expected option",
                                       static_cast<unsigned char>(events.front().bytes.front())));
  }
  json::Reader reader = json::Reader::over_events(events);
  Incoming out;
  if (auto read = json::Codec<Incoming>::read(reader, out); !read) return std::unexpected(read.error().message());
  return out;
}

}  // namespace

Result<Incoming, std::string> decode_message(std::string_view bytes, RemoteEncoding encoding) {
  if (encoding == RemoteEncoding::MessagePack) return decode_msgpack(bytes);
  auto read = json::read_text<Incoming>(bytes);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// Both callers in the session's reading code log an unreadable entry at debug level and carry on,
// so a bad log entry does not fail a call.
Result<LogEntry, std::string> read_log_entry(const json::Value& value) {
  auto read = json::read_from_value<LogEntry>(value);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

}  // namespace qv::engine::quant::remote
