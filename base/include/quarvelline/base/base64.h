#pragma once

// Base64 (RFC 4648): the standard alphabet with its padding, and the URL-safe alphabet without
// padding that tokens use. A text is read only in the one form its alphabet writes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::base64 {

enum class Alphabet : std::uint8_t {
  standard,  // "+" and "/", padded with "=" to whole groups of four
  url,       // "-" and "_", no padding
};

// Length of the text that `bytes` bytes encode to.
std::size_t encoded_size(std::size_t bytes, Alphabet alphabet);
// Most bytes a text of `size` characters can decode to.
constexpr std::size_t decoded_size_bound(std::size_t size) { return size / 4 * 3 + (size % 4) * 3 / 4; }

std::string encode(std::string_view bytes, Alphabet alphabet);
// Writes the text of `bytes` at the start of `out` (encoded_size bytes; it must have room) and
// keeps no copy elsewhere: for secret material.
void encode_to(std::string_view bytes, Alphabet alphabet, std::span<char> out);

// The bytes of `text`, which must be exactly what `encode` writes for them: every character of
// the alphabet, the padding where the standard alphabet puts it, and unused bits of the last
// character zero. Fails with "Invalid symbol {byte}, offset {at}.", "Invalid padding" or "Invalid
// last symbol or length of the base64 text".
Result<std::string> decode(std::string_view text, Alphabet alphabet);
// The same into `out`, which must hold decoded_size_bound(text.size()) bytes (fails otherwise,
// before anything is read); the number of bytes written. Keeps no copy elsewhere.
Result<std::size_t> decode_to(std::string_view text, Alphabet alphabet, std::span<char> out);

}  // namespace qv::base64
