#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::text {

// UTF-8 as every reader and writer of this program takes it: well formed means no overlong
// form, no surrogate and nothing past U+10FFFF; hexadecimal digits of either case.

inline constexpr char32_t kReplacement = 0xFFFD;

// A Unicode scalar value: at most U+10FFFF and no surrogate.
constexpr bool is_scalar_value(char32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

// Appends `code` as UTF-8 to a std::string or another string of char; a value that is no
// scalar value is written as U+FFFD.
template <class String>
inline void append_utf8(String& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
    return;
  }
  if (!is_scalar_value(code)) code = kReplacement;
  char bytes[4];
  std::size_t n = 0;
  if (code < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (code >> 6));
  } else if (code < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (code >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (code >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  }
  bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
  out.append(bytes, n);
}

// Length of the well-formed sequence starting at `pos` (1 for an ASCII byte), 0 where the
// bytes there are ill formed or cut short. `pos` must be inside `text`.
constexpr std::size_t utf8_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  const std::size_t left = text.size() - pos;
  const auto follows = [&](std::size_t k) { return (byte(pos + k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && follows(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !follows(1) || !follows(2)) return 0;
    if (b0 == 0xE0 && byte(pos + 1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && byte(pos + 1) > 0x9F) return 0;  // a surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !follows(1) || !follows(2) || !follows(3)) return 0;
    if (b0 == 0xF0 && byte(pos + 1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && byte(pos + 1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// One decoded character: its code point and the bytes it took; `size` 0 where the bytes at
// the position are ill formed (then `code` is U+FFFD).
struct Utf8Char {
  char32_t code;
  std::size_t size;
};

constexpr Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const std::size_t size = utf8_length(text, pos);
  if (size == 0) return {kReplacement, 0};
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k])); };
  if (size == 1) return {byte(0), 1};
  constexpr char32_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t code = byte(0) & kLeadMask[size];
  for (std::size_t k = 1; k < size; ++k) code = (code << 6) | (byte(k) & 0x3F);
  return {code, size};
}

constexpr bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = utf8_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// The characters of the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without White_Space characters at either end; a byte that is no UTF-8 is no white
// space (so an overlong form of a space is kept).
std::string_view trim_white_space(std::string_view text);

namespace detail {
inline constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
    t[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}();
}  // namespace detail

// The value of a hexadecimal digit of either case; -1 for any other byte. Looked up, not
// compared: identifiers and escapes fill whole documents.
constexpr int hex_value(char c) { return detail::kHexValues[static_cast<unsigned char>(c)]; }

// The lower-case digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Two lower-case digits of `byte` at `out`.
constexpr void write_hex_byte(std::uint8_t byte, char* out) {
  out[0] = kHexDigits[byte >> 4];
  out[1] = kHexDigits[byte & 0x0F];
}

}  // namespace qv::text
