/*
 * Vets and reads requests on an HTTP/1.1 connection's own stream and buffer. Bytes pass from the
 * socket into the shared read buffer, from there into the parser, and bytes not yet consumed stay
 * buffered for the next reader. The head checks return a sentence when they refuse and nothing
 * when the request may go on. A body is pulled piece by piece, its waits bounded by a deadline
 * that grows with the bytes received, and its first failure is kept and repeated to later reads.
 * The preface check comes before parsing, since it only looks at the buffer and consumes nothing.
 */
#include "http1_request.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "h2_session.h"
#include "quarvelline/base/wipe.h"

namespace qv::net::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Awaiting with this token yields the error code as the first tuple element instead of throwing
// it, so an end of stream or a timeout is handled by ordinary branches.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A Host value is a host (a name, an IPv4 address or a bracketed IPv6 one) and an optional
// port: no white space, no control characters, nothing a proxy could read another way.
bool valid_host(std::string_view value) {
  // Only characters are checked, not structure. '/', '?', '#' and '@' are left out because they
  // would end the host or begin another part of an address. An empty value passes.
  constexpr std::string_view allowed = "-._~!$&'()*+,;=%:[]";
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    if (!alnum && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Splits a comma-separated header list into its trimmed, non-empty items.
std::vector<std::string_view> list_items(std::string_view text) {
  // The items are views into `text`, which must outlive them. ", chunked,," gives the single item
  // "chunked".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The scheme a target begins with ("http" of "http://..."), if it begins with one.
std::optional<std::string_view> scheme_of(std::string_view target) {
  // "example.com:443" also yields a scheme, "example.com", because dots are allowed;
  // to_origin_form sorts that case out. "/a:b" yields none, as '/' is no letter.
  const auto colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, colon);
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

}  // namespace

// With a grace of 5 s, a rate of 1000 and 3000 bytes received, 3 s are earned; if 2 s were already
// spent waiting, this wait may last 6 s. Once the time waited exceeds what was earned, the result
// lies in the past. Pair it with end_wait(), which adds the elapsed time to `waited_`.
Pace::Clock::time_point Pace::begin_wait(std::size_t received) {
  waiting_since_ = Clock::now();
  if (rate_ == 0) return request_deadline_;
  const auto earned = std::chrono::milliseconds(received * 1000 / rate_);
  const auto allowance = std::chrono::duration_cast<Clock::duration>(grace_ + earned) - waited_;
  return std::min(request_deadline_, waiting_since_ + allowance);
}

// The order matters: the limit, timeout and end-of-stream codes are picked out first, because the
// category test below takes what remains of the HTTP parser's errors as malformed. Errors of other
// categories, such as a socket's, count as a client that is gone.
ReadFault fault_of(const boost::system::error_code& ec) {
  if (!ec) return ReadFault::none;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return ReadFault::head_too_large;
  if (ec == http::error::body_limit) return ReadFault::body_too_large;
  if (ec == beast::error::timeout) return ReadFault::timeout;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return ReadFault::gone;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return ReadFault::malformed;
  return ReadFault::gone;
}

std::optional<std::string_view> framing_fault(const ServerRequestHead& head) {
  std::size_t hosts = 0;
  bool bad_host = false;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : head.headers.fields()) {
    if (iequals(name, "Host")) {
      ++hosts;
      bad_host = bad_host || !valid_host(value);
    }
    if (iequals(name, "Transfer-Encoding")) {
      for (auto item : list_items(value)) codings.push_back(item);
      // An empty field still counts as a coding. Otherwise "chunked" beside an empty
      // Transfer-Encoding would leave one item and be accepted.
      if (list_items(value).empty()) codings.push_back({});
    }
  }
  if (hosts > 1) return "The request has more than one Host header";
  if (hosts == 0 && head.version >= 11) return "The request has no Host header";
  if (bad_host) return "The request's Host header is not a host";
  if (head.headers.contains("Transfer-Encoding")) {
    if (head.version < 11 || codings.size() != 1 || !iequals(codings.front(), "chunked")) {
      return "The request's Transfer-Encoding is not supported";
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> to_origin_form(ServerRequestHead& head) {
  constexpr std::string_view fault = "The request target is not an http address of a host";
  const auto scheme = scheme_of(head.target);
  if (!scheme) return std::nullopt;  // a path, "*", or an authority (of a CONNECT): left to the service
  const bool http_scheme = iequals(*scheme, "http") || iequals(*scheme, "https");
  const auto parsed = boost::urls::parse_absolute_uri(head.target);
  if (!http_scheme) {
    // An address of another scheme is no resource of ours; a host and a port (an authority) is left as it is.
    if (parsed && parsed->has_authority()) return fault;
    return std::nullopt;
  }
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) return fault;
  if (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') return fault;
  const std::string_view port = parsed->port();
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return fault;
  const std::string authority(parsed->encoded_authority());
  if (!valid_host(authority)) return fault;
  std::string target = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  if (parsed->has_query()) {
    target += '?';
    target += std::string_view(parsed->encoded_query());
  }
  // `parsed` and `scheme` are views into head.target, so the new target and the authority had to
  // be copied into strings of their own before this assignment.
  head.target = std::move(target);
  head.headers.set("Host", authority);
  return std::nullopt;
}

// The returned view points into `piece_` and holds until the next read. An empty view means the
// body is complete.
asio::awaitable<Result<std::string_view, BodyFault>> StreamedBody::read(std::size_t max) {
  if (fault_) co_return std::unexpected(*fault_);
  if (stream_ == nullptr) co_return std::unexpected(BodyFault{500, "The request body is no longer readable"});
  if (parser_->is_done()) co_return std::string_view{};
  // A `max` of 0 is raised to 1, since an empty piece would be taken for the end of the body.
  piece_.resize(std::clamp<std::size_t>(max, 1, 64 * 1024));
  auto& body = parser_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  body.more = true;
  // The parser lowers body.size as it fills the piece: of 4096 bytes with 4000 still free, 96 have
  // been written.
  const auto got = [&] { return piece_.size() - body.size; };
  for (;;) {
    if (parser_->is_done()) {
      if (got() > 0) co_return std::string_view(piece_.data(), got());
      co_return std::string_view{};
    }
    if (buffer_->size() > 0) {
      boost::system::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_->data(), ec);
      } catch (const std::exception&) {
        co_return fail_with(ReadFault::malformed);
      }
      buffer_->consume(used);
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) co_return fail_with(fault_of(ec));
      // The piece is full. Bytes that did not fit were not consumed and stay in the buffer for the
      // next call.
      if (ec == http::error::need_buffer) co_return std::string_view(piece_.data(), got());
      if (parser_->is_done()) continue;
      // What arrived is handed on at once; only an empty piece waits for more.
      if (ec == http::error::need_more || used == 0 || buffer_->size() == 0) {
        if (got() > 0) co_return std::string_view(piece_.data(), got());
      } else {
        continue;
      }
    }
    // What the parser leaves unconsumed here is an incomplete chunk line or trailer, hence the
    // 431. The check also keeps the size of the read below above zero.
    if (buffer_->size() >= cap_) co_return fail_with(ReadFault::head_too_large);
    stream_->expires_at(pace_.begin_wait(arrived_));
    auto [ec, n] = co_await stream_->async_read_some(
        buffer_->prepare(std::min<std::size_t>(64 * 1024, cap_ - buffer_->size())), use_tuple);
    pace_.end_wait();
    stream_->expires_never();
    buffer_->commit(n);
    arrived_ += n;
    if (ec == asio::error::eof) {
      boost::system::error_code eof_ec;
      parser_->put_eof(eof_ec);
      if (!parser_->is_done()) co_return fail_with(ReadFault::gone);
      continue;
    }
    if (ec) co_return fail_with(fault_of(ec) == ReadFault::timeout ? ReadFault::timeout : ReadFault::gone);
  }
}

void StreamedBody::detach() {
  // This must be taken before `parser_` is cleared, because finished() answers from it afterwards.
  finished_ = parser_ != nullptr && parser_->is_done();
  stream_ = nullptr;
  buffer_ = nullptr;
  parser_ = nullptr;
}

Result<std::string_view, BodyFault> StreamedBody::fail_with(ReadFault fault) {
  switch (fault) {
    case ReadFault::body_too_large: fault_ = BodyFault{413, too_large_}; break;
    case ReadFault::head_too_large:
      fault_ = BodyFault{431, "The chunk extensions or trailer of the request are too large"};
      break;
    case ReadFault::timeout: fault_ = BodyFault{408, "The request body did not arrive in time"}; break;
    case ReadFault::malformed: fault_ = BodyFault{400, "The request body is malformed"}; break;
    default: fault_ = BodyFault{400, "The client ended the request before its body was complete"}; break;
  }
  return std::unexpected(*fault_);
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(TcpStream& stream,
                                                                            asio::mutable_buffer into) {
  boost::system::error_code ec;
  if (stream.socket().available(ec) > 0 && !ec) {
    const std::size_t n = stream.socket().read_some(into, ec);
    // If the bytes reported are not there after all, the read falls through to the wait. An error
    // from available() takes that path too.
    if (ec != asio::error::would_block) co_return std::pair(ec, n);
  }
  auto [wec, n] = co_await stream.async_read_some(into, use_tuple);
  co_return std::pair(wec, n);
}

asio::awaitable<bool> read_preface(TcpStream& stream, ReadBuffer& buffer, std::size_t cap,
                                   const std::function<bool()>& gives_way) {
  const auto preface = h2_preface;
  for (;;) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto n = std::min(have.size(), preface.size());
    // An empty buffer or "PRI" matches so far and needs more bytes, while "GET" differs at once
    // and ends the wait. True therefore means decided, not that HTTP/2 was found; holds_preface()
    // tells which.
    if (have.substr(0, n) != preface.substr(0, n) || n == preface.size()) co_return true;
    // What arrives beyond the preface (or instead of it) stays in the buffer for whichever
    // protocol reads on, within the head limit.
    const std::size_t want =
        std::max(preface.size() - n, std::min<std::size_t>(16 * 1024, cap - std::min(cap, have.size())));
    if (gives_way()) co_return false;
    auto [ec, got] = co_await read_some(stream, buffer.prepare(want));
    buffer.commit(got);
    if (ec) co_return false;
  }
}

bool holds_preface(const ReadBuffer& buffer) {
  const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
  return have.starts_with(h2_preface);
}

asio::awaitable<void> drain(TcpStream& stream, const HttpServerSettings& settings) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Set once for the whole loop, so a client that keeps sending small pieces cannot extend it.
  stream.expires_after(settings.linger_timeout);
  // Each read fills this from its start, so wiping the first min(dropped, size) bytes reaches
  // whatever was written by the reads counted.
  std::array<char, 16 * 1024> scratch;
  std::size_t dropped = 0;
  try {
    // The limit is checked between reads, so the last one may pass it by almost 16 KiB.
    while (dropped < settings.linger_bytes) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (rec) break;
      dropped += n;
    }
  } catch (...) {
    // Cancelled by a hard stop.
  }
  stream.expires_never();
  // What was dropped may have been a refused request's secret.
  if (dropped != 0) wipe_bytes(scratch.data(), std::min(dropped, scratch.size()));
}

}  // namespace qv::net::detail
