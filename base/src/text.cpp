#include "quarvelline/base/text.h"

namespace qv::text {

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = utf8_length(text, pos);
    if (n == 0) {
      append_utf8(out, kReplacement);
      ++pos;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is no white space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    const std::size_t size = c.size == 0 ? 1 : c.size;
    if (c.size == 0 || !is_white_space(c.code)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + size;
    }
    pos += size;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace qv::text
