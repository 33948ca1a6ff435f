/*
 * Walks UTF-8 text one character at a time to repair it, trim it or look for white space, and
 * turns bytes into hex digits and percent escapes back into bytes. Where bytes do not decode, the
 * walkers step on by the size utf8_span gives, so malformed input is passed over and does not end
 * the walk.
 */
#include "quarvelline/base/text.h"

namespace qv::text {

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Span span = utf8_span(text, pos);
    if (span.valid) {
      out.append(text.substr(pos, span.size));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += span.size;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is no white space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    const std::size_t size = c.size == 0 ? utf8_span(text, pos).size : c.size;
    // Bytes that do not decode count as content: a stray byte at either end is kept and stops the
    // trimming there.
    if (c.size == 0 || !is_white_space(c.code)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + size;
    }
    pos += size;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool contains_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    if (c.size != 0 && is_white_space(c.code)) return true;
    pos += c.size == 0 ? utf8_span(text, pos).size : c.size;
  }
  return false;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out(2 * bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) write_hex_byte(bytes[i], &out[2 * i]);
  return out;
}

std::string percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text. "%41" becomes "A", while "%4" and "%zz" are copied as
    // they stand.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' && plus == PlusSign::blank ? ' ' : c);
  }
  return out;
}

}  // namespace qv::text
