// base/json/include/quarvelline/base/json/codec.h
#pragma once

// The strict JSON record codec: a record, a tagged union or an enumeration is described once,
// and its reader and writer follow from the description.
//
//   struct Candle {
//     std::string symbol;
//     double close = 0.0;
//     std::uint64_t trades = 0;
//     std::optional<std::string> note;
//     bool live = false;
//
//     friend auto json_description(qv::json::type_t<Candle>) {
//       namespace json = qv::json;
//       return json::record<Candle>("Candle",
//           json::field("symbol", &Candle::symbol),          // required
//           json::field("close", &Candle::close),
//           json::field("trades", &Candle::trades).with(json::usize),
//           json::optional_field("note", &Candle::note),     // missing or null: none
//           json::defaulted_field("live", &Candle::live));   // missing: the member's default
//     }
//   };
//
//   // Object form: keys in any order, unknown keys skipped, a key given twice refused.
//   auto a = qv::json::from_text<Candle>(R"({"trades":5,"close":1,"symbol":"X","extra":[1]})");
//   // Positional form: the values in declared order; trailing defaulted fields may be left out.
//   auto b = qv::json::from_text<Candle>(R"(["X", 1.5, 5, null])");
//   // from_text<Candle>(R"({"trades":5})").error().message():
//   //   "missing field `symbol` at line 1 column 12"
//
//   std::string compact = qv::json::to_text(*a);                          // {"symbol":"X",...}
//   std::string pretty = qv::json::to_text(*a, qv::json::Layout::pretty);  // 2 spaces, no final LF
//
// Internally tagged unions over a std::variant (or a class derived from one), tag anywhere:
//   using Source = std::variant<Historical, Live>;   // Historical and Live are records
//   auto json_description(qv::json::type_t<Source>) {
//     return qv::json::tagged<Source>("type", "DataSourceDescription", {"historical", "live"});
//   }
// (declare it in the namespace of one of the alternatives, or specialize qv::json::Codec).
// tagged(...).accepting_index() also takes the variant's number as the tag ({"type": 1}).
// Externally tagged unions ("day", or {"candles": 5}; empty structs are the variants without data):
//   qv::json::externally_tagged<Period>({"candles", "day", "week", "month"})
// Untagged alternatives, the first that reads wins:
//   qv::json::untagged<Source>("Source")  // "data did not match any variant of untagged enum Source"
// Enumerations:
//   auto json_description(qv::json::type_t<Status>) {
//     return qv::json::enumeration<Status>({{Status::ready, "ready"}, {Status::error, "error"}});
//   }
// Types kept as text (ids, times) plug in through TextCodec<T> (every field of that type) or
// through a converter given to one field: field("at", &R::at).with(qv::json::as_text<MsTime>).
// uuid_codec.h and time_codec.h hold those of qv::Uuid and qv::Instant.
// Other field codecs: json::usize (counts named "usize"), json::nan_if_null (null reads NaN),
// json::each(codec) (elements of a sequence). record(...).refusing_unknown() refuses unknown
// keys; optional_field(...).omitted_when_none() leaves a none out instead of writing null.
//
// Free-form values (value.h): Value (objects keep names in byte order), RawValue (exact text).
// from_value<T>(value) reads a record out of a value (messages carry no position), and
// to_value(record) gives the record as a value. Readers take a whole text (read_text/from_text);
// only white space may follow the value ("trailing characters").

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/reader.h"
#include "quarvelline/base/json/value.h"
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

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Field codecs: objects with read(Reader&, U&) and write(Writer&, const U&).

// The codec of the member's type.
struct DefaultCodec {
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
  std::string_view name;
  template <std::unsigned_integral U>
  ReadStatus read(Reader& reader, U& value) const;
  template <std::unsigned_integral U>
  void write(Writer& writer, const U& value) const {
    writer.number(static_cast<std::uint64_t>(value));
  }
};
inline constexpr UnsignedAs usize{"usize"};

// A float that also reads null, as NaN (missing values of indicator states).
struct NanIfNull {
  ReadStatus read(Reader& reader, double& value) const;
  void write(Writer& writer, const double& value) const { writer.number(value); }
};
inline constexpr NanIfNull nan_if_null{};

// A converter with the static members of a TextCodec, for one field.
template <class Converter>
struct AsText {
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
    for (std::size_t i = 0; i < items.size(); ++i) element.write(writer, items[i]);
    writer.end_array();
  }
};
template <class C>
constexpr Each<C> each(C element) {
  return {element};
}

// ---------------------------------------------------------------------------------------------
// Records.

enum class Presence : std::uint8_t {
  required,   // missing: "missing field `x`"
  optional,   // std::optional member: missing or null is none; required in the positional form
  defaulted,  // missing (object or positional form): the default
};

struct NoDefault {};
struct NoCheck {};

template <class R, class M, class C = DefaultCodec, class D = NoDefault, class K = NoCheck>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence = Presence::required;
  C codec{};
  D fallback{};
  bool skip_if_none = false;
  K check{};

  // The same field read and written by another codec.
  template <class C2>
  constexpr Field<R, M, C2, D, K> with(C2 codec2) const {
    return {name, member, presence, codec2, fallback, skip_if_none, check};
  }
  // A check of the value, `Status<>(const M&)`, run once the whole record has been read (so a
  // fault of reading, anywhere in the record, comes first); checks run in declared order and
  // the first failure's message is the fault, placed where a missing field would be.
  template <class K2>
  constexpr Field<R, M, C, D, K2> checked(K2 check2) const {
    return {name, member, presence, codec, fallback, skip_if_none, check2};
  }
  Status<> run_check(const R& record) const {
    if constexpr (std::is_same_v<K, NoCheck>) {
      (void)record;
      return {};
    } else {
      return check(record.*member);
    }
  }
  // An optional field left out when it is none (written as null otherwise).
  constexpr Field omitted_when_none() const {
    Field f = *this;
    f.skip_if_none = true;
    return f;
  }

  void apply_default(R& record) const {
    if constexpr (!std::is_same_v<D, NoDefault>) {
      record.*member = fallback;
    } else if (presence == Presence::optional) {
      record.*member = M{};
    }
  }

  static constexpr bool ignored = false;
  ReadStatus read_into(Reader& reader, R& record) const { return codec.read(reader, record.*member); }
  // Whether writing the record's object form leaves this field out.
  bool left_out(const R& record) const {
    if constexpr (detail::is_optional<M>::value) {
      return skip_if_none && !(record.*member).has_value();
    } else {
      (void)record;
      return false;
    }
  }
  void write_from(Writer& writer, const R& record) const { codec.write(writer, record.*member); }
};

// An element of the positional form that is read (any value) and dropped: it counts in the
// form's length but belongs to no member, and no key of the object form names it.
//   json::tuple_record<RestKline>("RestKline", json::field(...), ..., json::ignored<RestKline>())
template <class R>
struct IgnoredField {
  std::string_view name;
  Presence presence = Presence::required;
  static constexpr bool ignored = true;

  Status<> run_check(const R&) const { return {}; }
  void apply_default(R&) const {}
  ReadStatus read_into(Reader& reader, R&) const { return reader.skip(); }
  bool left_out(const R&) const { return true; }
  void write_from(Writer& writer, const R&) const { writer.null(); }
};
template <class R>
constexpr IgnoredField<R> ignored() {
  return {};
}

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member, Presence::required};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional_field(std::string_view name, std::optional<M> R::*member) {
  return {name, member, Presence::optional};
}
// Missing: the member keeps the value a default-constructed record gives it.
template <class R, class M>
constexpr Field<R, M> defaulted_field(std::string_view name, M R::*member) {
  return {name, member, Presence::defaulted};
}
template <class R, class M, class D>
constexpr Field<R, M, DefaultCodec, M> defaulted_field(std::string_view name, M R::*member, D fallback) {
  return {name, member, Presence::defaulted, DefaultCodec{}, M(std::move(fallback))};
}

struct NoRecordCheck {};

// A member of a tagged union's object held until the object's end.
struct HeldMember {
  std::string_view key;
  std::string owned_key;  // the key when it had escapes
  std::string_view raw;
  std::string_view name() const { return owned_key.empty() ? key : std::string_view(owned_key); }
};

// The members of one tagged object, held until its end; the first few need no allocation.
class HeldMembers {
 public:
  HeldMember& add() {
    if (spill_.empty() && size_ < inline_.size()) return inline_[size_++];
    if (spill_.empty()) {
      spill_.reserve(inline_.size() * 2);
      for (HeldMember& m : inline_) spill_.push_back(std::move(m));
    }
    ++size_;
    return spill_.emplace_back();
  }
  std::span<const HeldMember> members() const {
    if (spill_.empty()) return {inline_.data(), size_};
    return spill_;
  }

 private:
  std::array<HeldMember, 12> inline_{};
  std::vector<HeldMember> spill_;
  std::size_t size_ = 0;
};

template <class R, class Check, class... Fs>
struct RecordDescription {
  static constexpr std::size_t count = sizeof...(Fs);

  std::string_view name;
  std::tuple<Fs...> fields;
  std::array<std::string_view, count> keys{};  // the fields' names in declared order
  std::array<bool, count> ignored{};           // elements without a member, never matched by a key
  bool refuse_unknown = false;
  bool tuple = false;  // positional form only
  Check check{};

  // Unknown keys fail ("unknown field `x`, expected `a` or `b`") instead of being skipped.
  constexpr RecordDescription refusing_unknown() const {
    RecordDescription d = *this;
    d.refuse_unknown = true;
    return d;
  }

  // A check of the whole record, `Status<>(const R&)`, run after the fields' own checks
  // (limits that bind several fields together).
  template <class Check2>
  constexpr RecordDescription<R, Check2, Fs...> checked(Check2 check2) const {
    return {name, fields, keys, ignored, refuse_unknown, tuple, check2};
  }

  // The checks of a record read whole; faults point where reading stopped (or at `at`).
  ReadStatus after_read(const R& out, const Reader& reader, const ReadError* at) const {
    Status<> status;
    std::apply([&](const auto&... f) { (void)((status = f.run_check(out)) && ...); }, fields);
    if constexpr (!std::is_same_v<Check, NoRecordCheck>) {
      if (status) status = check(out);
    }
    if (status) return {};
    ReadError e = reader.error(status.error().message());
    return detail::fail(at ? reader.relocate(std::move(e), *at) : std::move(e));
  }

  // The field named `key`, or -1. Keys mostly come in declared order, so the field after
  // `after` is tried first.
  int index_of(std::string_view key, std::size_t after = 0) const {
    if (after < count && keys[after] == key && !ignored[after]) return static_cast<int>(after);
    for (std::size_t i = 0; i < count; ++i) {
      if (keys[i] == key && !ignored[i]) return static_cast<int>(i);
    }
    return -1;
  }

  // The names an unknown key is told about.
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < count; ++i) {
      if (!ignored[i]) out.push_back(keys[i]);
    }
    return out;
  }

  // "struct Venue" or "tuple struct RestKline".
  std::string kind_name() const { return fmt::format("{}struct {}", tuple ? "tuple " : "", name); }

  template <class F>
  void with_field(std::size_t i, F&& f) const {
    detail::for_index<count>(i, [&](auto I) { f(std::get<I()>(fields)); });
  }

  ReadStatus read_field(std::size_t i, Reader& reader, R& out) const {
    ReadStatus status;
    with_field(i, [&](const auto& f) { status = f.read_into(reader, out); });
    return status;
  }

  Presence presence_of(std::size_t i) const {
    Presence p = Presence::required;
    with_field(i, [&](const auto& f) { p = f.presence; });
    return p;
  }

  // After the members: defaults for the missing ones, or the first missing required one.
  ReadStatus finish_members(const std::array<bool, count>& seen, R& out, const Reader& reader,
                            const ReadError* at) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (seen[i]) continue;
      ReadStatus status;
      with_field(i, [&](const auto& f) {
        if (f.presence == Presence::required) {
          ReadError e = reader.error(fmt::format("missing field `{}`", f.name));
          status = detail::fail(at ? reader.relocate(std::move(e), *at) : std::move(e));
        } else {
          f.apply_default(out);
        }
      });
      if (!status) return status;
    }
    return after_read(out, reader, at);
  }

  // Fields from `first` on take their defaults, or the positional form is too short.
  ReadStatus finish_positional(std::size_t first, std::size_t present, R& out, const Reader& reader,
                               const ReadError* at) const {
    for (std::size_t i = first; i < count; ++i) {
      if (presence_of(i) != Presence::defaulted) {
        ReadError e = reader.error(
            fmt::format("invalid length {}, expected {} with {} element{}", present, kind_name(), count,
                        count == 1 ? "" : "s"));
        return detail::fail(at ? reader.relocate(std::move(e), *at) : std::move(e));
      }
    }
    for (std::size_t i = first; i < count; ++i) with_field(i, [&](const auto& f) { f.apply_default(out); });
    return after_read(out, reader, at);
  }

  ReadStatus read_object(Reader& reader, R& out) const {
    if (auto s = reader.begin_object(); !s) return s;
    std::array<bool, count> seen{};
    bool first = true;
    std::string_view key;
    std::size_t next = 0;
    while (true) {
      auto more = reader.next_key(first, key);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) break;
      const int i = index_of(key, next);
      if (i < 0) {
        if (refuse_unknown) {
          const auto all = names();
          return detail::fail(detail::unknown_field(reader, key, all));
        }
        if (auto s = reader.skip(); !s) return s;
        continue;
      }
      const auto index = static_cast<std::size_t>(i);
      if (seen[index]) return detail::fail(reader.error(fmt::format("duplicate field `{}`", key)));
      seen[index] = true;
      next = index + 1;
      if (auto s = read_field(index, reader, out); !s) return s;
    }
    return finish_members(seen, out, reader, nullptr);
  }

  ReadStatus read_array(Reader& reader, R& out) const {
    if (auto s = reader.begin_array(); !s) return s;
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      auto more = reader.next_element(first);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) return finish_positional(i, i, out, reader, nullptr);
      if (auto s = read_field(i, reader, out); !s) return s;
    }
    if (auto s = reader.end_positional(first, count, count); !s) return s;
    return after_read(out, reader, nullptr);
  }

  ReadStatus read(Reader& reader, R& out) const {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token == Token::object && !tuple) return read_object(reader, out);
    if (*token == Token::array) return read_array(reader, out);
    return detail::fail(reader.invalid_type(kind_name()));
  }

  // The members of a tagged union's object, read after its end; faults point at `at`.
  ReadStatus read_held(const Reader& outer, std::span<const HeldMember> members, R& out,
                       const ReadError& at) const {
    std::array<bool, count> seen{};
    for (const HeldMember& m : members) {
      const std::string_view key = m.name();
      const int i = index_of(key);
      if (i < 0) {
        if (refuse_unknown) {
          const auto all = names();
          return detail::fail(outer.relocate(detail::unknown_field(outer, key, all), at));
        }
        continue;
      }
      const auto index = static_cast<std::size_t>(i);
      if (seen[index]) {
        return detail::fail(outer.relocate(outer.error(fmt::format("duplicate field `{}`", key)), at));
      }
      seen[index] = true;
      Reader sub = outer.content_reader(m.raw);
      if (auto s = read_field(index, sub, out); !s) return detail::fail(outer.relocate(std::move(s.error()), at));
    }
    return finish_members(seen, out, outer, &at);
  }

  // The elements after a tagged union's tag, read after its end; faults point at `at`.
  ReadStatus read_held_positional(const Reader& outer, std::span<const std::string_view> elements, R& out,
                                  const ReadError& at) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (i == elements.size()) return finish_positional(i, i, out, outer, &at);
      Reader sub = outer.content_reader(elements[i]);
      if (auto s = read_field(i, sub, out); !s) return detail::fail(outer.relocate(std::move(s.error()), at));
    }
    if (elements.size() > count) {
      return detail::fail(outer.relocate(
          outer.error(fmt::format("invalid length {}, expected {} element{} in sequence", elements.size(), count,
                                  count == 1 ? "" : "s")),
          at));
    }
    return after_read(out, outer, &at);
  }

  void write_members(Writer& writer, const R& value) const {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.left_out(value)) return;
                writer.key(f.name);
                f.write_from(writer, value);
              }(),
              ...);
        },
        fields);
  }

  void write(Writer& writer, const R& value) const {
    if (tuple) {
      writer.begin_array();
      std::apply([&](const auto&... f) { (f.write_from(writer, value), ...); }, fields);
      writer.end_array();
      return;
    }
    writer.begin_object();
    write_members(writer, value);
    writer.end_object();
  }
};

// A record named `name` in messages ("struct OHLC with 11 elements").
template <class R, class... Fs>
constexpr RecordDescription<R, NoRecordCheck, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...), {fields.name...}, {Fs::ignored...}};
}

// A record that has only the positional form, named "tuple struct {name}" in messages
// ("invalid length 11, expected tuple struct RestKline with 12 elements"); written as an array.
template <class R, class... Fs>
constexpr RecordDescription<R, NoRecordCheck, Fs...> tuple_record(std::string_view name, Fs... fields) {
  RecordDescription<R, NoRecordCheck, Fs...> d{name, std::tuple<Fs...>(fields...), {fields.name...}, {Fs::ignored...}};
  d.tuple = true;
  return d;
}

// A record written as its one field's value alone (a wrapper around a union, an id):
//   json::transparent<Source>(json::field("form", &Source::form))
template <class R, class F>
struct TransparentDescription {
  F field;
  ReadStatus read(Reader& reader, R& out) const { return field.codec.read(reader, out.*(field.member)); }
  void write(Writer& writer, const R& value) const { field.codec.write(writer, value.*(field.member)); }
};

template <class R, class F>
constexpr TransparentDescription<R, F> transparent(F field) {
  return {field};
}

// A type that keeps its members private, read and written as a plain record `Fields`:
//   json::converted<Donchian, DonchianFields>(
//       [](DonchianFields f) { return Donchian(f.period, f.highs, f.lows); },
//       [](const Donchian& d) { return DonchianFields{d.period(), d.highs(), d.lows()}; })
// It takes the record's place everywhere, among a tagged union's alternatives too.
template <class T, class Fields, class From, class To>
struct ConvertedDescription {
  From from;
  To to;

  ReadStatus read(Reader& reader, T& out) const {
    Fields f{};
    if (auto s = Codec<Fields>::read(reader, f); !s) return s;
    out = from(std::move(f));
    return {};
  }
  ReadStatus read_held(const Reader& outer, std::span<const HeldMember> members, T& out, const ReadError& at) const {
    Fields f{};
    if (auto s = description_of<Fields>().read_held(outer, members, f, at); !s) return s;
    out = from(std::move(f));
    return {};
  }
  ReadStatus read_held_positional(const Reader& outer, std::span<const std::string_view> elements, T& out,
                                  const ReadError& at) const {
    Fields f{};
    if (auto s = description_of<Fields>().read_held_positional(outer, elements, f, at); !s) return s;
    out = from(std::move(f));
    return {};
  }
  void write_members(Writer& writer, const T& value) const { description_of<Fields>().write_members(writer, to(value)); }
  void write(Writer& writer, const T& value) const { Codec<Fields>::write(writer, to(value)); }
};

template <class T, class Fields, class From, class To>
constexpr ConvertedDescription<T, Fields, From, To> converted(From from, To to) {
  return {from, to};
}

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
      auto raw = reader.raw();
      if (!raw) return detail::fail(std::move(raw.error()));
      m.raw = *raw;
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
    std::vector<std::string_view> elements;
    while (true) {
      more = reader.next_element(first);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) break;
      auto raw = reader.raw();
      if (!raw) return detail::fail(std::move(raw.error()));
      elements.push_back(*raw);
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

// ---------------------------------------------------------------------------------------------
// Untagged alternatives: the first alternative of the variant that reads the value wins.

template <class T>
struct UntaggedDescription {
  using Base = detail::variant_base_t<T>;
  static constexpr std::size_t count = std::variant_size_v<Base>;

  std::string_view name;  // "data did not match any variant of untagged enum {name}"

  ReadStatus read(Reader& reader, T& out) const {
    auto raw = reader.raw();
    if (!raw) return detail::fail(std::move(raw.error()));
    bool matched = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((matched = matched || [&] {
                using Alt = std::variant_alternative_t<I, Base>;
                Reader sub = reader.content_reader(*raw);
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

// Enumerations written as their texts. Read from the text, or from an object whose one member
// is named by the text (see above for its value).

template <class E, std::size_t N>
struct EnumDescription {
  std::array<E, N> values;
  std::array<std::string_view, N> texts;
  std::string_view expecting = "string or map";

  std::string_view text_of(E value) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (values[i] == value) return texts[i];
    }
    return {};
  }

  ReadResult<std::size_t> find(const Reader& reader, std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == text) return i;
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

// ---------------------------------------------------------------------------------------------
// Externally tagged unions over a std::variant: an alternative without data (an empty struct)
// is written as its name, one with data as an object whose single member is named by it and
// holds the data ({"GoodTillDate": "2024-01-01T00:00:00Z"}, {"candles": 5}).

template <class T>
struct ExternalDescription {
  using Base = detail::variant_base_t<T>;
  static constexpr std::size_t count = std::variant_size_v<Base>;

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
  return {variants};
}

// ---------------------------------------------------------------------------------------------
// Codecs of the types every record uses.

template <Described T>
struct Codec<T> {
  static ReadStatus read(Reader& reader, T& value) { return description_of<T>().read(reader, value); }
  static void write(Writer& writer, const T& value) { description_of<T>().write(writer, value); }
};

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
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return fail(reader.invalid_value(*n, name));
      value = static_cast<I>(n->u);
      return {};
    case Number::Kind::negative_integer:
      if constexpr (std::is_unsigned_v<I>) {
        return fail(reader.invalid_value(*n, name));
      } else {
        if (n->i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return fail(reader.invalid_value(*n, name));
        value = static_cast<I>(n->i);
        return {};
      }
  }
  return {};
}
}  // namespace detail

template <std::integral I>
  requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static ReadStatus read(Reader& reader, I& value) {
    return detail::read_integer(reader, value, detail::integer_name<I>());
  }
  static void write(Writer& writer, const I& value) {
    if constexpr (std::is_unsigned_v<I>) {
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
    value.assign(*s);
    return {};
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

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
template <class Seq>
ReadStatus read_sequence(Reader& reader, Seq& out) {
  auto token = reader.peek();
  if (!token) return fail(std::move(token.error()));
  if (*token != Token::array) return fail(reader.invalid_type("a sequence"));
  if (auto s = reader.begin_array(); !s) return s;
  out.clear();
  bool first = true;
  while (true) {
    auto more = reader.next_element(first);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    if (auto s = Codec<typename Seq::value_type>::read(reader, out.emplace_back()); !s) return s;
  }
}
template <class Seq>
void write_sequence(Writer& writer, const Seq& items) {
  writer.begin_array();
  for (const auto& item : items) Codec<typename Seq::value_type>::write(writer, item);
  writer.end_array();
}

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
    if (!parsed) return fail(reader.error(parsed.error().message()));
    key = std::move(*parsed);
    return {};
  }
}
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
    K key{};
    if (auto s = detail::read_key(reader, text, key); !s) return s;
    if (auto s = member(std::move(key), reader); !s) return s;
  }
}

template <class Map>
ReadStatus detail::read_map(Reader& reader, Map& out) {
  out.clear();
  return read_members<typename Map::key_type>(reader, [&](typename Map::key_type key, Reader& in) -> ReadStatus {
    typename Map::mapped_type item{};
    if (auto s = Codec<typename Map::mapped_type>::read(in, item); !s) return s;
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

template <class T>
  requires(HasTextCodec<T> && !Described<T>)
struct Codec<T> {
  static ReadStatus read(Reader& reader, T& value) { return detail::read_text_value<TextCodec<T>>(reader, value); }
  static void write(Writer& writer, const T& value) { writer.string(TextCodec<T>::format(value)); }
};

template <class Converter>
template <class U>
ReadStatus AsText<Converter>::read(Reader& reader, U& value) const {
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
    std::remove_cvref_t<decltype(items[0])> item{};
    if (auto s = element.read(reader, item); !s) return s;
    items.push_back(std::move(item));
  }
}

inline ReadStatus NanIfNull::read(Reader& reader, double& value) const {
  auto token = reader.peek();
  if (!token) return detail::fail(std::move(token.error()));
  if (*token == Token::null) {
    value = std::numeric_limits<double>::quiet_NaN();
    return reader.null();
  }
  return Codec<double>::read(reader, value);
}

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads a whole JSON text as a T; only white space may follow the value.
template <class T>
ReadResult<T> read_text(std::string_view text) {
  Reader reader(text);
  T value{};
  if (auto s = Codec<T>::read(reader, value); !s) return std::unexpected(std::move(s.error()));
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return value;
}

template <class T>
Result<T> from_text(std::string_view text) {
  auto r = read_text<T>(text);
  if (!r) return std::unexpected(r.error().error());
  return std::move(*r);
}

// Reads a T out of a free-form value (a record embedded in parameters or a saved state).
// Messages carry no position.
template <class T>
ReadResult<T> read_from_value(const Value& value) {
  const std::string text = dump(value);
  Reader reader(text, ReaderContext{.from_value = true, .depth_limit = std::numeric_limits<std::uint32_t>::max()});
  T out{};
  if (auto s = Codec<T>::read(reader, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
Result<T> from_value(const Value& value) {
  auto r = read_from_value<T>(value);
  if (!r) return std::unexpected(r.error().error());
  return std::move(*r);
}

template <class T>
void write_text(std::string& out, const T& value, Layout layout = Layout::compact) {
  Writer writer(out, layout);
  Codec<T>::write(writer, value);
}

template <class T>
std::string to_text(const T& value, Layout layout = Layout::compact) {
  std::string out;
  out.reserve(128);
  write_text(out, value, layout);
  return out;
}

// The free-form value of a T: its objects' members in ascending byte order of name.
template <class T>
Value to_value(const T& value) {
  const std::string text = to_text(value);
  Reader reader(text, ReaderContext{.from_value = true, .depth_limit = std::numeric_limits<std::uint32_t>::max()});
  Value out;
  (void)read_value(reader, out);  // our own output always reads back
  return out;
}

}  // namespace qv::json
