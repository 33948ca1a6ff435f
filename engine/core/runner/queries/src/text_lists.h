// Comma-separated lists of names in query parameters (performance types, account event kinds).
#pragma once

#include <algorithm>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/error.h"

namespace qv::engine::core::runner::queries::detail {

inline std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Splits `text` at every ",", trims each piece and reads it with `name_of` among `all`; the
// first failure in the order empty piece, unknown name, empty list, repeated name is the
// answer. `kind` names one element ("performance type"), `a_kind` with its article.
template <class T, class NameOf>
Result<std::vector<T>, std::string> parse_name_list(std::string_view text, std::span<const T> all,
                                                          std::string_view kind, std::string_view a_kind,
                                                          NameOf name_of) {
  std::vector<T> out;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view piece =
        trim_blanks(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    if (piece.empty()) return std::unexpected(fmt::format("`{}` names an empty {}", text, kind));
    const auto found = std::ranges::find_if(all, [&](const T& t) { return name_of(t) == piece; });
    if (found == all.end()) {
      std::string expected;
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (i != 0) expected += ", ";
        expected += name_of(all[i]);
      }
      return std::unexpected(
          fmt::format("`{}` is not {}; expected one or more of {}, comma-separated", piece, a_kind, expected));
    }
    out.push_back(*found);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  if (out.empty()) return std::unexpected(fmt::format("at least one {} must be named", kind));
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (out[j] == out[i]) return std::unexpected(fmt::format("`{}` is named twice", name_of(out[i])));
    }
  }
  return out;
}

}  // namespace qv::engine::core::runner::queries::detail
