#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>

#include "quarvelline/auth/key_source.h"
#include "quarvelline/base/async/mutex.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/net/http_client.h"

namespace qv::auth {

// The keys of the last key set fetched, with when it was fetched and attempted.
struct KeyCache {
  std::optional<std::string> last_error{};
  std::optional<std::chrono::steady_clock::time_point> fetched_at{};
  std::optional<std::chrono::steady_clock::time_point> last_attempt{};
  std::unordered_map<std::string, std::shared_ptr<const VerificationKey>> keys{};

  std::shared_ptr<const VerificationKey> find(const std::string& kid) const;
};

// The identity provider's published signing keys, fetched on demand from one address and cached
// by key id. A cached set younger than the refresh period is served without network work; an
// older one, or a key id it lacks, starts a refresh, at most one at a time and at most one per
// `min_attempt_gap` (counted from the start and from the end of the last attempt). A failed
// refresh keeps the keys it had.
class JwksKeySource final : public KeySource {
 public:
  struct Options {
    std::string url{};
    std::chrono::seconds refresh_period{900};
    std::chrono::seconds min_attempt_gap{30};
    // Trust anchors for https key sets (the system store by default).
    net::TlsSettings tls{};
  };

  // Fails when the HTTP client (10 s per exchange, no redirects, 1 MiB bodies) cannot be built.
  static Result<std::shared_ptr<JwksKeySource>> create(boost::asio::any_io_executor executor, Options options,
                                                       const Clock& clock);

  boost::asio::awaitable<KeyLookup> key(std::string kid) const override;

  const std::string& url() const { return options_.url; }
  // A copy of the cache as it is now (for diagnostics and tests).
  boost::asio::awaitable<KeyCache> snapshot() const;

  static constexpr std::size_t max_body_bytes = 1024 * 1024;
  static constexpr std::chrono::seconds exchange_timeout{10};

 private:
  JwksKeySource(Options options, net::HttpClient client, const Clock& clock)
      : options_(std::move(options)), client_(std::move(client)), clock_(&clock) {}

  boost::asio::awaitable<std::shared_ptr<const VerificationKey>> cached_key(const std::string& kid) const;
  boost::asio::awaitable<void> refresh() const;
  boost::asio::awaitable<Result<std::unordered_map<std::string, std::shared_ptr<const VerificationKey>>, std::string>>
  fetch() const;

  Options options_;
  net::HttpClient client_;
  const Clock* clock_;
  async::RwLock<KeyCache> cache_{};
  async::AsyncMutex refresh_lock_{};
};

// The key map of a key-set text: every usable key under its "kid" ("" without one), the last
// usable key of an id winning; or why the text is not a key set.
Result<std::unordered_map<std::string, std::shared_ptr<const VerificationKey>>, std::string> keys_by_kid(
    std::string_view text);

// A response body as UTF-8: a byte-order mark decides, else the charset of `content_type`,
// else UTF-8; undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace qv::auth
