#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/text.h"

namespace qv {

// A 16-byte identifier. Read from the hyphenated, simple (32 digits), braced and
// urn:uuid: forms in either case; written hyphenated in lower case.
class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // Fails with the reason alone ("invalid character: found `x` at 3", "invalid group count:
  // expected 5, found 4", ...); callers add their prefix ("UUID parsing failed: {}").
  static Result<Uuid> parse(std::string_view text);
  // The identifier of a text in one of the forms parse reads, or none; usable in constant
  // expressions (identifiers spelled in the program itself).
  static constexpr std::optional<Uuid> read(std::string_view text);
  // Name-based identifier (version 5, SHA-1) of `name` within `name_space`.
  static Uuid v5(const Uuid& name_space, std::string_view name);
  // Random identifier (version 4) from 16 random bytes; the version and variant bits are set here.
  static Uuid from_random_bytes(std::array<std::uint8_t, 16> bytes);

  std::string to_string() const;
  // The same 36 characters at `out`, for writers that place ids by the hundred thousand.
  static constexpr std::size_t kTextSize = 36;
  void write_text(char* out) const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;
  std::uint8_t version() const { return static_cast<std::uint8_t>(bytes_[6] >> 4); }

  // Byte order, compared as two big-endian 64-bit words (ids are map keys on hot paths).
  friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    const std::uint64_t ah = a.word(0), bh = b.word(0);
    if (ah != bh) return ah < bh ? std::strong_ordering::less : std::strong_ordering::greater;
    const std::uint64_t al = a.word(8), bl = b.word(8);
    if (al != bl) return al < bl ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  friend constexpr bool operator==(const Uuid& a, const Uuid& b) { return a.word(0) == b.word(0) && a.word(8) == b.word(8); }

 private:
  constexpr std::uint64_t word(std::size_t at) const {
    if consteval {
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | bytes_[at + i];
      return w;
    } else {
      std::uint64_t w;
      std::memcpy(&w, bytes_.data() + at, sizeof w);
      if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
      return w;
    }
  }

  std::array<std::uint8_t, 16> bytes_{};
};

namespace uuid_detail {

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Sixteen bytes from pairs of hex digits, hyphens skipped.
constexpr bool read_hex(std::string_view digits, std::array<std::uint8_t, 16>& bytes) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '-') continue;
    if (i + 1 >= digits.size() || k >= 16) return false;
    const int hi = text::hex_value(digits[i]);
    const int lo = text::hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
    ++i;
  }
  return k == 16;
}

constexpr bool hyphens_in_place(std::string_view s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-';
}

}  // namespace uuid_detail

constexpr std::optional<Uuid> Uuid::read(std::string_view text) {
  // The form is told apart by length: 32 digits, 36 hyphenated, 38 braced, 45 with the
  // urn:uuid: prefix.
  std::string_view body;
  bool simple = false;
  if (text.size() == 32) {
    body = text;
    simple = true;
  } else if (text.size() == 36) {
    body = text;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  } else if (text.size() == 45 && uuid_detail::ascii_iequals(text.substr(0, 9), "urn:uuid:")) {
    body = text.substr(9);
  }
  std::array<std::uint8_t, 16> bytes{};
  const bool ok = !body.empty() &&
                  (simple ? body.find('-') == std::string_view::npos : uuid_detail::hyphens_in_place(body)) &&
                  uuid_detail::read_hex(body, bytes);
  if (!ok) return std::nullopt;
  return Uuid(bytes);
}

}  // namespace qv

template <>
struct std::hash<qv::Uuid> {
  std::size_t operator()(const qv::Uuid& id) const noexcept;
};
