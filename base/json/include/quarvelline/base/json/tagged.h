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
// record, or the positional form [tag, values...]. The tag may stand anywhere; unless it comes
// first, the other members are held until the object's end and then read as the variant's record.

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
      if (detail::same_name(variants[i], *text)) return i;
    }
    return std::unexpected(detail::unknown_variant(reader, *text, variants));
  }

  // The object form. When its first member is the tag and the text is read directly, the
  // other members are read as they come straight into the variant's record, on trial: a fault
  // met that way is taken back and the object read again by read_object_holding(), so that what
  // is read and every fault with its position are the same either way. Objects within that
  // reading take part in the same trial rather than one of their own, so a fault deep inside
  // costs one more reading of the outermost object, not one per level.
  ReadStatus read_object(Reader& reader, T& out) const {
    if (!reader.reads_text_directly()) return read_object_holding(reader, out);
    const bool owner = !reader.on_trial();
    Reader::Mark mark;
    if (owner) mark = reader.begin_trial();
    if (auto s = reader.begin_object(); !s) {
      if (owner) reader.end_trial();
      return s;
    }
    bool first = true;
    std::string_view key;
    auto more = reader.next_key(first, key);
    if (!more || !*more || !detail::same_name(key, tag)) {
      if (owner) reader.end_trial();
      return hold_members(reader, out, first, std::move(more), key);
    }
    auto index = read_tag(reader);
    if (!index) {
      if (owner) reader.end_trial();
      return detail::fail(std::move(index.error()));
    }
    ReadStatus status = read_chosen(*index, out, [&](const auto& description, auto& alt) {
      return description.read_members(reader, alt, first, tag);
    });
    if (!owner) return status;
    if (status) {
      reader.end_trial();
      return status;
    }
    reader.rewind(mark);
    return read_object_holding(reader, out);
  }

  // The object form with every member but the tag held until the object's end and then read
  // as the variant's record, wherever the tag stands.
  ReadStatus read_object_holding(Reader& reader, T& out) const {
    if (auto s = reader.begin_object(); !s) return s;
    bool first = true;
    std::string_view key;
    auto more = reader.next_key(first, key);
    return hold_members(reader, out, first, std::move(more), key);
  }

  // The members of an open object from the one `more` and `key` tell of (next_key()'s result).
  ReadStatus hold_members(Reader& reader, T& out, bool first, ReadResult<bool> more, std::string_view key) const {
    std::optional<std::size_t> chosen;
    HeldMembers held;
    for (;; more = reader.next_key(first, key)) {
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) break;
      if (detail::same_name(key, tag)) {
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
    return detail::at_index<count>(index, [&](auto I) -> ReadStatus {
      using Alt = std::variant_alternative_t<I(), Base>;
      Alt alt{};
      if (auto s = read_alt(description_of<Alt>(), alt); !s) return s;
      out.template emplace<I()>(std::move(alt));
      return {};
    });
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
