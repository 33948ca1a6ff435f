#pragma once

// Enumerations written as their texts; read from the text, and from a single-member object
// only where a record asks for that form.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "quarvelline/base/json/codec_base.h"

namespace qv::json {

// ---------------------------------------------------------------------------------------------
// Enumerations and externally tagged unions share their object form: one member named by the
// variant. Read straight from text, a wrong shape (no member, a second member, a value that is
// neither a string nor an object) is "expected value"; read from an in-memory value or from the
// held members of a tagged union it is "invalid type: ..., expected string or map" or "invalid
// value: map, expected map with a single key". A variant without data takes null as the member's
// value; an empty object is taken too only among held members.

namespace detail {

inline ReadStatus read_unit(Reader& reader) {
  auto token = reader.peek();
  if (!token) return fail(std::move(token.error()));
  if (*token == Token::null) return reader.null();
  if (*token == Token::object && reader.context().in_content) {
    if (auto s = reader.begin_object(); !s) return s;
    bool first = true;
    std::string_view key;
    auto any = reader.next_key(first, key);
    if (!any) return fail(std::move(any.error()));
    if (*any) return fail(reader.error("invalid type: map, expected unit"));
    return {};
  }
  return fail(reader.invalid_type("unit"));
}

// Reads the object form `{"name": data}`: `find(key)` gives the variant's index, `data(index)`
// reads the member's value.
template <class Find, class Data>
ReadStatus read_single_member(Reader& reader, Find&& find, Data&& data) {
  const bool direct = reader.reads_text_directly();
  if (auto s = reader.begin_object(); !s) return s;
  if (direct && reader.next_byte() == '}') return fail(reader.error_peeked("expected value"));
  bool first = true;
  std::string_view key;
  auto more = reader.next_key(first, key);
  if (!more) return fail(std::move(more.error()));
  if (!*more) return fail(reader.error("invalid value: map, expected map with a single key"));
  ReadResult<std::size_t> index = find(key);
  if (!index) return fail(std::move(index.error()));
  if (auto s = data(*index); !s) return s;
  if (direct) {
    const int next = reader.next_byte();
    if (next != '}' && next != -1) return fail(reader.error_peeked("expected value"));
  }
  more = reader.next_key(first, key);
  if (!more) return fail(std::move(more.error()));
  if (*more) return fail(reader.error("invalid value: map, expected map with a single key"));
  return {};
}

// The fault of a value that is neither a string nor an object.
inline ReadError not_string_or_map(Reader& reader, std::string_view expecting) {
  if (reader.reads_text_directly()) {
    auto token = reader.peek();
    if (!token) return std::move(token.error());
    return reader.error_peeked("expected value");
  }
  return reader.invalid_type(expecting);
}

}  // namespace detail

// Enumerations written as their texts and read from the text alone: any other value fails with
// "invalid type: ..., expected {expecting}" (by default "a string"; `expecting_text` names what
// the text stands for). `with_object_form()` also takes an object whose one member is named by
// the text (see above for its value), for the records that ask for it.

template <class E, std::size_t N>
struct EnumDescription {
  std::array<E, N> values;
  std::array<std::string_view, N> texts;
  std::string_view expecting = "a string";
  bool object_form = false;

  constexpr EnumDescription with_object_form() const {
    EnumDescription d = *this;
    d.object_form = true;
    if (d.expecting == "a string") d.expecting = "string or map";
    return d;
  }
  constexpr EnumDescription expecting_text(std::string_view text) const {
    EnumDescription d = *this;
    d.expecting = text;
    return d;
  }

  std::string_view text_of(E value) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (values[i] == value) return texts[i];
    }
    return {};
  }

  ReadResult<std::size_t> find(const Reader& reader, std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (detail::same_name(texts[i], text)) return i;
    }
    return std::unexpected(detail::unknown_variant(reader, text, texts));
  }

  ReadStatus read(Reader& reader, E& out) const {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token == Token::string) {
      auto text = reader.string();
      if (!text) return detail::fail(std::move(text.error()));
      auto i = find(reader, *text);
      if (!i) return detail::fail(std::move(i.error()));
      out = values[*i];
      return {};
    }
    if (!object_form) return detail::fail(reader.invalid_type(expecting));
    if (*token != Token::object) return detail::fail(detail::not_string_or_map(reader, expecting));
    std::size_t chosen = 0;
    auto status = detail::read_single_member(
        reader, [&](std::string_view key) { return find(reader, key); },
        [&](std::size_t index) {
          chosen = index;
          return detail::read_unit(reader);
        });
    if (!status) return status;
    out = values[chosen];
    return {};
  }

  void write(Writer& writer, const E& value) const { writer.string(text_of(value)); }
};

template <class E, std::size_t N>
constexpr EnumDescription<E, N> enumeration(const std::pair<E, std::string_view> (&pairs)[N]) {
  EnumDescription<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) {
    d.values[i] = pairs[i].first;
    d.texts[i] = pairs[i].second;
  }
  return d;
}

}  // namespace qv::json
