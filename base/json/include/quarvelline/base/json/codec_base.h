#pragma once

// What every part of the record codec shares: the Codec and TextCodec customization points,
// the descriptions found through json_description, and the helpers of their messages.

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/reader.h"
#include "quarvelline/base/json/writer.h"

namespace qv::json {

// Names a type for json_description, which is found by argument-dependent lookup.
template <class T>
struct type_t {
  using type = T;
};

// Codec<T>::read(Reader&, T&) reads one value into a default-constructed T;
// Codec<T>::write(Writer&, const T&) writes it. Specialize it for a hand-written form.
template <class T, class Enable = void>
struct Codec;

// A type written as JSON text. Specialize with:
//   static constexpr std::string_view expecting = "a formatted UUID string";
//   static qv::Result<T> parse(std::string_view text);   // the error's message is used as is
//   static std::string format(const T& value);
template <class T>
struct TextCodec;

template <class T>
concept HasTextCodec = requires(std::string_view text, const T& value) {
  { TextCodec<T>::expecting } -> std::convertible_to<std::string_view>;
  { TextCodec<T>::parse(text) } -> std::same_as<Result<T>>;
  { TextCodec<T>::format(value) } -> std::convertible_to<std::string>;
};

template <class T>
concept Described = requires { json_description(type_t<T>{}); };

template <Described T>
const auto& description_of() {
  static const auto description = json_description(type_t<T>{});
  return description;
}

namespace detail {

std::string one_of(std::span<const std::string_view> names);
ReadError unknown_variant(const Reader& reader, std::string_view text, std::span<const std::string_view> names);
ReadError unknown_field(const Reader& reader, std::string_view key, std::span<const std::string_view> names);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class T>
using variant_base_t = decltype(variant_base(std::declval<const T&>()));

template <std::size_t N, class F>
void for_index(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((i == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }(std::make_index_sequence<N>{});
}

inline ReadStatus fail(ReadError e) { return std::unexpected(std::move(e)); }

// Whether two names are the same text; kept inline, as names are compared once per member read.
inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || __builtin_memcmp(a.data(), b.data(), a.size()) == 0);
}

// f(std::integral_constant<std::size_t, i>{}) for an `i` below N, its result handed straight
// back (no status to assign); an `i` of N or more takes the last.
template <std::size_t N, std::size_t I = 0, class F>
decltype(auto) at_index(std::size_t i, F&& f) {
  if constexpr (I + 1 >= N) {
    return f(std::integral_constant<std::size_t, I>{});
  } else {
    if (i == I) return f(std::integral_constant<std::size_t, I>{});
    return at_index<N, I + 1>(i, f);
  }
}

}  // namespace detail

// Every described type reads and writes through its description.
template <Described T>
struct Codec<T> {
  static ReadStatus read(Reader& reader, T& value) { return description_of<T>().read(reader, value); }
  static void write(Writer& writer, const T& value) { description_of<T>().write(writer, value); }
};

}  // namespace qv::json
