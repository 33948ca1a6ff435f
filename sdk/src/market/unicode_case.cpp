/*
 * Lower-cases UTF-8 text by table lookup. Pure ASCII takes a short path; other text is first
 * decoded whole, because the form of a sigma depends on the characters around it, and is then
 * mapped one character at a time.
 */
#include "quarvelline/sdk/market/unicode_case.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarvelline/base/text.h"

namespace qv::sdk::market {
namespace {

// One character may lower to as many as three; unused slots are zero and lower_case skips them.
struct LowerEntry {
  char32_t from;
  char32_t to[3];
};

// Both ends are inclusive.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "market/unicode_tables.inc"

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;
constexpr char32_t kInvalid = 0xFFFFFFFF;  // a byte that starts no valid UTF-8 sequence

// Needs ranges that are sorted and do not overlap. It finds the last range starting at or before c
// and tests its end: with 5-9 and 20-25, 12 picks 5-9 and fails.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// A binary search, so kLower must be sorted by from.
const LowerEntry* find_lower(char32_t c) {
  const auto* end = std::end(kLower);
  const auto* it = std::lower_bound(std::begin(kLower), end, c,
                                    [](const LowerEntry& e, char32_t v) { return e.from < v; });
  return (it != end && it->from == c) ? it : nullptr;
}

struct Decoded {
  char32_t code;  // kInvalid for a byte that starts no well-formed sequence
  std::size_t offset;
  std::size_t size;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  const text::Utf8Char c = text::decode_utf8(text, pos);
  // A malformed byte still counts as one byte long, so the decoding loop in lower_case moves
  // forward.
  return c.size == 0 ? Decoded{kInvalid, pos, 1} : Decoded{c.code, pos, c.size};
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
  // A sigma standing alone has nothing before it and so takes the ordinary small form.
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
      text::append_utf8(out, is_final_sigma(chars, i) ? kFinalSigma : kSmallSigma);
    } else if (const LowerEntry* e = (d.code == kInvalid ? nullptr : find_lower(d.code))) {
      for (char32_t m : e->to) {
        if (m != 0) text::append_utf8(out, m);
      }
    } else {
      // Characters without a mapping, and malformed bytes, are copied from the input unchanged.
      out.append(text.substr(d.offset, d.size));
    }
  }
  return out;
}

}  // namespace qv::sdk::market
