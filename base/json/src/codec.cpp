/*
 * Builds the errors for a variant or field name that is not among the expected ones: the text
 * names the stray word and lists what would have been taken, and the reader passed in adds the
 * position.
 */
#include "quarvelline/base/json/codec_base.h"

namespace qv::json::detail {

// Three or more names read "one of `a`, `b`, `c`". An empty list would leave a bare "one of ", so
// both callers deal with it first.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("`{}`", names[i]));
  }
  return out;
}

ReadError unknown_variant(const Reader& reader, std::string_view text, std::span<const std::string_view> names) {
  if (names.empty()) return reader.error(fmt::format("unknown variant `{}`, there are no variants", text));
  return reader.error(fmt::format("unknown variant `{}`, expected {}", text, one_of(names)));
}

ReadError unknown_field(const Reader& reader, std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return reader.error(fmt::format("unknown field `{}`, there are no fields", key));
  return reader.error(fmt::format("unknown field `{}`, expected {}", key, one_of(names)));
}

}  // namespace qv::json::detail
