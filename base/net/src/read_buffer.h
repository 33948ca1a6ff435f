// The server's read buffer and the body type of requests whose body holds secret material.
// Internal: used by http_server.cpp and h2_session.cpp (and their tests).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "quarvelline/base/wipe.h"

namespace qv::net::detail {

// A connection's read buffer: a block it outgrows or drops is wiped before it is released.
using ReadBuffer = boost::beast::basic_flat_buffer<WipingAllocator<char>>;

// Moves the bytes not read yet to the front of the buffer's block; afterwards the block is
// exactly [data(), data() + capacity()).
inline void compact(ReadBuffer& buffer) {
  const auto pending = buffer.data();
  const auto* from = static_cast<const char*>(pending.data());
  const std::size_t size = pending.size();
  buffer.clear();
  auto block = buffer.prepare(buffer.capacity());  // the whole block, from its start: no new one
  if (size != 0) std::memmove(block.data(), from, size);
  buffer.commit(size);
}

// The whole block of the buffer, read or not.
inline std::string_view whole_block(ReadBuffer& buffer) {
  compact(buffer);
  return {static_cast<const char*>(buffer.data().data()), buffer.capacity()};
}

// Overwrites every byte of the block but those not read yet (the start of a next request)
// with zeros.
inline void wipe_spent(ReadBuffer& buffer) {
  compact(buffer);
  auto* block = static_cast<char*>(buffer.data().data());
  if (block != nullptr) wipe_bytes(block + buffer.size(), buffer.capacity() - buffer.size());
}

// A request body that holds secret material: grown without leaving copies behind (see
// append_wiped), and wiped when dropped unread (a refused or cut-off request).
struct SecretBody {
  struct value_type {
    std::string text;
    value_type() = default;
    value_type(value_type&& other) noexcept : text(std::move(other.text)) {}
    value_type& operator=(value_type&& other) noexcept {
      if (this != &other) {
        wipe_text(text);
        text = std::move(other.text);
      }
      return *this;
    }
    ~value_type() { wipe_text(text); }
  };

  static std::uint64_t size(const value_type& body) { return body.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.text.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      body_.text.reserve(static_cast<std::size_t>(*length));  // no growth for a declared length
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        append_wiped(body_.text, static_cast<const char*>(piece.data()), piece.size());
        taken += piece.size();
      }
      return taken;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace qv::net::detail
