#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// What starts at `pos`: a well-formed character (`valid`, `size` its bytes), or the maximal
// subpart of an ill-formed sequence: the longest start of a well-formed sequence found there, at
// least one byte, which the decoders of the web (the WHATWG Encoding Standard, the Unicode
// standard's practice) replace by one U+FFFD. `cut_short` when the text ends inside that start.
// `pos` must be inside `text`.
struct Utf8Span {
  std::size_t size;
  bool valid;
  bool cut_short;
};

constexpr Utf8Span utf8_span(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, true, false};
  std::size_t follow = 0;                 // continuation bytes the lead byte asks for
  unsigned char low = 0x80, high = 0xBF;  // the range of the first of them
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    follow = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    follow = 2;
    if (b0 == 0xE0) low = 0xA0;   // no overlong form
    if (b0 == 0xED) high = 0x9F;  // no surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    follow = 3;
    if (b0 == 0xF0) low = 0x90;   // no overlong form
    if (b0 == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    if (pos + k >= text.size()) return {k, false, true};
    const unsigned char b = byte(pos + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {k, false, false};
  }
  return {follow + 1, true, false};
}

// Length of the well-formed sequence starting at `pos` (1 for an ASCII byte), 0 where the
// bytes there are ill formed or cut short. `pos` must be inside `text`.
constexpr std::size_t utf8_length(std::string_view text, std::size_t pos) {
  const Utf8Span span = utf8_span(text, pos);
  return span.valid ? span.size : 0;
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

// The first ill-formed sequence of a text: where it starts, the length of its maximal subpart
// (1 to 3 bytes), and whether the text ends inside it (a character cut short at the end).
struct Utf8Fault {
  std::size_t at;
  std::size_t size;
  bool cut_short;
  friend constexpr bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

constexpr std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Span span = utf8_span(text, pos);
    if (!span.valid) return Utf8Fault{pos, span.size, span.cut_short};
    pos += span.size;
  }
  return std::nullopt;
}

// `text` with every maximal subpart of an ill-formed sequence replaced by one U+FFFD, as the
// decoders of the web do: 61 E2 82 62 reads "a", U+FFFD, "b"; an overlong space (C0 A0) and a
// surrogate (ED A0 80) start no character past their first byte, so they read as one U+FFFD a byte.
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

// Whether `text` holds a White_Space character anywhere; bytes that are no UTF-8 are none.
bool contains_white_space(std::string_view text);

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

// `bytes` as lower-case hexadecimal digits, two a byte (digests, identifiers of files).
std::string hex_text(std::span<const std::uint8_t> bytes);

// What a "+" is when a text is percent-decoded: itself (paths), or a blank (the pairs of an
// application/x-www-form-urlencoded query).
enum class PlusSign : std::uint8_t { kept, blank };

// `text` with each "%" and two hexadecimal digits replaced by the byte they give; a "%" that is not
// followed by two hexadecimal digits stays as written, as the URL Standard's percent-decode does.
// The bytes that result are not checked for UTF-8.
std::string percent_decode(std::string_view text, PlusSign plus);

}  // namespace qv::text
