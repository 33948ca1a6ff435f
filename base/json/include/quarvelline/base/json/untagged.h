#pragma once

// Untagged unions over a std::variant: the first alternative that reads the value wins.

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "quarvelline/base/json/codec_base.h"

namespace qv::json {

// ---------------------------------------------------------------------------------------------
// Untagged alternatives: the first alternative of the variant that reads the value wins.

template <class T>
struct UntaggedDescription {
  using Base = detail::variant_base_t<T>;
  static constexpr std::size_t count = std::variant_size_v<Base>;

  std::string_view name;  // "data did not match any variant of untagged enum {name}"

  ReadStatus read(Reader& reader, T& out) const {
    auto held = reader.hold();
    if (!held) return detail::fail(std::move(held.error()));
    bool matched = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((matched = matched || [&] {
                using Alt = std::variant_alternative_t<I, Base>;
                Reader sub = reader.content_reader(*held);
                Alt alt{};
                if (!Codec<Alt>::read(sub, alt) || !sub.finish()) return false;
                out.template emplace<I>(std::move(alt));
                return true;
              }()) ||
             ...);
    }(std::make_index_sequence<count>{});
    if (matched) return {};
    return detail::fail(reader.error(fmt::format("data did not match any variant of untagged enum {}", name)));
  }

  void write(Writer& writer, const T& value) const {
    const Base& base = value;
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(writer, alt); }, base);
  }
};

template <class T>
constexpr UntaggedDescription<T> untagged(std::string_view name) {
  return {name};
}

}  // namespace qv::json
