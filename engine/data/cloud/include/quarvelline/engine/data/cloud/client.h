#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/net/http_client.h"
#include "quarvelline/base/net/tls.h"
#include "quarvelline/engine/data/cloud/messages.h"
#include "quarvelline/engine/data/repository/repository_error.h"

namespace qv::engine::data::cloud {

enum class DataPlaneErrorKind : std::uint8_t { unreachable, refused };

// Why a data plane call gave no usable answer: it could not be reached (or its answer could
// not be read), or it refused with a status outside 200..299.
class DataPlaneError : public TabledError<DataPlaneError, DataPlaneErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::unreachable, "The data plane could not be reached: {}"},  // what went wrong
      Form{Kind::refused, "{}"},                                           // the refusal's message
  };

  static DataPlaneError unreachable(std::string text) { return {of<Kind::unreachable>, std::move(text)}; }
  static DataPlaneError refused(std::string reason, std::string message, std::uint16_t status) {
    DataPlaneError e{of<Kind::refused>, std::move(message)};
    e.reason_ = std::move(reason);
    e.status_ = status;
    return e;
  }

  // Unreachable: what went wrong; refused: the data plane's message.
  const std::string& text() const { return word(0); }
  const std::string& reason() const { return reason_; }
  std::uint16_t status() const { return status_; }

  friend bool operator==(const DataPlaneError&, const DataPlaneError&) = default;

 private:
  using TabledError::TabledError;

  std::string reason_;
  std::uint16_t status_ = 0;
};

// The bounds of the client's exchanges. Each has the value the engine runs with; tests
// shorten them.
struct DataPlaneSettings {
  // One request to the data plane, from connecting to the end of the answer's body.
  std::chrono::milliseconds exchange_timeout{30000};
  // An object's GET: the answer's head must arrive within this, and after it no pause between
  // two pieces of the body may be longer.
  std::chrono::milliseconds object_head_timeout{30000};
  std::chrono::milliseconds object_idle_timeout{30000};
  // No object is taken beyond this size, whatever its task announces.
  std::uint64_t max_object_bytes = 1024ULL * 1024 * 1024;
  net::TlsSettings tls{};
};

// One object's GET as the object store streams it: the bytes go to `on_bytes` as they arrive
// (an error stops the fetch), never more than `max_bytes`, and nothing after `deadline`.
struct ObjectFetch {
  std::uint64_t max_bytes = 0;
  async::Timers::TimePoint deadline = async::Timers::TimePoint::max();
  std::function<Status<>(std::string_view bytes)> on_bytes;
};

// The engine's client of the cloud data plane, built once from the configured base URL and
// shared by every download. Requests to the data plane carry the caller's bearer token (only
// over https, or http to this machine; never to a redirect's target); object GETs carry none.
class DataPlaneClient {
 public:
  // Fails only when the TLS settings cannot be applied.
  static Result<std::shared_ptr<const DataPlaneClient>> create(std::string_view base_url,
                                                               boost::asio::any_io_executor executor,
                                                               std::shared_ptr<async::Timers> timers,
                                                               DataPlaneSettings settings = {});

  // The configured base URL without trailing "/".
  const std::string& base_url() const { return base_url_; }
  // The event socket: the base URL with ws:// for http and wss:// for https, then "/v1/events".
  const std::string& events_url() const { return events_url_; }
  const net::HttpClient& http_client() const { return http_; }
  async::Timers& timers() const { return *timers_; }
  const std::shared_ptr<async::Timers>& shared_timers() const { return timers_; }
  const DataPlaneSettings& settings() const { return settings_; }

  // One attempt, bounded by the exchange time-out. An answer whose head arrived but whose body
  // did not is answered with an empty body.
  boost::asio::awaitable<Result<net::HttpResponse, net::NetError>> request(std::string method, std::string url,
                                                                           std::string token,
                                                                           std::optional<json::Value> body) const;
  // The request to base_url + path, once more at once after a connection failure; the body of
  // a success as JSON (null when it is not JSON), a refusal as `refused`.
  boost::asio::awaitable<Result<json::Value, DataPlaneError>> send(std::string method, std::string path,
                                                                   std::string token,
                                                                   std::optional<json::Value> body) const;

  boost::asio::awaitable<Result<Accepted, DataPlaneError>> submit_manifest(std::string token,
                                                                           std::vector<ManifestSeries> series) const;
  boost::asio::awaitable<Result<Statuses, DataPlaneError>> task_statuses(std::string token,
                                                                         std::vector<std::string> ids) const;

  // GETs an object's URL (no Authorization header, one attempt) and streams its body to the
  // fetch's sink, within the head and idle time-outs, the size bound and the deadline.
  boost::asio::awaitable<Status<DataPlaneError>> fetch_object(std::string url, ObjectFetch fetch) const;

  // The repository's Cloud error: "{display} ({code})", the code "data_plane_unavailable" for
  // an unreachable data plane, else the refusal's reason.
  static repository::RepositoryError unavailable_error(DataPlaneError error);

 private:
  DataPlaneClient(std::string base, std::string events, net::HttpClient http, std::shared_ptr<async::Timers> timers,
                  DataPlaneSettings settings)
      : base_url_(std::move(base)), events_url_(std::move(events)), http_(std::move(http)),
        timers_(std::move(timers)), settings_(std::move(settings)) {}

  std::string base_url_;
  std::string events_url_;
  net::HttpClient http_;
  std::shared_ptr<async::Timers> timers_;
  DataPlaneSettings settings_;
};

// The base URL with every trailing "/" removed, and its event socket's URL.
std::string trimmed_base_url(std::string_view base_url);
std::string events_url_of(std::string_view trimmed_base);

}  // namespace qv::engine::data::cloud
