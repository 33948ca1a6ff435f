// base/include/quarvelline/base/uuid.h
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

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
  // Name-based identifier (version 5, SHA-1) of `name` within `name_space`.
  static Uuid v5(const Uuid& name_space, std::string_view name);
  // Random identifier (version 4) from 16 random bytes; the version and variant bits are set here.
  static Uuid from_random_bytes(std::array<std::uint8_t, 16> bytes);

  std::string to_string() const;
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

}  // namespace qv

template <>
struct std::hash<qv::Uuid> {
  std::size_t operator()(const qv::Uuid& id) const noexcept;
};
