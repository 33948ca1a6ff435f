#include "quarvelline/market/unicode_case.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::market {
namespace {

struct LowerEntry {
  char32_t from;
  char32_t to[3];
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "market/unicode_tables.inc"

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;
constexpr char32_t kInvalid = 0xFFFFFFFF;  // a byte that starts no valid UTF-8 sequence

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

const LowerEntry* find_lower(char32_t c) {
  const auto* end = std::end(kLower);
  const auto* it = std::lower_bound(std::begin(kLower), end, c,
                                    [](const LowerEntry& e, char32_t v) { return e.from < v; });
  return (it != end && it->from == c) ? it : nullptr;
}

struct Decoded {
  char32_t code;
  std::size_t offset;
  std::size_t size;
};

// Decodes one UTF-8 sequence at `pos`; an ill-formed one yields kInvalid for one byte.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, pos, 1};
  std::size_t size = 0;
  char32_t code = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { size = 2; code = b0 & 0x1Fu; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { size = 3; code = b0 & 0x0Fu; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { size = 4; code = b0 & 0x07u; min = 0x10000; }
  else return {kInvalid, pos, 1};
  if (pos + size > text.size()) return {kInvalid, pos, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kInvalid, pos, 1};
    code = (code << 6) | (b & 0x3Fu);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {kInvalid, pos, 1};
  }
  return {code, pos, size};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool case_ignorable(char32_t c) { return c != kInvalid && in_ranges(kCaseIgnorable, c); }
bool cased(char32_t c) { return c != kInvalid && in_ranges(kCased, c); }

// A capital sigma is final when a cased letter precedes it and none follows it, looking
// past case-ignorable characters on both sides.
bool is_final_sigma(const std::vector<Decoded>& chars, std::size_t i) {
  std::size_t j = i;
  std::optional<char32_t> before;
  while (j > 0) {
    --j;
    if (!case_ignorable(chars[j].code)) { before = chars[j].code; break; }
  }
  if (!before || !cased(*before)) return false;
  for (std::size_t k = i + 1; k < chars.size(); ++k) {
    if (!case_ignorable(chars[k].code)) return !cased(chars[k].code);
  }
  return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
  if (ascii) {
    for (char c : text) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return out;
  }
  std::vector<Decoded> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    chars.push_back(decode_at(text, pos));
    pos += chars.back().size;
  }
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Decoded& d = chars[i];
    if (d.code == kCapitalSigma) {
      append_utf8(out, is_final_sigma(chars, i) ? kFinalSigma : kSmallSigma);
    } else if (const LowerEntry* e = (d.code == kInvalid ? nullptr : find_lower(d.code))) {
      for (char32_t m : e->to) {
        if (m != 0) append_utf8(out, m);
      }
    } else {
      out.append(text.substr(d.offset, d.size));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is no white space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (d.code == kInvalid || !is_white_space(d.code)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + d.size;
    }
    pos += d.size;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace qv::market
