// auth/src/text.cpp
#include "text.h"

#include <cstddef>
#include <cstdint>

namespace qv::auth {

namespace {

// U+FFFD, which decode_at returns for bytes it cannot read, is not in this set, so trimming stops
// at broken UTF-8 instead of removing it.
bool white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at `i`; sets `len`. Invalid sequences read as one non-space unit.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E3 80 80 gives 0x3, then 0xC0, then 0x3000.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (x & 0x3F);
  }
  len = n;
  return c;
}

// Length of the code point ending just before `end`.
std::size_t start_of_last(std::string_view s, std::size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes and returns an index, not a
  // length.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t at = start_of_last(text, end);
    std::size_t len = 0;
    char32_t c = decode_at(text, at, len);
    // The character must end exactly at `end`. In E3 80 80 80 the decoded length is 3, not 4, so
    // the stray last byte stops the trimming.
    if (at + len != end || !white_space(c)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qv::auth
