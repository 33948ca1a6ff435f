/*
 * Keeps a WebSocket to the data plane that passes task events to the sink and wakes the watcher.
 * `open` makes the first connection and spawns `run`, which reads until the connection ends and
 * then reconnects with growing delays through the same `connect`, subscribing to all topics again.
 * Ends that need no further polling are noted in `relayed` before they are published, so that the
 * watcher can avoid announcing them twice. Failures here are logged or dropped rather than
 * returned, because the watcher polls with or without the socket.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/engine/data/cloud/event_socket.h"

#include <algorithm>
#include <atomic>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/async/select.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/net/url.h"

namespace qv::engine::data::cloud {
namespace {

namespace asio = boost::asio;
using repository::DataEvent;

constexpr log::Target kLog("REPOSITORY");
// Must list each kind that `PlaneEvent` can carry: `read_plane_event` turns a kind missing from
// here into the catch-all before the typed reader sees it.
constexpr std::string_view kPlaneKinds[] = {"object_ready", "object_unavailable", "object_failed"};

bool holds_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain `char` may be signed, which would make bytes from 0x80 up negative and count them as
    // control characters. Tab is let through.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// The tag of an object or of the array form, when it is a text.
std::optional<std::string> tag_of(const json::Value& value, std::string_view key) {
  if (value.is_object()) {
    const json::Value* tag = value.find(key);
    if (tag != nullptr && tag->is_string()) return tag->as_string();
    return std::nullopt;
  }
  // In the array form the tag is the first element and the contents follow it.
  if (value.is_array() && !value.as_array().empty() && value.as_array().front().is_string()) {
    return value.as_array().front().as_string();
  }
  return std::nullopt;
}

// A frame that cannot be read is dropped and the connection goes on.
void handle_frame(const EventSocket& socket, std::string_view text) {
  auto message = read_server_message(text);
  if (!message) {
    kLog.debug("A frame from the data plane could not be read: {}", message.error().message());
    return;
  }
  if (const auto* event = std::get_if<ServerEvent>(&*message)) {
    auto plane = read_plane_event(event->payload);
    if (!plane) {
      kLog.debug("An event from the data plane could not be read: {}", plane.error().message());
    } else if (auto published = data_event_of(*plane)) {
      // A failure with no `retryable` field counts as final, matching the default in
      // `data_event_of`. A retryable one is not recorded, since the watcher may ask for it again
      // and must still announce its real end.
      const bool ended = std::holds_alternative<PlaneObjectUnavailable>(*plane) ||
                         (std::holds_alternative<PlaneObjectFailed>(*plane) &&
                          !std::get<PlaneObjectFailed>(*plane).retryable.value_or(false));
      // Recorded before publishing and before the wake, so that a poll started by this event
      // already finds the id. The topic of an event is the task's id.
      if (ended) socket.relayed->add(event->topic);
      quant::data::publish_data_event(socket.sink, *published);
    }
    // Wakes the watcher even when the payload was unreadable or of another kind; the poll then
    // fetches the actual state.
    socket.wake.notify_one();
    return;
  }
  if (const auto* error = std::get_if<ServerError>(&*message)) {
    if (error->code == ErrorCode::UnknownTopic) {
      kLog.debug("The data plane knows no row for a subscribed id, polling: {}", error->message);
    } else {
      kLog.debug("The data plane's event socket reported {}: {}", error_code_name(error->code), error->message);
    }
    // An error also triggers a poll, as events may have been missed.
    socket.wake.notify_one();
  }
}

// Whether the task was asked to stop (the watcher is done with the socket).
asio::awaitable<bool> stopping() {
  // `read_connection` and `connect` return normally when cancelled, just as they do after a
  // network failure, so `run` uses this to tell the two apart.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Pings every period until cancelled; a failed write cuts the connection.
asio::awaitable<void> ping_loop(net::WebSocket stream, std::shared_ptr<async::Timers> timers,
                                async::Timers::TimePoint first, std::chrono::milliseconds period,
                                std::shared_ptr<std::atomic<bool>> failed) {
  // Due times are stepped from the first one, not from when a send finished, so slow writes do not
  // shift the schedule.
  for (auto due = first;; due += period) {
    auto slept = co_await timers->sleep_until(due);
    // A sleep without success means the loop was cancelled.
    if (!slept) co_return;
    auto sending = stream.send_text(ping_command());
    if (!co_await std::move(sending)) {
      // Set before the abort, because the abort makes the pending read fail and the reader then
      // checks this flag to leave without logging a second failure.
      failed->store(true);
      stream.abort();
      co_return;
    }
  }
}

// Reads one connection until it ends.
asio::awaitable<void> read_connection(const EventSocket& socket, const net::WebSocket& stream) {
  auto ping_failed = std::make_shared<std::atomic<bool>>(false);
  async::Task<void> pinger = async::spawn_on(
      socket.executor, ping_loop(stream, socket.timers, socket.timers->now() + socket.settings.ping_period,
                                 socket.settings.ping_period, ping_failed));
  // Stops the pinger on every way out of this function, so that it does not go on pinging a
  // connection nobody reads.
  struct StopPinger {
    async::Task<void>& task;
    ~StopPinger() { task.abort(); }
  } stop{pinger};
  for (;;) {
    auto reading = stream.read();
    auto message = co_await std::move(reading);
    if (!message) {
      // Ends brought about on this side, by a failed ping or a cancellation, are not reported as
      // socket failures.
      if (ping_failed->load() || message.error().kind() == net::NetError::Kind::cancelled) co_return;
      if (message.error().kind() == net::NetError::Kind::closed) {
        kLog.debug("The data plane closed the event socket");
      } else {
        kLog.debug("The event socket failed, polling instead: {}", message.error().message());
      }
      co_return;
    }
    if (message->kind == net::WebSocketMessage::Kind::close) co_return;
    // Messages of other kinds are ignored and reading continues.
    if (message->kind == net::WebSocketMessage::Kind::text) handle_frame(socket, message->data);
  }
}

}  // namespace

namespace {
// The order is part of the format: a numeric code is an index into this table, so 1 means
// `UnknownTopic`. Reordering would change the meaning of numbers received.
constexpr std::pair<ErrorCode, std::string_view> kCodes[] = {
    {ErrorCode::InvalidMessage, "invalid_message"}, {ErrorCode::UnknownTopic, "unknown_topic"}, {ErrorCode::Lagged, "lagged"}};
}  // namespace

json::ReadStatus ErrorCodeDescription::read(json::Reader& reader, ErrorCode& out) const {
  auto token = reader.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  // A code may come as an index or as a name; anything that is not a number goes to the name
  // reader below.
  if (*token == json::Token::number) {
    auto n = reader.number();
    if (!n) return std::unexpected(std::move(n.error()));
    // Turns away negative and fractional numbers before `u` is used as an index.
    if (n->kind != json::Number::Kind::unsigned_integer) return std::unexpected(reader.invalid_type(*n, "variant index"));
    // The bound follows the table, but the 3 in the message is written out and has to be changed
    // along with it.
    if (n->u >= std::size(kCodes)) return std::unexpected(reader.invalid_value(*n, "variant index 0 <= i < 3"));
    out = kCodes[n->u].first;
    return {};
  }
  return json::enumeration(kCodes).read(reader, out);
}

void ErrorCodeDescription::write(json::Writer& writer, const ErrorCode& code) const {
  json::enumeration(kCodes).write(writer, code);
}

// These names are for log lines and differ from the snake case names in `kCodes` used in messages.
std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidMessage: return "InvalidMessage";
    case ErrorCode::UnknownTopic: return "UnknownTopic";
    case ErrorCode::Lagged: return "Lagged";
  }
  // Reached just for a value outside the enumerators.
  return "InvalidMessage";
}

void RelayedEnds::add(const Uuid& task) {
  std::lock_guard lock(mutex_);
  // Kept in the text form that `Uuid::to_string` gives; `contains` compares exact text, so an id
  // spelled differently, for instance in another letter case, would not match.
  tasks_.insert(task.to_string());
}

bool RelayedEnds::contains(std::string_view task) const {
  // The socket task adds while the watcher looks up, and the two may run on different threads.
  std::lock_guard lock(mutex_);
  return tasks_.find(task) != tasks_.end();
}

Result<ServerMessage> read_server_message(std::string_view frame) {
  json::ReaderContext context;
  context.unique_names = true;
  auto read = json::read_text<ServerMessage>(frame, context);
  if (!read) return std::unexpected(read.error().error());
  return std::move(*read);
}

Result<PlaneEvent> read_plane_event(const json::Value& payload) {
  // A kind outside the three is the catch-all: it carries nothing, so only its shape counts.
  if (auto tag = tag_of(payload, "kind");
      tag && std::find(std::begin(kPlaneKinds), std::end(kPlaneKinds), *tag) == std::end(kPlaneKinds)) {
    // The tag takes one element, so an array of 3 with an unknown kind is refused with length 2.
    // In the object form, extra fields of an unknown kind are accepted.
    if (payload.is_array() && payload.as_array().size() > 1) {
      return fail("invalid length {}, expected 0 elements in sequence", payload.as_array().size() - 1);
    }
    return PlaneEvent{PlaneOtherEvent{}};
  }
  // A payload without a text tag also comes here, so the typed reader reports what is wrong with
  // it.
  auto read = json::read_from_value<PlaneEvent>(payload);
  if (!read) return std::unexpected(read.error().error());
  return std::move(*read);
}

std::optional<DataEvent> data_event_of(const PlaneEvent& event) {
  if (const auto* ready = std::get_if<PlaneObjectReady>(&event)) {
    return DataEvent(DataEvent::ObjectReady{fmt::format("{} of {} is ready.", ready->month, ready->series),
                                            ready->series, ready->month});
  }
  if (const auto* gone = std::get_if<PlaneObjectUnavailable>(&event)) {
    return DataEvent::object_unavailable_message(gone->series, gone->month, gone->reason);
  }
  if (const auto* failed = std::get_if<PlaneObjectFailed>(&event)) {
    return DataEvent::object_failed_message(failed->series, failed->month, failed->retryable.value_or(false),
                                            failed->reason);
  }
  // The catch-all kind has nothing to tell the sink; `handle_frame` still wakes the watcher for
  // it.
  return std::nullopt;
}

// The JSON is put together by hand, which works because the text of a UUID holds nothing that
// needs escaping.
std::string subscribe_command(const std::vector<Uuid>& topics) {
  std::string out = R"({"action":"subscribe","topics":[)";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += topics[i].to_string();
    out += '"';
  }
  out += "]}";
  return out;
}

std::string ping_command() { return R"({"action":"ping"})"; }

std::vector<Uuid> task_ids_as_uuids(const std::vector<std::string>& ids) {
  std::vector<Uuid> out;
  for (const std::string& id : ids) {
    // An id that is no UUID is left out of the subscription without an error; the watcher still
    // polls it under its original text.
    if (auto parsed = Uuid::parse(id)) out.push_back(*parsed);
  }
  return out;
}

// Returns nothing when no id can be subscribed or the first connection fails. That first attempt
// is not repeated; retries begin once `run` has taken over a working connection.
asio::awaitable<std::optional<async::Task<void>>> EventSocket::open(EventSocket socket, std::vector<std::string> ids) {
  socket.topics = task_ids_as_uuids(ids);
  if (socket.topics.empty()) co_return std::nullopt;
  kLog.debug("Watching {} for {} object(s)", socket.url, socket.topics.size());
  auto connecting = connect(socket);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return std::nullopt;
  // Copied first, because the order in which arguments are evaluated is unspecified and `socket`
  // could be moved from before its executor was read.
  const auto executor = socket.executor;
  co_return async::spawn_on(executor, run(std::move(socket), std::move(*stream)));
}

asio::awaitable<std::optional<net::WebSocket>> EventSocket::connect(const EventSocket& socket) {
  auto url = net::Url::parse(socket.url);
  if (!url || url->host.empty()) co_return std::nullopt;
  const std::string credential = fmt::format("Bearer {}", socket.token);
  // A line break or similar in the token would corrupt the header, so no connection is attempted
  // with it.
  if (holds_control_character(credential)) co_return std::nullopt;
  net::WebSocketSettings settings;
  settings.headers.add("Authorization", credential);
  // The deadline below is the attempt's bound; the layer's own is only a backstop.
  settings.handshake_timeout = socket.settings.handshake_timeout * 6;
  settings.limits.max_message_bytes = 1024 * 1024;
  settings.limits.max_frame_bytes = 1024 * 1024;
  // A quarter longer than the ping period, for example 25 seconds for pings every 20, so that a
  // quiet connection is not cut before its next ping is due.
  settings.limits.idle_timeout = socket.settings.ping_period + socket.settings.ping_period / 4;
  settings.tls = socket.settings.tls;
  // Bounds the opening handshake; the subscriptions sent afterwards are not raced against it.
  const auto deadline = socket.timers->deadline_after(socket.settings.handshake_timeout);
  auto opening = net::WebSocket::connect(socket.executor, socket.url, std::move(settings));
  auto racing = async::select_biased(std::move(opening), socket.timers->sleep_until(deadline));
  auto first = co_await std::move(racing);
  if (first.index() == 1) {
    // The sleep also ends when the task is cancelled, without success, and that is not logged as a
    // timeout.
    if (std::get<1>(first)) kLog.debug("The data plane's event socket did not answer in time, polling instead");
    co_return std::nullopt;
  }
  auto& opened = std::get<0>(first);
  if (!opened) {
    kLog.debug("The data plane's event socket could not be opened, polling instead: {}", opened.error().message());
    co_return std::nullopt;
  }
  net::WebSocket stream = std::move(*opened);
  // At least 1, so that the loop below moves forward.
  const std::size_t per = std::max<std::size_t>(1, socket.settings.topics_per_subscribe);
  for (std::size_t at = 0; at < socket.topics.size(); at += per) {
    const std::vector<Uuid> chunk(socket.topics.begin() + static_cast<std::ptrdiff_t>(at),
                                  socket.topics.begin() + static_cast<std::ptrdiff_t>(std::min(at + per, socket.topics.size())));
    auto sending = stream.send_text(subscribe_command(chunk));
    auto sent = co_await std::move(sending);
    if (!sent) {
      kLog.debug("The event socket could not be subscribed, polling instead: {}", sent.error().message());
      // A connection subscribed to just some of the topics is given up, not used in part.
      stream.abort();
      co_return std::nullopt;
    }
  }
  co_return stream;
}

// Takes the socket and stream by value, since the task outlives the `open` call that spawned it.
asio::awaitable<void> EventSocket::run(EventSocket socket, net::WebSocket stream) {
  auto delay = socket.settings.first_backoff;
  std::optional<net::WebSocket> current = std::move(stream);
  for (;;) {
    const auto connected_at = socket.timers->now();
    auto reading = read_connection(socket, *current);
    co_await std::move(reading);
    // Drops the old connection, which is also what lets the reconnect loop below start.
    current.reset();
    const bool asked_to_stop = co_await stopping();
    if (asked_to_stop) co_return;
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(socket.timers->now() - connected_at);
    bool wait = true;
    // A connection that lasted long enough is replaced at once and resets the delay; a shorter one
    // waits with the delay reached so far. Both sides are cut to whole seconds, so 59.9 seconds
    // does not reach a limit of 60.
    if (lasted >= std::chrono::duration_cast<std::chrono::seconds>(socket.settings.long_connection)) {
      wait = false;
      delay = socket.settings.first_backoff;
    }
    while (!current) {
      if (wait) {
        auto slept = co_await socket.timers->sleep_for(delay);
        if (!slept) co_return;
        // From 1 second with a limit of 30, the waits are 1, 2, 4, 8, 16 and then 30.
        delay = std::min(delay * 2, socket.settings.longest_backoff);
      }
      // The wait is skipped for the first attempt at most; later ones in this loop are spaced out.
      wait = true;
      auto connecting = connect(socket);
      current = co_await std::move(connecting);
      const bool stop_now = co_await stopping();
      if (stop_now) co_return;
      if (current) {
        kLog.debug("Reconnected to the data plane's event socket");
        // Events sent while there was no connection are lost to this socket, so the watcher is
        // woken to poll for what it missed.
        socket.wake.notify_one();
      }
    }
  }
}

}  // namespace qv::engine::data::cloud
