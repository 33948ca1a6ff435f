/*
 * Turns reader tokens into C++ values and back through one Codec specialisation per kind of type,
 * with containers recursing into the Codec of their elements. Most reads peek before they consume,
 * so a token of the wrong kind fails with a message naming the expected type. Faults travel up as
 * ReadStatus, and sequences and maps add the index or key of the failing element with below() on
 * the way. Field codecs have the same read and write shape but are passed as objects, which lets
 * one member depart from the codec of its type.
 */
#pragma once

// Codecs of the types records are made of (booleans, integers, floats, texts, optionals,
// sequences, maps, free-form and raw values, types kept as text) and the field codecs that
// read a member differently (usize, nan_if_null, as_text, each).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/value.h"

namespace qv::json {

// ---------------------------------------------------------------------------------------------
// Field codecs: objects with read(Reader&, U&) and write(Writer&, const U&).

// The codec of the member's type.
struct DefaultCodec {
  // U is deduced from the member at each call, so one DefaultCodec object serves members of
  // different types.
  template <class U>
  ReadStatus read(Reader& reader, U& value) const {
    return Codec<U>::read(reader, value);
  }
  template <class U>
  void write(Writer& writer, const U& value) const {
    Codec<U>::write(writer, value);
  }
};

// An unsigned integer named differently in messages ("usize" for counts).
struct UnsignedAs {
  // A view, not a copy: the characters must outlive the codec, which a string literal such as
  // "usize" does.
  std::string_view name;
  // Defined further down, after detail::read_integer, which does the work for this codec and for
  // the plain integer codec alike.
  template <std::unsigned_integral U>
  ReadStatus read(Reader& reader, U& value) const;
  template <std::unsigned_integral U>
  void write(Writer& writer, const U& value) const {
    writer.number(static_cast<std::uint64_t>(value));
  }
};
// The name changes messages alone; the range still comes from the member's type, so -1 is refused
// for a count as it is for any unsigned integer, but the message says "usize" instead of "u64".
inline constexpr UnsignedAs usize{"usize"};

// A float of the engine's own stored state that also reads null, as NaN: the writer writes a
// value that is not finite as null, so NaN survives a write and a read (the infinities come
// back as NaN). Records read from outside keep the plain float, which refuses null.
// An optional float reads null as none.
struct NanIfNull {
  ReadStatus read(Reader& reader, double& value) const;
  void write(Writer& writer, const double& value) const { writer.number(value); }
  ReadStatus read(Reader& reader, std::optional<double>& value) const;
  // An optional that holds NaN is written as null too, and therefore comes back as none, not as
  // NaN.
  void write(Writer& writer, const std::optional<double>& value) const {
    if (value) {
      writer.number(*value);
    } else {
      writer.null();
    }
  }
};
inline constexpr NanIfNull nan_if_null{};

// A converter with the static members of a TextCodec, for one field.
template <class Converter>
struct AsText {
  // Converter needs three static members here: `expecting` for the wrong-type message, `parse`
  // from text and `format` to text.
  template <class U>
  ReadStatus read(Reader& reader, U& value) const;
  template <class U>
  void write(Writer& writer, const U& value) const {
    writer.string(Converter::format(value));
  }
};
template <class Converter>
inline constexpr AsText<Converter> as_text{};

// A sequence (anything with size(), operator[], clear() and push_back()) whose elements are
// read and written by `element`:
//   field("values", &Sma::values).with(json::each(json::nan_if_null))
template <class C>
struct Each {
  C element{};
  template <class Seq>
  ReadStatus read(Reader& reader, Seq& items) const;
  template <class Seq>
  void write(Writer& writer, const Seq& items) const {
    writer.begin_array();
    // Indexes instead of iterating because Seq is promised to have size() and operator[] but not
    // iterators.
    for (std::size_t i = 0; i < items.size(); ++i) element.write(writer, items[i]);
    writer.end_array();
  }
};
template <class C>
constexpr Each<C> each(C element) {
  return {element};
}

// ---------------------------------------------------------------------------------------------
// Codecs of the types every record uses.

template <>
struct Codec<bool> {
  static ReadStatus read(Reader& reader, bool& value) {
    auto b = reader.boolean();
    if (!b) return detail::fail(std::move(b.error()));
    value = *b;
    return {};
  }
  static void write(Writer& writer, const bool& value) { writer.boolean(value); }
};

namespace detail {
// Gives the type name used in messages. The last two branches catch integer types distinct from
// the fixed-width aliases: where std::int64_t is long, long long falls through to "i64".
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<I>) return "u64";
  else return "i64";
}

template <class I>
ReadStatus read_integer(Reader& reader, I& value, std::string_view name) {
  auto token = reader.peek();
  if (!token) return fail(std::move(token.error()));
  if (*token != Token::number) return fail(reader.invalid_type(name));
  auto n = reader.number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::floating: return fail(reader.invalid_type(*n, name));
    case Number::Kind::unsigned_integer:
      // Compared in 64 bits before the cast, which would otherwise wrap 300 to 44 in a
      // std::uint8_t. The maximum of a signed type is positive, so its conversion to unsigned
      // loses nothing.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return fail(reader.invalid_value(*n, name));
      value = static_cast<I>(n->u);
      return {};
    case Number::Kind::negative_integer:
      if constexpr (std::is_unsigned_v<I>) {
        return fail(reader.invalid_value(*n, name));
      } else {
        // The lower bound needs its own check: for std::int8_t, -128 passes and -129 is refused.
        // The upper bound cannot be exceeded by a negative number.
        if (n->i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return fail(reader.invalid_value(*n, name));
        value = static_cast<I>(n->i);
        return {};
      }
  }
  return {};
}
}  // namespace detail

// bool satisfies std::integral, so it is excluded to keep it with its own codec, which reads true
// and false instead of numbers. char is left out as well, so it does not silently become a number.
template <std::integral I>
  requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static ReadStatus read(Reader& reader, I& value) {
    return detail::read_integer(reader, value, detail::integer_name<I>());
  }
  static void write(Writer& writer, const I& value) {
    if constexpr (std::is_unsigned_v<I>) {
      // The casts pick the 64-bit overload of number() by signedness, whatever the width of I.
      writer.number(static_cast<std::uint64_t>(value));
    } else {
      writer.number(static_cast<std::int64_t>(value));
    }
  }
};

template <std::unsigned_integral U>
ReadStatus UnsignedAs::read(Reader& reader, U& value) const {
  return detail::read_integer(reader, value, name);
}

// Integers are accepted for floats: 3 reads as 3.0. For a 32-bit F the value is narrowed after
// being read as a double, and widened again on writing, so 0.1f reaches the writer as about
// 0.10000000149.
template <std::floating_point F>
struct Codec<F> {
  static ReadStatus read(Reader& reader, F& value) {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token != Token::number) return detail::fail(reader.invalid_type(sizeof(F) == 4 ? "f32" : "f64"));
    auto n = reader.number();
    if (!n) return detail::fail(std::move(n.error()));
    value = static_cast<F>(n->as_double());
    return {};
  }
  static void write(Writer& writer, const F& value) { writer.number(static_cast<double>(value)); }
};

template <>
struct Codec<std::string> {
  static ReadStatus read(Reader& reader, std::string& value) {
    auto s = reader.string();
    if (!s) return detail::fail(std::move(s.error()));
    // Copies the characters, so the record does not depend on the memory behind the reader's view.
    value.assign(*s);
    return {};
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

// Null is handled before U sees it, so a U that accepts null itself, such as a free-form value,
// still gives none. Any other token is read into a freshly constructed U; if that read fails, the
// optional stays engaged with whatever was stored.
template <class U>
struct Codec<std::optional<U>> {
  static ReadStatus read(Reader& reader, std::optional<U>& value) {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token == Token::null) {
      value.reset();
      return reader.null();
    }
    return Codec<U>::read(reader, value.emplace());
  }
  static void write(Writer& writer, const std::optional<U>& value) {
    if (value) {
      Codec<U>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

namespace detail {
// Each element is constructed at the back of `out` and read in place, which avoids a move but
// leaves the elements so far, including the failed one, in `out` after a fault.
template <class Seq>
ReadStatus read_sequence(Reader& reader, Seq& out) {
  auto token = reader.peek();
  if (!token) return fail(std::move(token.error()));
  if (*token != Token::array) return fail(reader.invalid_type("a sequence"));
  if (auto s = reader.begin_array(); !s) return s;
  // Cleared once the array has begun, so a value that is not an array leaves the old contents
  // alone.
  out.clear();
  // Local to this call, so a nested array has its own flag; it must be true before the first
  // next_element call.
  bool first = true;
  while (true) {
    auto more = reader.next_element(first);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    if (auto s = Codec<typename Seq::value_type>::read(reader, out.emplace_back()); !s) {
      // The failing element is already in `out`, hence the minus one: in [1, 2, "x"] read as
      // integers, the size is 3 and the fault is placed at index 2.
      return fail(std::move(s.error().below(out.size() - 1)));
    }
  }
}
template <class Seq>
void write_sequence(Writer& writer, const Seq& items) {
  writer.begin_array();
  for (const auto& item : items) Codec<typename Seq::value_type>::write(writer, item);
  writer.end_array();
}

// Converts a member name to K, trying string, then enumeration, then TextCodec. An enumeration is
// recognised by the `texts` of its description, and its lookup is the one used for values, so an
// unknown key fails like an unknown value.
template <class K>
ReadStatus read_key(const Reader& reader, std::string_view text, K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    key.assign(text);
    return {};
  } else if constexpr (requires { description_of<K>().texts; }) {
    const auto& d = description_of<K>();
    auto index = d.find(reader, text);
    if (!index) return fail(std::move(index.error()));
    key = d.values[*index];
    return {};
  } else {
    static_assert(HasTextCodec<K>, "map keys are strings, enumerations or types with a TextCodec");
    auto parsed = TextCodec<K>::parse(text);
    // Passes on just the message of the parse error; reader.error builds the ReadError around it.
    if (!parsed) return fail(reader.error(parsed.error().message()));
    key = std::move(*parsed);
    return {};
  }
}
// The inverse of read_key, with its branches in the same order so that a written key reads back
// through the same route. read_map also uses it to name the failing member in a fault.
template <class K>
std::string key_text(const K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key;
  } else if constexpr (requires { description_of<K>().texts; }) {
    return std::string(description_of<K>().text_of(key));
  } else {
    return std::string(TextCodec<K>::format(key));
  }
}

// Maps read from objects; a key given twice keeps the later value.
template <class Map>
ReadStatus read_map(Reader& reader, Map& out);
template <class Map>
void write_map(Writer& writer, const Map& map) {
  writer.begin_object();
  // Members come out in the map's iteration order: sorted for std::map, unspecified for
  // std::unordered_map, so equal unordered maps may give different texts.
  for (const auto& [key, item] : map) {
    writer.key(key_text(key));
    Codec<typename Map::mapped_type>::write(writer, item);
  }
  writer.end_object();
}
}  // namespace detail

// Reads an object member by member: each key as a K (a string, an enumeration, or a type with
// a TextCodec), then `member(std::move(key), reader)` reads the member's value. A map whose
// values land elsewhere than in a std::map (an array indexed by an enumeration) reads so.
template <class K, class F>
ReadStatus read_members(Reader& reader, F&& member) {
  auto token = reader.peek();
  if (!token) return detail::fail(std::move(token.error()));
  if (*token != Token::object) return detail::fail(reader.invalid_type("a map"));
  if (auto s = reader.begin_object(); !s) return s;
  bool first = true;
  std::string_view text;
  while (true) {
    auto more = reader.next_key(first, text);
    if (!more) return detail::fail(std::move(more.error()));
    if (!*more) return {};
    // The name becomes a K before the value is read, so `text` is no longer needed when the reader
    // moves on.
    K key{};
    if (auto s = detail::read_key(reader, text, key); !s) return s;
    // The callback must consume exactly one value, or the next next_key call starts in the wrong
    // place. Its fault is returned unchanged, so adding the key to the fault is the callback's
    // job.
    if (auto s = member(std::move(key), reader); !s) return s;
  }
}

// Defined here because it builds on read_members, which in turn needs detail::read_key from the
// block above.
template <class Map>
ReadStatus detail::read_map(Reader& reader, Map& out) {
  // Runs before the token is examined, so unlike read_sequence a value of the wrong type still
  // leaves `out` empty.
  out.clear();
  return read_members<typename Map::key_type>(reader, [&](typename Map::key_type key, Reader& in) -> ReadStatus {
    typename Map::mapped_type item{};
    if (auto s = Codec<typename Map::mapped_type>::read(in, item); !s) {
      // The key is still intact at this point; it is moved from further down, on success.
      return detail::fail(std::move(s.error().below(detail::key_text(key))));
    }
    // Replaces an existing entry, where emplace would keep the first: {"a": 1, "a": 2} gives 2 for
    // "a".
    out.insert_or_assign(std::move(key), std::move(item));
    return {};
  });
}

template <class U, class A>
struct Codec<std::vector<U, A>> {
  static ReadStatus read(Reader& reader, std::vector<U, A>& v) { return detail::read_sequence(reader, v); }
  static void write(Writer& writer, const std::vector<U, A>& v) { detail::write_sequence(writer, v); }
};

template <class U, class A>
struct Codec<std::deque<U, A>> {
  static ReadStatus read(Reader& reader, std::deque<U, A>& v) { return detail::read_sequence(reader, v); }
  static void write(Writer& writer, const std::deque<U, A>& v) { detail::write_sequence(writer, v); }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  static ReadStatus read(Reader& reader, std::map<K, V, C, A>& m) { return detail::read_map(reader, m); }
  static void write(Writer& writer, const std::map<K, V, C, A>& m) { detail::write_map(writer, m); }
};

template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> {
  static ReadStatus read(Reader& reader, std::unordered_map<K, V, H, E, A>& m) { return detail::read_map(reader, m); }
  static void write(Writer& writer, const std::unordered_map<K, V, H, E, A>& m) { detail::write_map(writer, m); }
};

template <>
struct Codec<Value> {
  static ReadStatus read(Reader& reader, Value& value) { return read_value(reader, value); }
  static void write(Writer& writer, const Value& value) { write_value(writer, value); }
};

// Keeps the piece of text the reader hands over and gives it back through writer.raw instead of
// writer.string, so it is not written as a JSON string. Code that fills `text` itself has to
// supply a complete JSON value.
template <>
struct Codec<RawValue> {
  static ReadStatus read(Reader& reader, RawValue& value) {
    auto raw = reader.raw();
    if (!raw) return detail::fail(std::move(raw.error()));
    value.text.assign(*raw);
    return {};
  }
  static void write(Writer& writer, const RawValue& value) { writer.raw(value.text); }
};

namespace detail {
// Shared by the codec of text types and by as_text, which differ in the Converter they pass.
// `value` is assigned after a successful parse, so a wrong token or a bad text leaves it
// unchanged.
template <class Converter, class U>
ReadStatus read_text_value(Reader& reader, U& value) {
  auto token = reader.peek();
  if (!token) return fail(std::move(token.error()));
  if (*token != Token::string) return fail(reader.invalid_type(Converter::expecting));
  auto text = reader.string();
  if (!text) return fail(std::move(text.error()));
  auto parsed = Converter::parse(*text);
  if (!parsed) return fail(reader.error(parsed.error().message()));
  value = std::move(*parsed);
  return {};
}
}  // namespace detail

// A type that also has a description is excluded, so its TextCodec does not take over its form as
// a record member.
template <class T>
  requires(HasTextCodec<T> && !Described<T>)
struct Codec<T> {
  static ReadStatus read(Reader& reader, T& value) { return detail::read_text_value<TextCodec<T>>(reader, value); }
  static void write(Writer& writer, const T& value) {
    // A text codec may write its text itself, without making a string of it first.
    if constexpr (requires { TextCodec<T>::write(writer, value); }) {
      TextCodec<T>::write(writer, value);
    } else {
      writer.string(TextCodec<T>::format(value));
    }
  }
};

template <class Converter>
template <class U>
ReadStatus AsText<Converter>::read(Reader& reader, U& value) const {
  // Uses Converter even when U has a TextCodec of its own, so one field can have a different text
  // form from its type.
  return detail::read_text_value<Converter>(reader, value);
}

template <class C>
template <class Seq>
ReadStatus Each<C>::read(Reader& reader, Seq& items) const {
  auto token = reader.peek();
  if (!token) return detail::fail(std::move(token.error()));
  if (*token != Token::array) return detail::fail(reader.invalid_type("a sequence"));
  if (auto s = reader.begin_array(); !s) return s;
  items.clear();
  bool first = true;
  while (true) {
    auto more = reader.next_element(first);
    if (!more) return detail::fail(std::move(more.error()));
    if (!*more) return {};
    // The element type comes from operator[], since Seq need not declare value_type. decltype does
    // not evaluate items[0], so an empty sequence is fine here.
    std::remove_cvref_t<decltype(items[0])> item{};
    // The item joins `items` after it is read, so size() is already the index of the failing one,
    // without the minus one of read_sequence.
    if (auto s = element.read(reader, item); !s) return detail::fail(std::move(s.error().below(items.size())));
    items.push_back(std::move(item));
  }
}

inline ReadStatus NanIfNull::read(Reader& reader, double& value) const {
  auto token = reader.peek();
  if (!token) return detail::fail(std::move(token.error()));
  if (*token == Token::null) {
    value = std::numeric_limits<double>::quiet_NaN();
    // Peeking left the null in place; this call consumes it, and without it the reader would meet
    // the same null again.
    return reader.null();
  }
  return Codec<double>::read(reader, value);
}

inline ReadStatus NanIfNull::read(Reader& reader, std::optional<double>& value) const {
  auto token = reader.peek();
  if (!token) return detail::fail(std::move(token.error()));
  if (*token == Token::null) {
    value.reset();
    return reader.null();
  }
  // Null is already dealt with, so the plain codec is enough. emplace() supplies a 0.0 to read
  // into, which remains in the optional if the read fails.
  return Codec<double>::read(reader, value.emplace());
}

}  // namespace qv::json
