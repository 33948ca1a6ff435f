// Appending a short piece of text that sits in a fixed-size buffer, as the writer and the float
// formatting do for every number. Internal to the codec.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace qv::json::detail {

// The first `n` bytes of `buf` appended with one copy of the buffer's whole fixed size, which
// the compiler makes a few moves (numbers are written by the million). Room is made doubling,
// so the string then only sets its length.
template <std::size_t N>
inline void append_short(std::string& out, const char (&buf)[N], std::size_t n) {
  const std::size_t at = out.size();
  if (out.capacity() - at < N) out.reserve(std::max(at + N, 2 * out.capacity()));
  out.resize_and_overwrite(at + N, [&](char* data, std::size_t) {
    std::memcpy(data + at, buf, N);
    return at + n;
  });
}

}  // namespace qv::json::detail
