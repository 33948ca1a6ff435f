/*
 * Maps a std::variant to JSON by position: the place of a name in the array is the index of the
 * alternative it stands for. Reading peeks at the token; a string selects an alternative by name
 * alone, while an object goes through detail::read_single_member, which calls back once to find
 * the index and once to read the data. Both paths hand the runtime index to detail::for_index,
 * because emplace needs it as a compile-time constant. Writing goes from the variant's index back
 * to the name.
 */
#pragma once

// Externally tagged unions over a std::variant: a name, or an object whose one member is named
// by the variant and holds its data.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/enumeration.h"

namespace qv::json {

// ---------------------------------------------------------------------------------------------
// Externally tagged unions over a std::variant: an alternative without data (an empty struct)
// is written as its name, one with data as an object whose single member is named by it and
// holds the data ({"GoodTillDate": "2024-01-01T00:00:00Z"}, {"candles": 5}).

template <class T>
struct ExternalDescription {
  using Base = detail::variant_base_t<T>;
  static constexpr std::size_t count = std::variant_size_v<Base>;

  // Entry i names alternative i of the variant, so the two orders must change together; swapping
  // names alone makes stored texts read as other alternatives.
  std::array<std::string_view, count> variants;

  ReadResult<std::size_t> find(const Reader& reader, std::string_view text) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (variants[i] == text) return i;
    }
    return std::unexpected(detail::unknown_variant(reader, text, variants));
  }

  template <std::size_t I>
  ReadStatus read_data(Reader& reader, T& out) const {
    using Alt = std::variant_alternative_t<I, Base>;
    if constexpr (std::is_empty_v<Alt>) {
      if (auto s = detail::read_unit(reader); !s) return s;
      out.template emplace<I>();
      return {};
    } else {
      // The data goes into a local first, so a failed read leaves `out` as it was. A second member
      // is noticed later, by read_single_member, when `out` already holds the new alternative.
      Alt alt{};
      if (auto s = Codec<Alt>::read(reader, alt); !s) return s;
      out.template emplace<I>(std::move(alt));
      return {};
    }
  }

  ReadStatus read(Reader& reader, T& out) const {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token == Token::string) {
      auto text = reader.string();
      if (!text) return detail::fail(std::move(text.error()));
      auto index = find(reader, *text);
      if (!index) return detail::fail(std::move(index.error()));
      // Starts as success and changes just in the branch for alternatives with data: a bare
      // "candles" naming an alternative that holds a number fails with "expected newtype variant".
      ReadStatus status;
      detail::for_index<count>(*index, [&](auto I) {
        using Alt = std::variant_alternative_t<I(), Base>;
        if constexpr (std::is_empty_v<Alt>) {
          out.template emplace<I()>();
        } else {
          status = detail::fail(reader.error(fmt::format("invalid type: unit variant, expected {} variant",
                                                         Described<Alt> ? "struct" : "newtype")));
        }
      });
      return status;
    }
    if (*token != Token::object) return detail::fail(detail::not_string_or_map(reader, "string or map"));
    return detail::read_single_member(
        reader, [&](std::string_view key) { return find(reader, key); },
        [&](std::size_t index) {
          ReadStatus status;
          detail::for_index<count>(index, [&](auto I) { status = read_data<I()>(reader, out); });
          return status;
        });
  }

  void write(Writer& writer, const T& value) const {
    const Base& base = value;
    // The variant must hold an alternative: a valueless one has index variant_npos, far outside
    // the array.
    const std::string_view name = variants[base.index()];
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          if constexpr (std::is_empty_v<Alt>) {
            writer.string(name);
          } else {
            writer.begin_object();
            writer.key(name);
            Codec<Alt>::write(writer, alt);
            writer.end_object();
          }
        },
        base);
  }
};

template <class T>
constexpr ExternalDescription<T> externally_tagged(std::array<std::string_view, ExternalDescription<T>::count> variants) {
  // More names than alternatives do not compile, but a shorter list does and leaves the last names
  // empty.
  return {variants};
}

}  // namespace qv::json
