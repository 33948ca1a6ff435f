#pragma once

// Internally tagged unions over a std::variant of records: the tag beside the members.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/record.h"

namespace qv::json {

// ---------------------------------------------------------------------------------------------
// Internally tagged unions: one object holding the tag key beside the members of the variant's
// record, or the positional form [tag, values...]. The tag may stand anywhere; the other members
// are held until the object's end and then read as the variant's record.

template <class T>
struct TaggedDescription {
  using Base = detail::variant_base_t<T>;
  static constexpr std::size_t count = std::variant_size_v<Base>;

  std::string_view tag;
  std::string_view name;  // "internally tagged enum {name}"
  std::array<std::string_view, count> variants;
  bool accept_index = false;

  // The tag may also be the variant's number, a non-negative integer below the number of variants.
  constexpr TaggedDescription accepting_index() const {
    TaggedDescription d = *this;
    d.accept_index = true;
    return d;
  }

  ReadResult<std::size_t> read_tag(Reader& reader) const {
    auto token = reader.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token == Token::number && accept_index) {
      auto n = reader.number();
      if (!n) return std::unexpected(std::move(n.error()));
      if (n->kind != Number::Kind::unsigned_integer) {
        return std::unexpected(reader.invalid_type(*n, "variant identifier"));
      }
      if (n->u >= count) {
        return std::unexpected(reader.invalid_value(*n, fmt::format("variant index 0 <= i < {}", count)));
      }
      return static_cast<std::size_t>(n->u);
    }
    if (*token != Token::string) return std::unexpected(reader.invalid_type("variant identifier"));
    auto text = reader.string();
    if (!text) return std::unexpected(std::move(text.error()));
    for (std::size_t i = 0; i < count; ++i) {
      if (variants[i] == *text) return i;
    }
    return std::unexpected(detail::unknown_variant(reader, *text, variants));
  }

  ReadStatus read_object(Reader& reader, T& out) const {
    if (auto s = reader.begin_object(); !s) return s;
    std::optional<std::size_t> chosen;
    HeldMembers held;
    bool first = true;
    std::string_view key;
    while (true) {
      auto more = reader.next_key(first, key);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) break;
      if (key == tag) {
        if (chosen) return detail::fail(reader.error(fmt::format("duplicate field `{}`", tag)));
        auto index = read_tag(reader);
        if (!index) return detail::fail(std::move(index.error()));
        chosen = *index;
        continue;
      }
      HeldMember& m = held.add();
      if (reader.in_text(key)) {
        m.key = key;
      } else {
        m.owned_key = std::string(key);
      }
      auto held_value = reader.hold();
      if (!held_value) return detail::fail(std::move(held_value.error()));
      m.value = *held_value;
    }
    const ReadError at = reader.error({});
    if (!chosen) return detail::fail(reader.error(fmt::format("missing field `{}`", tag)));
    return read_chosen(*chosen, out, [&](const auto& description, auto& alt) {
      return description.read_held(reader, held.members(), alt, at);
    });
  }

  ReadStatus read_array(Reader& reader, T& out) const {
    if (auto s = reader.begin_array(); !s) return s;
    bool first = true;
    auto more = reader.next_element(first);
    if (!more) return detail::fail(std::move(more.error()));
    if (!*more) return detail::fail(reader.error(fmt::format("missing field `{}`", tag)));
    auto index = read_tag(reader);
    if (!index) return detail::fail(std::move(index.error()));
    std::vector<Held> elements;
    while (true) {
      more = reader.next_element(first);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) break;
      auto held_value = reader.hold();
      if (!held_value) return detail::fail(std::move(held_value.error()));
      elements.push_back(*held_value);
    }
    const ReadError at = reader.error({});
    return read_chosen(*index, out, [&](const auto& description, auto& alt) {
      return description.read_held_positional(reader, elements, alt, at);
    });
  }

  // Reads variant number `index` through `read_alt(description, alt)` and stores it in `out`
  // when that succeeds.
  template <class ReadAlt>
  static ReadStatus read_chosen(std::size_t index, T& out, ReadAlt&& read_alt) {
    ReadStatus status;
    detail::for_index<count>(index, [&](auto I) {
      using Alt = std::variant_alternative_t<I(), Base>;
      Alt alt{};
      status = read_alt(description_of<Alt>(), alt);
      if (status) out.template emplace<I()>(std::move(alt));
    });
    return status;
  }

  ReadStatus read(Reader& reader, T& out) const {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token == Token::object) return read_object(reader, out);
    if (*token == Token::array) return read_array(reader, out);
    return detail::fail(reader.invalid_type(fmt::format("internally tagged enum {}", name)));
  }

  void write(Writer& writer, const T& value) const {
    const Base& base = value;
    writer.begin_object();
    writer.key(tag);
    writer.string(variants[base.index()]);
    std::visit(
        [&](const auto& alt) {
          description_of<std::remove_cvref_t<decltype(alt)>>().write_members(writer, alt);
        },
        base);
    writer.end_object();
  }
};

template <class T>
constexpr TaggedDescription<T> tagged(std::string_view tag, std::string_view name,
                                      std::array<std::string_view, TaggedDescription<T>::count> variants) {
  return {tag, name, variants};
}

}  // namespace qv::json
