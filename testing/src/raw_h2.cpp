/*
 * Builds HTTP/2 frames as byte strings, sends them over one client connection and sorts what comes
 * back by stream. RawH2 sends the preface and SETTINGS when constructed, and after that it reads
 * nothing until read_until runs, called directly or through ping or read_to_close. Bytes read
 * there go to take, which cuts out whole frames for on_frame, which counts them, fills answers_
 * and sends the acknowledgements. One inflater serves the whole connection because HPACK keeps
 * state between header blocks, so blocks must be decoded in the order they arrive.
 */
#include "quarvelline/testing/raw_h2.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

namespace qv::testing {
namespace {

using Clock = std::chrono::steady_clock;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::uint32_t get_u32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

// An HPACK integer with a prefix of `bits` bits, the byte's upper bits set to `first`.
void put_integer(std::string& out, std::uint8_t first, int bits, std::size_t value) {
  // With 7 bits the limit is 127: 10 fits in the first byte, while 300 gives 0x7F and then the
  // remaining 173 as 0xAD 0x01.
  const std::size_t limit = (std::size_t{1} << bits) - 1;
  if (value < limit) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A literal field without indexing, with a literal name, neither Huffman coded.
void put_literal(std::string& out, std::string_view name, std::string_view value) {
  // The peer adds nothing to its dynamic table for such a field, so a block does not depend on the
  // blocks sent before it.
  out += '\0';
  put_integer(out, 0, 7, name.size());
  out += name;
  put_integer(out, 0, 7, value.size());
  out += value;
}

}  // namespace

// Owns the decoder with its dynamic table. Copying is off because two owners would free the same
// pointer.
struct RawH2::Inflater {
  nghttp2_hd_inflater* inflater = nullptr;
  Inflater() { nghttp2_hd_inflate_new(&inflater); }
  ~Inflater() {
    if (inflater != nullptr) nghttp2_hd_inflate_del(inflater);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

std::string_view h2_preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"; }

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  // The length field has 24 bits, high byte first, so 300 becomes 00 01 2C and a payload must stay
  // below 16777216 bytes.
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put_u32(out, stream & 0x7FFFFFFF);
  out += payload;
  return out;
}

std::string h2_settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload += static_cast<char>((id >> 8) & 0xFF);
    payload += static_cast<char>(id & 0xFF);
    put_u32(payload, value);
  }
  return h2_frame(h2::settings, 0, 0, payload);
}

std::string h2_request_block(std::string_view method, std::string_view path, const HeaderList& fields) {
  std::string block;
  // HTTP/2 wants the pseudo-header fields ahead of the ordinary ones; the caller's fields follow
  // as given, unchecked.
  put_literal(block, ":method", method);
  put_literal(block, ":scheme", "http");
  put_literal(block, ":authority", "127.0.0.1");
  put_literal(block, ":path", path);
  for (const auto& [name, value] : fields) put_literal(block, name, value);
  return block;
}

RawH2::RawH2(std::uint16_t port, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings,
             std::chrono::milliseconds connect_limit, int receive_buffer)
    : client_(port, connect_limit, receive_buffer), inflater_(std::make_unique<Inflater>()) {
  // The preface has to be the first bytes on the connection and SETTINGS the first frame after it.
  if (client_.connected()) client_.send(std::string(h2_preface()) + h2_settings(settings));
}

// Defaulted here, where Inflater is a complete type, since unique_ptr needs that to delete it.
RawH2::RawH2(RawH2&&) noexcept = default;
RawH2::~RawH2() = default;

std::uint32_t RawH2::request(std::string_view method, std::string_view path, const HeaderList& fields,
                             std::uint8_t flags) {
  // Client streams have odd numbers, hence the step of two. The number is used up even if the send
  // fails, and the answer appears under it in answers_ once frames are read.
  const std::uint32_t stream = next_stream_;
  next_stream_ += 2;
  send(h2_frame(h2::headers, flags, stream, h2_request_block(method, path, fields)));
  return stream;
}

std::size_t RawH2::frames_of(std::uint8_t type) const {
  auto it = counts_.find(type);
  return it == counts_.end() ? 0 : it->second;
}

bool RawH2::read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    const std::string got = client_.read_some(left);
    if (got.empty()) {
      // An empty read can also mean that time ran out, so only peer_closed() sets closed_; the
      // next turn of the loop then decides.
      if (client_.peer_closed()) closed_ = true;
      continue;
    }
    take(got);
  }
  return true;
}

bool RawH2::ping(std::chrono::milliseconds limit) {
  std::string opaque;
  put_u32(opaque, 0x71760000);
  put_u32(opaque, static_cast<std::uint32_t>(++pings_sent_));
  if (!send(h2_frame(h2::ping, 0, 0, opaque))) return false;
  // Acknowledgements are counted, not matched by payload: if the first ping is still unanswered,
  // the second waits until two have come.
  const auto want = pings_sent_;
  return read_until([&] { return pings_acked_ >= want; }, limit);
}

bool RawH2::read_to_close(std::chrono::milliseconds limit) {
  return read_until([&] { return closed_; }, limit) || closed_;
}

void RawH2::take(std::string_view bytes) {
  pending_ += bytes;
  std::size_t at = 0;
  while (pending_.size() - at >= 9) {
    const auto* p = reinterpret_cast<const unsigned char*>(pending_.data() + at);
    const std::size_t n = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    // The frame is not complete yet. With a 5-byte payload it needs 14 bytes, so 12 pending bytes
    // stay for the next read.
    if (pending_.size() - at < 9 + n) break;
    const std::uint32_t stream = get_u32(std::string_view(pending_).substr(at + 5, 4)) & 0x7FFFFFFF;
    on_frame(p[3], p[4], stream, std::string_view(pending_).substr(at + 9, n));
    at += 9 + n;
  }
  // Erased only after the loop, because the payload views given to on_frame point into pending_.
  pending_.erase(0, at);
}

void RawH2::on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  ++counts_[type];
  auto unpadded = [&](std::string_view p) {
    if ((flags & h2::padded) == 0 || p.empty()) return p;
    // The first byte gives the padding at the end: 10 bytes starting with 3 leave 6 of data.
    // Padding longer than the payload gives an empty view.
    const std::size_t pad = static_cast<unsigned char>(p[0]);
    return p.size() < 1 + pad ? std::string_view{} : p.substr(1, p.size() - 1 - pad);
  };
  switch (type) {
    case h2::settings:
      // An acknowledgement is not answered, or both sides would go on acknowledging each other.
      if ((flags & h2::ack) == 0) send(h2_frame(h2::settings, h2::ack, 0, ""));
      break;
    case h2::ping:
      if ((flags & h2::ack) != 0) {
        ++pings_acked_;
      } else {
        send(h2_frame(h2::ping, h2::ack, 0, payload));
      }
      break;
    case h2::goaway:
      if (payload.size() >= 8) goaway_ = get_u32(payload.substr(4, 4));
      break;
    case h2::rst_stream:
      if (payload.size() >= 4) answers_[stream].reset = get_u32(payload);
      break;
    case h2::headers: {
      auto block = unpadded(payload);
      // The server sends no priority fields; a block without END_HEADERS goes on in CONTINUATION.
      block_ = std::string(block);
      block_stream_ = stream;
      if ((flags & h2::end_headers) != 0) decode_block(stream, block_);
      // END_STREAM comes on HEADERS even when CONTINUATION frames follow, so ended can be true
      // before the status is decoded.
      if ((flags & h2::end_stream) != 0) answers_[stream].ended = true;
      break;
    }
    case h2::continuation:
      block_ += payload;
      if ((flags & h2::end_headers) != 0) decode_block(block_stream_, block_);
      break;
    case h2::data: {
      answers_[stream].body += unpadded(payload);
      if ((flags & h2::end_stream) != 0) answers_[stream].ended = true;
      // Flow control counts padding too, so the whole payload size is given back, to the
      // connection and to the stream. An increment of zero is a protocol error, hence the check
      // for an empty payload.
      if (open_windows_ && !payload.empty()) {
        std::string increment;
        put_u32(increment, static_cast<std::uint32_t>(payload.size()));
        send(h2_frame(h2::window_update, 0, 0, increment) + h2_frame(h2::window_update, 0, stream, increment));
      }
      break;
    }
    default:
      break;
  }
}

void RawH2::decode_block(std::uint32_t stream, std::string_view block) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    const auto used = nghttp2_hd_inflate_hd2(inflater_->inflater, &nv, &flags, in, left, 1);
    if (used < 0) return;
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      // A later block on the same stream overwrites the status, so a 103 followed by a 200 ends as
      // 200; trailers carry no :status and leave it alone.
      if (name == ":status") answers_[stream].status = std::atoi(std::string(value).c_str());
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // The inflater needs this call before it can start on the next block.
      nghttp2_hd_inflate_end_headers(inflater_->inflater);
      return;
    }
    if (used == 0 && left == 0) return;
  }
}

}  // namespace qv::testing
