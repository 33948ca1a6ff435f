/*
 * Talks to the data plane over HTTP and streams corpus objects from storage into a caller's sink.
 * Manifests and status queries pass through send, which retries a connection failure once and
 * turns the reply into JSON or an error, and below it request, which bounds a single exchange in
 * time. fetch_object goes its own way, without a token, and a watchdog ends it when it stalls.
 * Both kinds of exchange race against a timer and share a small locked record with their
 * callbacks, so that what had arrived is still known when the exchange fails or loses the race.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/engine/data/cloud/client.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/async/select.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/net/url.h"

namespace qv::engine::data::cloud {
namespace {

namespace asio = boost::asio;
using repository::RepositoryError;
using Kind = net::NetError::Kind;

constexpr log::Target kLog("REPOSITORY");
// The largest reply of the data plane's own routes that is read (status lists of many tasks
// fit well below it); objects have their own bound.
constexpr std::size_t kMostReplyBytes = 64 * 1024 * 1024;

// A code without a known phrase still yields a text: the number, then the placeholder.
std::string status_text(int status) {
  const std::string_view phrase = net::status_reason(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Whole seconds are written as seconds: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
std::string millis_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// What an exchange learnt before it ended: the answer's head, once it arrived.
struct HeadSeen {
  // Guards the fields below: the head sink writes them while the exchange runs, and request reads
  // them after the race.
  std::mutex mutex;
  std::optional<net::HttpResponse> head;
  std::uint64_t bytes = 0;
};

// The head and every piece of an object's body, counted as they come, so that the fetch's
// watchdog can tell a slow object from a stalled one.
struct FetchProgress {
  std::mutex mutex;
  bool head = false;
  int status = 0;
  std::uint64_t bytes = 0;
  // Compared for change by watch_fetch; a new count means that something arrived since its last
  // look.
  std::uint64_t pieces = 0;
  bool over = false;
};

// The request of an object: its head refused outside 200..299, its body handed to the fetch's
// sink piece by piece, never more than the fetch's bound.
net::HttpRequest object_request(std::string url, const ObjectFetch& fetch,
                                const std::shared_ptr<FetchProgress>& progress) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.max_body_bytes = static_cast<std::size_t>(fetch.max_bytes);
  request.head_sink = [progress](const net::HttpResponse& head) -> Status<> {
    std::lock_guard lock(progress->mutex);
    // Set before the status is judged, so that a refused answer still counts as an answer in
    // fetch_object.
    progress->head = true;
    progress->status = head.status;
    kLog.debug("Object storage answered {}", status_text(head.status));
    // Failing here keeps the body of an error answer out of the caller's sink. fetch_object
    // recognises this message by its opening words, so the two texts must change together.
    if (head.status < 200 || head.status > 299) return fail("object storage answered {}", status_text(head.status));
    return {};
  };
  // The sink runs after object_request has returned, so it holds its own copies of the bound and
  // the caller's callback instead of the reference to the fetch.
  request.body_sink = [progress, max = fetch.max_bytes, sink = fetch.on_bytes](std::string_view piece) -> Status<> {
    {
      std::lock_guard lock(progress->mutex);
      // The count stays at or below max, so the subtraction cannot wrap, whereas a sum could
      // overflow. With a bound of 100 and 90 taken, a piece of 10 passes and one of 11 is refused
      // whole.
      if (piece.size() > max - progress->bytes) {
        progress->over = true;
        return fail("the object is larger than {} bytes", max);
      }
      progress->bytes += piece.size();
      ++progress->pieces;
    }
    // Called after the lock is released, so that a slow sink does not hold up the watchdog's look
    // at the counters.
    return sink(piece);
  };
  return request;
}

enum class FetchStop : std::uint8_t { head, idle, deadline, cancelled };

// Ends when the fetch stalls: no head within the head time-out, then no new piece within the
// idle time-out, or when `cap` is reached.
asio::awaitable<FetchStop> watch_fetch(async::Timers& timers, std::shared_ptr<FetchProgress> seen, DataPlaneSettings s,
                                       async::Timers::TimePoint cap) {
  // These hold what the last look found. The task wakes only when a window ends, not at each
  // piece: with an idle time-out of 30 s, a piece that comes 1 s into a window renews it at 30 s,
  // and the silence after it is noticed at 60 s.
  bool head = false;
  std::uint64_t pieces = 0;
  auto due = std::min(timers.deadline_after(s.object_head_timeout), cap);
  for (;;) {
    auto slept = co_await timers.sleep_until(due);
    if (!slept) co_return FetchStop::cancelled;
    bool head_now = false;
    std::uint64_t pieces_now = 0;
    {
      std::lock_guard lock(seen->mutex);
      head_now = seen->head;
      pieces_now = seen->pieces;
    }
    // Tested before progress, so that an object still arriving is also stopped at the cap.
    if (timers.now() >= cap) co_return FetchStop::deadline;
    if (head_now != head || pieces_now != pieces) {
      head = head_now;
      pieces = pieces_now;
      due = std::min(timers.deadline_after(s.object_idle_timeout), cap);
      continue;
    }
    // Nothing changed during a whole window: with a head the body has stalled, without one the
    // storage has not answered.
    co_return head ? FetchStop::idle : FetchStop::head;
  }
}

// Turns a reply into its record. A reply of the wrong shape becomes an unreachable error, the same
// kind as no answer; `context` names the record in the message.
template <class T>
Result<T, DataPlaneError> read_record(const json::Value& value, std::string_view context) {
  auto read = json::read_from_value<T>(value);
  if (!read) {
    return std::unexpected(DataPlaneError::unreachable(
        fmt::format("the {} the service sent could not be read: {}", context, read.error().message())));
  }
  return std::move(*read);
}

}  // namespace

std::string trimmed_base_url(std::string_view base_url) {
  // Paths are appended with their own leading slash, so every trailing one goes; a base of slashes
  // alone becomes empty.
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Swaps http for ws and https for wss, then appends the event route. Another scheme, or a base
// without "://", is kept as it is. Expects a base without a trailing slash, as trimmed_base_url
// returns it.
std::string events_url_of(std::string_view base) {
  std::string events(base);
  if (const auto at = base.find("://"); at != std::string_view::npos) {
    const std::string_view scheme = base.substr(0, at);
    const std::string_view rest = base.substr(at + 3);
    if (scheme == "http") events = "ws://" + std::string(rest);
    if (scheme == "https") events = "wss://" + std::string(rest);
  }
  return events + "/v1/events";
}

Result<std::shared_ptr<const DataPlaneClient>> DataPlaneClient::create(std::string_view base_url,
                                                                       asio::any_io_executor executor,
                                                                       std::shared_ptr<async::Timers> timers,
                                                                       DataPlaneSettings settings) {
  if (!timers) return fail("The data plane client needs its timers");
  net::HttpClientSettings http;
  // Every bound is the client's own, on the injected timers; redirects are not followed, so a
  // token never travels to another address.
  http.max_redirects = 0;
  // The client serves both JSON replies and objects, so its bound covers the larger need: an
  // object bound of 10 MiB still gives 64 MiB here, one of 2 GiB gives 2 GiB. Each request then
  // sets its own bound.
  http.max_body_bytes = std::max<std::uint64_t>(settings.max_object_bytes, 64ULL * 1024 * 1024);
  http.tls = settings.tls;
  http.log_target = std::string(kLog.name());
  auto client = net::HttpClient::create(std::move(executor), std::move(http));
  if (!client) return std::unexpected(client.error());
  std::string base = trimmed_base_url(base_url);
  // Derived before the base is moved into the client below.
  std::string events = events_url_of(base);
  return std::shared_ptr<const DataPlaneClient>(
      new DataPlaneClient(std::move(base), std::move(events), std::move(*client), std::move(timers), std::move(settings)));
}

// Runs one exchange within the exchange time-out. Once a head has arrived, its status counts as
// the answer even if the body fails or time runs out; otherwise the caller gets a network error.
asio::awaitable<Result<net::HttpResponse, net::NetError>> DataPlaneClient::request(std::string method, std::string url,
                                                                                   std::string token,
                                                                                   std::optional<json::Value> body) const {
  using Out = Result<net::HttpResponse, net::NetError>;
  net::HttpRequest request;
  request.method = std::move(method);
  // Copied, not moved, because the error messages below still name the address.
  request.url = url;
  request.max_body_bytes = kMostReplyBytes;
  request.headers.add("Authorization", fmt::format("Bearer {}", token));
  if (body) {
    request.headers.add("Content-Type", "application/json");
    request.body = json::dump(*body);
  }
  auto seen = std::make_shared<HeadSeen>();
  request.head_sink = [seen](const net::HttpResponse& head) -> Status<> {
    std::lock_guard lock(seen->mutex);
    seen->head = head;
    return {};
  };
  const auto deadline = timers_->deadline_after(settings_.exchange_timeout);
  auto exchange = http_.send(std::move(request));
  // Index 0 of the result is the exchange's outcome, index 1 the timer's.
  auto racing = async::select_biased(std::move(exchange), timers_->sleep_until(deadline));
  auto first = co_await std::move(racing);
  std::optional<net::HttpResponse> head;
  {
    std::lock_guard lock(seen->mutex);
    head = seen->head;
  }
  if (first.index() == 0) {
    Out& answered = std::get<0>(first);
    if (answered) co_return std::move(answered);
    // The head came, the body did not: the answer counts without a body.
    if (head && (answered.error().kind() == Kind::body || answered.error().kind() == Kind::too_large)) {
      // The status is still of use to send, which can report a 403 with its default texts.
      // Clearing the body keeps a fragment from being taken for the whole reply.
      head->body.clear();
      co_return std::move(*head);
    }
    co_return std::move(answered);
  }
  // A sleep that ended with an error means cancellation, not time-out. It is tested before the
  // head, so that a cancelled request is not reported as answered.
  if (!std::get<1>(first)) {
    co_return Out(std::unexpect, net::NetError(Kind::cancelled, fmt::format("the request to {} was cancelled", url)));
  }
  if (head) {
    head->body.clear();
    co_return std::move(*head);
  }
  co_return Out(std::unexpect, net::NetError(Kind::timeout, fmt::format("the request to {} did not complete within {}",
                                                                         url, millis_text(settings_.exchange_timeout))));
}

asio::awaitable<Result<json::Value, DataPlaneError>> DataPlaneClient::send(std::string method, std::string path,
                                                                           std::string token,
                                                                           std::optional<json::Value> body) const {
  using Out = Result<json::Value, DataPlaneError>;
  const std::string url = base_url_ + path;
  kLog.debug("{} {}", method, url);
  // Method, address, token and body are passed as copies because a second attempt may need them
  // again.
  auto attempt = request(method, url, token, body);
  auto answer = co_await std::move(attempt);
  // Other errors are not retried. Each attempt starts its own deadline, so one call can last up to
  // two exchange time-outs.
  if (!answer && answer.error().is_connection_failure()) {
    kLog.debug("{} {}: retrying once after a connection failure: {}", method, url, answer.error().message());
    auto again = request(method, url, token, body);
    answer = co_await std::move(again);
  }
  if (!answer) co_return Out(std::unexpect, DataPlaneError::unreachable(fmt::format("{}: {}", url, answer.error().message())));
  json::Value value;
  // A body that is not JSON leaves the default value and is no error yet: after a 2xx status
  // read_record judges it, and a refusal falls back on the texts below.
  if (auto parsed = json::parse_value(answer->body)) value = std::move(*parsed);
  const int status = answer->status;
  if (status >= 200 && status <= 299) co_return std::move(value);
  // A 429 with {"message":"too many","details":{"reason":"quota"}} gives the reason "quota" and
  // the message "too many". A missing or non-text member leaves "unknown" or the status text in
  // its place.
  std::string reason = "unknown";
  if (const json::Value* details = value.find("details"); details != nullptr && details->is_object()) {
    if (const json::Value* r = details->find("reason"); r != nullptr && r->is_string()) reason = r->as_string();
  }
  std::string message;
  if (const json::Value* m = value.find("message"); m != nullptr && m->is_string()) {
    message = m->as_string();
  } else {
    message = fmt::format("the data plane answered {}", status_text(status));
  }
  kLog.info("{} refused: {} ({})", url, status_text(status), reason);
  // Clamped before narrowing to 16 bits, where 70000 would otherwise wrap to 4464.
  co_return Out(std::unexpect, DataPlaneError::refused(std::move(reason), std::move(message),
                                                       static_cast<std::uint16_t>(std::clamp(status, 0, 65535))));
}

// A refusal or connection error from send is handed on unchanged; only a 2xx reply is read as an
// acceptance.
asio::awaitable<Result<Accepted, DataPlaneError>> DataPlaneClient::submit_manifest(std::string token,
                                                                                   std::vector<ManifestSeries> series) const {
  auto sending = send("POST", "/v1/manifest", token, manifest_body(series));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return read_record<Accepted>(*sent, "manifest acceptance");
}

// The statuses are returned as the data plane sent them; matching them to the ids asked for is
// left to the caller.
asio::awaitable<Result<Statuses, DataPlaneError>> DataPlaneClient::task_statuses(std::string token,
                                                                                 std::vector<std::string> ids) const {
  auto sending = send("POST", "/v1/tasks/status", token, task_status_body(ids));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return read_record<Statuses>(*sent, "task statuses");
}

// Success means only that the exchange ended without an error; no digest is checked here. On
// failure the sink may already have taken part of the object, which the caller has to discard.
asio::awaitable<Status<DataPlaneError>> DataPlaneClient::fetch_object(std::string url, ObjectFetch fetch) const {
  using Out = Status<DataPlaneError>;
  kLog.debug("Fetching a corpus object from object storage");
  const auto unfetched = [](std::string why) {
    return Out(std::unexpect, DataPlaneError::unreachable(fmt::format("the object could not be fetched: {}", why)));
  };
  const auto unread = [](std::string why) {
    return Out(std::unexpect, DataPlaneError::unreachable(fmt::format("the object could not be read: {}", why)));
  };
  auto parsed = net::Url::parse(url);
  if (!parsed) co_return unfetched(parsed.error().message());
  // Plain http is accepted only for a loopback host; anything else must be https.
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && parsed->is_loopback())) {
    co_return unfetched(fmt::format("{} is not an https address", url));
  }

  auto progress = std::make_shared<FetchProgress>();
  net::HttpRequest request = object_request(url, fetch, progress);

  auto exchange = http_.send(std::move(request));
  // The watchdog sees the exchange only through the shared progress record, and the fetch's
  // deadline is its cap.
  auto racing = async::select_biased(std::move(exchange), watch_fetch(*timers_, progress, settings_, fetch.deadline));
  auto first = co_await std::move(racing);
  if (first.index() == 1) {
    // Each stop returns, so the code below runs only when the exchange itself finished first.
    switch (std::get<1>(first)) {
      case FetchStop::head: co_return unfetched(fmt::format("object storage sent no answer within {}", millis_text(settings_.object_head_timeout)));
      case FetchStop::idle: co_return unread(fmt::format("nothing arrived for {}", millis_text(settings_.object_idle_timeout)));
      case FetchStop::deadline: co_return unread("the time for the download ran out");
      case FetchStop::cancelled: co_return unread("the fetch was cancelled");
    }
  }
  auto& answered = std::get<0>(first);
  bool head = false;
  {
    std::lock_guard lock(progress->mutex);
    // Decides the wording of a failure: "could not be fetched" before an answer, "could not be
    // read" after one.
    head = progress->head;
  }
  if (!answered) {
    if (!head) co_return unfetched(answered.error().message());
    if (answered.error().kind() == Kind::body) {
      // Refused at the head (a status outside 200..299) or by the sink: the sink's own words.
      if (answered.error().message().starts_with("object storage answered")) {
        co_return Out(std::unexpect, DataPlaneError::unreachable(answered.error().message()));
      }
    }
    co_return unread(answered.error().message());
  }
  co_return Out{};
}

// Puts a short code in brackets after the message: a fixed one when the data plane was
// unreachable, otherwise its own reason, as in "too many (quota)".
RepositoryError DataPlaneClient::unavailable_error(DataPlaneError error) {
  const std::string code = error.kind() == DataPlaneError::Kind::unreachable ? "data_plane_unavailable" : error.reason();
  return RepositoryError::cloud(fmt::format("{} ({})", error.message(), code));
}

// The members are set in ascending order by hand, so a new one belongs at its alphabetical place.
// The series and their months keep the order given; no series gives an empty list.
json::Value manifest_body(const std::vector<ManifestSeries>& series) {
  json::Array list;
  for (const ManifestSeries& s : series) {
    json::Array months;
    for (const std::string& m : s.months) months.emplace_back(m);
    json::Object one;
    one.set("interval", json::Value(s.interval));
    one.set("months", json::Value(std::move(months)));
    one.set("ticker", json::Value(s.ticker));
    list.emplace_back(std::move(one));
  }
  json::Object body;
  body.set("series", json::Value(std::move(list)));
  return json::Value(std::move(body));
}

// Ids are neither sorted nor freed of duplicates; none gives {"ids":[]}.
json::Value task_status_body(const std::vector<std::string>& ids) {
  json::Array list;
  for (const std::string& id : ids) list.emplace_back(id);
  json::Object body;
  body.set("ids", json::Value(std::move(list)));
  return json::Value(std::move(body));
}

}  // namespace qv::engine::data::cloud
