/*
 * Fetches a published key set over HTTP, decodes it and keeps it for look-ups by key id. key()
 * asks the cache first; on a miss it runs refresh() and then reads the cache again, whatever came
 * of that. refresh() calls fetch(), whose body passes through decode_body_text and keys_by_kid,
 * and stores the outcome. Two locks order the work: refresh_lock_ is taken before cache_ and held
 * for the whole exchange, while cache_ is released during the network call so that look-ups can go
 * on.
 */
#include "quarvelline/auth/jwks_key_source.h"

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/text.h"

namespace qv::auth {

namespace {

constexpr log::Target auth_log{"AUTH"};

using KeyMap = std::unordered_map<std::string, std::shared_ptr<const VerificationKey>>;

std::string from_utf16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  // Joins the two bytes at `i` into one code unit; the caller must make sure that i + 1 is within
  // the body.
  auto unit = [&](std::size_t i) {
    auto lo = static_cast<unsigned char>(b[little ? i : i + 1]);
    auto hi = static_cast<unsigned char>(b[little ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    char32_t u = unit(i);
    // A high surrogate needs a whole second unit after it, hence the test of i + 3. If that unit
    // is no low surrogate, it is left for the next pass to read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = U+1F600. The
        // extra step of 2 skips the second unit.
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    text::append_utf8(out, u);  // a lone surrogate is written as U+FFFD
  }
  // An odd length leaves one byte over, which becomes a single replacement character.
  if (i < b.size()) text::append_utf8(out, text::kReplacement);
  return out;
}

std::string from_latin1(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  // Each byte value is its own code point, so E9 becomes U+00E9, written as C3 A9. The cast
  // matters where char is signed: without it, bytes from 80 up would turn into huge code points.
  for (char c : b) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The charset parameter of a media type, lower case; none when absent or unreadable.
std::optional<std::string> charset_of(std::string_view content_type) {
  for (char c : content_type)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
    auto eq = param.find('=');
    if (eq != std::string_view::npos && lower(param.substr(0, eq)) == "charset") {
      std::string_view value = param.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower(value);
    }
    // `next` counts from the start of `rest`, so it is moved back to a position in the whole
    // value: in "text/html; q=1; charset=utf-8" the first semicolon is at 9, `next` is 4, and the
    // second is at 9 + 1 + 4 = 14.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return text::replace_invalid_utf8(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return from_utf16(body.substr(2), false);
  if (body.starts_with("\xFF\xFE")) return from_utf16(body.substr(2), true);
  std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (charset) {
    // Without a byte-order mark, plain "utf-16" is read as little-endian.
    if (*charset == "utf-16le" || *charset == "utf-16") return from_utf16(body, true);
    if (*charset == "utf-16be") return from_utf16(body, false);
    if (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "windows-1252" || *charset == "us-ascii")
      return from_latin1(body);
  }
  return text::replace_invalid_utf8(body);
}

std::shared_ptr<const VerificationKey> KeyCache::find(const std::string& kid) const {
  auto it = keys.find(kid);
  return it == keys.end() ? nullptr : it->second;
}

Result<KeyMap, std::string> keys_by_kid(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected(fmt::format("the key set is not valid JWKS JSON: {}", value.error().message()));
  const json::Value* keys = value->find("keys");
  if (!value->is_object() || !keys || !keys->is_array())
    return std::unexpected(std::string("the key set is not valid JWKS JSON: the document has no \"keys\" array"));
  KeyMap map;
  for (const json::Value& published : keys->as_array()) {
    const json::Value* kid_value = published.find("kid");
    std::string kid = kid_value && kid_value->is_string() ? kid_value->as_string() : std::string();
    auto key = VerificationKey::from_jwk(published);
    // One unusable key costs only itself, not the set. If none is usable, the result is an empty
    // map, not an error.
    if (!key) {
      auth_log.debug("Ignoring a published key this build cannot use ({}): {}", kid, key.error().message());
      continue;
    }
    // Overwrites an earlier key of the same id, but only with a usable one, because unusable keys
    // have been skipped above.
    map.insert_or_assign(std::move(kid), std::move(*key));
  }
  return map;
}

Result<std::shared_ptr<JwksKeySource>> JwksKeySource::create(boost::asio::any_io_executor executor, Options options,
                                                             const Clock& clock) {
  net::HttpClientSettings settings;
  settings.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(exchange_timeout);
  settings.max_redirects = 0;
  settings.max_body_bytes = max_body_bytes;
  settings.tls = options.tls;
  settings.log_target = std::string(auth_log.name());
  auto client = net::HttpClient::create(std::move(executor), std::move(settings));
  if (!client) return fail_wrapped("Cannot build the HTTP client for the signing keys: {}", client.error());
  // The constructor is private, so std::make_shared could not call it. The source keeps a pointer
  // to `clock`, which must outlive it.
  return std::shared_ptr<JwksKeySource>(new JwksKeySource(std::move(options), std::move(*client), clock));
}

// Null stands for a stale set, a missing id and a cancelled wait alike; key() answers all three
// with a refresh. With a period of 900 s, a set is served at an age of 899 s and no longer at 900
// s. The shared pointer keeps a key alive after the lock is released, even if a refresh replaces
// the map.
boost::asio::awaitable<std::shared_ptr<const VerificationKey>> JwksKeySource::cached_key(const std::string& kid) const {
  auto guard = co_await cache_.read();
  if (!guard) co_return nullptr;
  const KeyCache& cache = **guard;
  auto now = clock_->now_steady();
  if (cache.fetched_at && now - *cache.fetched_at < options_.refresh_period) co_return cache.find(kid);
  co_return nullptr;
}

boost::asio::awaitable<KeyLookup> JwksKeySource::key(std::string kid) const {
  if (auto found = co_await cached_key(kid)) co_return found;
  co_await refresh();
  auto guard = co_await cache_.read();
  if (!guard) co_return std::unexpected(KeySourceError::unavailable("the key look-up was cancelled"));
  const KeyCache& cache = **guard;
  // Age is not checked this time, so keys past their period still serve when the refresh failed or
  // was held back by the attempt gap.
  if (auto found = cache.find(kid)) co_return found;
  // With a set once fetched, a missing id is the token's problem; without one, the last error
  // explains why there are no keys.
  if (cache.fetched_at) co_return std::unexpected(KeySourceError::unknown_key());
  co_return std::unexpected(KeySourceError::unavailable(cache.last_error.value_or("no key set has been fetched")));
}

boost::asio::awaitable<void> JwksKeySource::refresh() const {
  auto exclusive = co_await refresh_lock_.lock();
  if (!exclusive) co_return;
  {
    auto guard = co_await cache_.write();
    if (!guard) co_return;
    auto now = clock_->now_steady();
    // Tested under refresh_lock_, so callers that queued behind a running fetch return here
    // instead of repeating it. With a gap of 30 s and an attempt that ended at second 2, the next
    // may start at second 32.
    if ((*guard)->last_attempt && now - *(*guard)->last_attempt < options_.min_attempt_gap) co_return;
    // Stamped at the start too, so that an attempt whose request goes away still counts.
    (*guard)->last_attempt = now;
  }
  auto fetched = co_await fetch();
  auto guard = co_await cache_.write();
  if (!guard) co_return;
  KeyCache& cache = **guard;
  auto now = clock_->now_steady();
  // Stamped again so that the gap also counts from the end of a slow exchange.
  cache.last_attempt = now;
  if (fetched) {
    auth_log.debug("Fetched {} signing key(s) from {}", fetched->size(), options_.url);
    cache.keys = std::move(*fetched);
    cache.fetched_at = now;
    cache.last_error.reset();
  } else {
    if (cache.fetched_at)
      auth_log.warn("Could not refresh the signing keys from {} ({}); continuing with the cached ones", options_.url,
                    fetched.error());
    else
      auth_log.error("Could not fetch the signing keys from {}: {}", options_.url, fetched.error());
    // The keys and fetched_at stay untouched, so an expired set remains expired and later look-ups
    // try again once the gap has passed.
    cache.last_error = std::move(fetched.error());
  }
}

// Reduces every failure to one line of text, which refresh() logs and stores as last_error.
boost::asio::awaitable<Result<KeyMap, std::string>> JwksKeySource::fetch() const {
  auto response = co_await client_.get(options_.url);
  if (!response) {
    const net::NetError& e = response.error();
    switch (e.kind()) {
      case net::NetError::Kind::invalid_request: co_return std::unexpected(std::string("builder error"));
      case net::NetError::Kind::cancelled: co_return std::unexpected(std::string("the key-set request was cancelled"));
      case net::NetError::Kind::body:
      case net::NetError::Kind::too_large:
        co_return std::unexpected(fmt::format("the key set's body could not be read: {}", e.message()));
      default: co_return std::unexpected(fmt::format("error sending request for url ({})", options_.url));
    }
  }
  int status = response->status;
  if (status >= 400 && status <= 499)
    co_return std::unexpected(fmt::format("HTTP status client error ({} {}) for url ({})", status,
                                          net::status_reason(status), options_.url));
  if (status >= 500 && status <= 599)
    co_return std::unexpected(fmt::format("HTTP status server error ({} {}) for url ({})", status,
                                          net::status_reason(status), options_.url));
  // Statuses outside 400 to 599 are not judged by number; the body must then prove to be a key
  // set.
  std::string text = decode_body_text(response->body, response->headers.get("Content-Type"));
  co_return keys_by_kid(text);
}

boost::asio::awaitable<KeyCache> JwksKeySource::snapshot() const {
  auto guard = co_await cache_.read();
  // A cancelled wait yields an empty cache, which looks the same as one never filled.
  if (!guard) co_return KeyCache{};
  co_return **guard;
}

}  // namespace qv::auth
