/*
 * Answers JSON-RPC calls on /rpc, over HTTP POST and over WebSocket, with replies a test sets
 * beforehand. Both ways go through Impl::receive, which decodes and records the message, picks a
 * reply and builds the answer in the encoding the message came in. The HTTP handler and the socket
 * script then turn the reply's mode into their own kind of stall, drop or frame. Recorded calls,
 * counters and scripts are shared under one mutex, and a recorded call, ping or stalled upgrade
 * wakes wait_until.
 */
#include "quarvelline/testing/strategy_server.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace qv::testing {

namespace {

using nlohmann::json;

// The JSON text of a message in either encoding; none when it is neither.
std::optional<json> read_message(const std::string& bytes, bool& msgpack) {
  // The first byte decides: a MessagePack map of three entries starts with 0x83, a JSON object
  // with a brace. An empty message counts as JSON and then fails to parse.
  msgpack = !bytes.empty() && bytes.front() != '{' && bytes.front() != '[' && bytes.front() != ' ';
  try {
    if (msgpack) return json::from_msgpack(bytes);
    return json::parse(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string written(const json& message, bool msgpack) {
  if (!msgpack) return message.dump();
  std::vector<std::uint8_t> out = json::to_msgpack(message);
  return std::string(out.begin(), out.end());
}

// Throws on bad text, so results, ids, error data and MessagePack notes in a scripted reply must
// be valid JSON.
json parsed(const std::string& text) { return json::parse(text); }

}  // namespace

struct StrategyServer::Impl {
  // Declared first and so destroyed last, after the mutex and maps its callbacks use. The server
  // therefore has to be stopped before Impl goes away, which the StrategyServer destructor does.
  std::unique_ptr<PeerServer> peer;
  std::optional<std::string> subprotocol;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<StrategyReply>> scripted;
  std::map<std::string, Handler> handlers;
  std::vector<ReceivedCall> calls;
  std::size_t pings = 0;
  std::size_t connections = 0;
  std::size_t stalled_upgrades = 0;

  void touch() { changed.notify_all(); }

  StrategyReply reply_for(const ReceivedCall& call) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // The handler is copied and called after the lock is released, so it may itself call
      // received() or on(), which take the same mutex.
      if (auto h = handlers.find(call.method); h != handlers.end()) handler = h->second;
      if (!handler) {
        if (auto s = scripted.find(call.method); s != scripted.end() && !s->second.empty()) {
          StrategyReply r = s->second.front();
          // The last reply stays in the queue: with A and B scripted, the calls get A, B, B and so
          // on.
          if (s->second.size() > 1) s->second.pop_front();
          return r;
        }
      }
    }
    if (handler) return handler(call);
    // Without a handler or a script, the answers below are enough for a caller to initialize and
    // step.
    if (call.method == "initialize") {
      return StrategyReply::ok(R"({"protocol":1,"name":"stand-in","description":"a scripted strategy"})");
    }
    if (call.method == "step") return StrategyReply::ok(R"({"actions":[]})");
    return StrategyReply::ok("{}");
  }

  // Records the message and works out the answer's bytes; none when nothing goes back.
  std::optional<std::string> receive(const std::string& bytes, bool websocket, StrategyReply& reply, bool& msgpack) {
    auto message = read_message(bytes, msgpack);
    ReceivedCall call;
    call.msgpack = msgpack;
    call.websocket = websocket;
    // A message that cannot be read, or is not an object, is still recorded, with an empty method
    // and no id.
    if (message && message->is_object()) {
      if (message->contains("method") && (*message)["method"].is_string()) call.method = (*message)["method"];
      // Kept as JSON text, so the number 7 and the string "7" stay different and go back exactly
      // as they came.
      if (message->contains("id")) call.id = (*message)["id"].dump();
      if (message->contains("params")) call.params = (*message)["params"].dump();
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply is chosen, so a test can wait for a call that is then stalled or
      // dropped.
      calls.push_back(call);
    }
    touch();
    if (!call.id) return std::nullopt;  // a notification gets nothing back
    reply = reply_for(call);
    json answer = {{"jsonrpc", "2.0"}};
    // A scripted id replaces the caller's, which gives an answer that does not match its call.
    answer["id"] = reply.id ? parsed(*reply.id) : parsed(*call.id);
    switch (reply.mode) {
      case StrategyReply::Mode::result: answer["result"] = parsed(reply.result); break;
      case StrategyReply::Mode::error: {
        json error = {{"code", reply.code}, {"message", reply.message}};
        if (reply.data) error["data"] = parsed(*reply.data);
        answer["error"] = error;
        break;
      }
      case StrategyReply::Mode::raw:
      // The body goes out as it stands, with no JSON-RPC envelope and no change of encoding.
      case StrategyReply::Mode::status: return reply.body;
      case StrategyReply::Mode::silent:
      case StrategyReply::Mode::close: return std::nullopt;
    }
    return written(answer, msgpack);
  }

  PeerSocketScript socket_script(std::optional<std::string> selected) {
    PeerSocketScript script;
    script.subprotocol = std::move(selected);
    script.on_ping = [this] {
      {
        std::lock_guard lock(mutex);
        ++pings;
      }
      touch();
    };
    script.respond = [this](const std::string& message) {
      StrategyReply reply;
      bool msgpack = false;
      auto answer = receive(message, true, reply, msgpack);
      std::vector<PeerFrame> frames;
      for (const std::string& note : reply.before) {
        // Notes are written as JSON text; for a MessagePack caller they are converted, for a JSON
        // caller sent unchanged.
        frames.push_back(msgpack ? PeerFrame::binary(written(parsed(note), true)) : PeerFrame::text(note));
      }
      if (reply.mode == StrategyReply::Mode::close) {
        frames.push_back(PeerFrame::close());
      } else if (answer) {
        frames.push_back(msgpack ? PeerFrame::binary(*answer) : PeerFrame::text(*answer));
      }
      for (const std::string& note : reply.after) {
        frames.push_back(msgpack ? PeerFrame::binary(written(parsed(note), true)) : PeerFrame::text(note));
      }
      // Last in the list, so the answer and its notes go ahead of the stall.
      if (reply.then_stop_reading) frames.push_back(PeerFrame::stall());
      return frames;
    };
    return script;
  }
};

Result<std::unique_ptr<StrategyServer>> StrategyServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  PeerServer::Options peer_options;
  peer_options.tls = options.tls;
  auto peer = PeerServer::start(std::move(peer_options));
  if (!peer) return std::unexpected(peer.error());
  impl->peer = std::move(*peer);
  impl->subprotocol = options.subprotocol;
  // Moving the unique_ptr into StrategyServer leaves the Impl at the same address, so the pointer
  // stays good for the handler.
  Impl* self = impl.get();
  impl->peer->handle("POST", "/rpc", [self](const RecordedRequest& request) {
    StrategyReply reply;
    bool msgpack = false;
    auto answer = self->receive(request.body, false, reply, msgpack);
    if (!answer && reply.mode == StrategyReply::Mode::silent) return PeerReply::stalled();
    if (reply.mode == StrategyReply::Mode::close) return PeerReply::dropped();
    if (reply.mode == StrategyReply::Mode::status) {
      PeerReply r = PeerReply::status_only(reply.status);
      r.body = reply.body;
      return r;
    }
    // An answer missing here belongs to a notification, as silent and close have already returned;
    // it gets an empty body.
    PeerReply r = PeerReply::ok(answer.value_or(""), msgpack ? "application/msgpack" : "application/json");
    return r;
  });
  impl->peer->websocket("/rpc", impl->socket_script(options.subprotocol));
  return std::unique_ptr<StrategyServer>(new StrategyServer(std::move(impl)));
}

StrategyServer::StrategyServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StrategyServer::~StrategyServer() { stop(); }

std::string StrategyServer::http_url() const { return impl_->peer->http_url("/rpc"); }
std::string StrategyServer::ws_url() const { return impl_->peer->ws_url("/rpc"); }

void StrategyServer::on(std::string method, std::vector<StrategyReply> replies) {
  std::lock_guard lock(impl_->mutex);
  // reply_for asks handlers first, so an old handler would hide the new script. An empty list of
  // replies brings back the built-in answer.
  impl_->handlers.erase(method);
  impl_->scripted[method] = std::deque<StrategyReply>(replies.begin(), replies.end());
}

void StrategyServer::handle(std::string method, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(method)] = std::move(handler);
}

void StrategyServer::subprotocols(std::vector<std::optional<std::string>> per_connection) {
  std::vector<PeerSocketScript> scripts;
  for (auto& selected : per_connection) scripts.push_back(impl_->socket_script(std::move(selected)));
  impl_->peer->websocket_sequence("/rpc", std::move(scripts));
}

void StrategyServer::stop_reading() {
  PeerSocketScript script;
  // This script has no respond callback, so messages on such a connection are not recorded as
  // calls.
  script.subprotocol = impl_->subprotocol;
  script.then = PeerSocketScript::Then::stall;
  impl_->peer->websocket("/rpc", std::move(script));
}

void StrategyServer::stall_upgrades() {
  PeerSocketScript script;
  script.stall_handshake = true;
  script.on_upgrade = [impl = impl_.get()] {
    std::lock_guard lock(impl->mutex);
    ++impl->stalled_upgrades;
    impl->touch();
  };
  impl_->peer->websocket("/rpc", std::move(script));
}

std::size_t StrategyServer::stalled_upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stalled_upgrades;
}

std::vector<ReceivedCall> StrategyServer::received() const {
  // The caller gets a copy and can look through it without the lock while more calls come in.
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::vector<ReceivedCall> StrategyServer::received(std::string_view method) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ReceivedCall> out;
  for (const ReceivedCall& c : impl_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::size_t StrategyServer::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

std::size_t StrategyServer::connections() const { return impl_->peer->connections(); }

bool StrategyServer::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, bound, [&] {
    // ready usually calls received() or pings(), which lock this same mutex, and std::mutex cannot
    // be locked twice by one thread.
    lock.unlock();
    const bool held = ready();
    lock.lock();
    return held;
  });
}

void StrategyServer::stop() {
  if (impl_ && impl_->peer) impl_->peer->stop();
}

}  // namespace qv::testing
