#pragma once

// Records: a struct described field by field (required, optional, defaulted, checked,
// ignored), read from its object or positional form; tuple, transparent and converted records.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/primitive_codecs.h"

namespace qv::json {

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
  static constexpr bool has_check = !std::is_same_v<K, NoCheck>;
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
  static constexpr bool has_check = false;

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
  Held value;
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
  // Whether each name needs no escape, known when the description is made, so writing a
  // record does not look at its names again.
  std::array<bool, count> plain_keys{};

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
    return {name, fields, keys, ignored, refuse_unknown, tuple, check2, plain_keys};
  }

  // The checks of a record read whole; faults point where reading stopped (or at `at`).
  ReadStatus after_read(const R& out, const Reader& reader, const ReadError* at) const {
    if constexpr (!(Fs::has_check || ...) && std::is_same_v<Check, NoRecordCheck>) {
      (void)out, (void)reader, (void)at;
      return {};  // nothing to check
    }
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
    if (after < count && detail::same_name(keys[after], key) && !ignored[after]) return static_cast<int>(after);
    for (std::size_t i = 0; i < count; ++i) {
      if (detail::same_name(keys[i], key) && !ignored[i]) return static_cast<int>(i);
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
    if constexpr (count == 0) {
      (void)i, (void)reader, (void)out;
      return {};  // a record without fields has none to read
    } else {
      return detail::at_index<count>(i, [&](auto I) { return std::get<I()>(fields).read_into(reader, out); });
    }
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
    return read_members(reader, out, true);
  }

  // The members of an object whose opening brace has been read, up to its closing brace
  // (`first`: none of its members has been read yet). A member named `taken` (a tagged union's
  // tag, read before them) is one given twice.
  ReadStatus read_members(Reader& reader, R& out, bool first, std::string_view taken = {}) const {
    std::array<bool, count> seen{};
    std::string_view key;
    std::optional<std::size_t> position;
    std::size_t next = 0;
    while (true) {
      auto more = reader.next_field(first, key, position);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) break;
      if (!taken.empty() && detail::same_name(key, taken)) {
        return detail::fail(reader.error(fmt::format("duplicate field `{}`", key)));
      }
      // A member named by its position (a binary format's integer key); one past the last is
      // skipped like an unknown name.
      int i = -1;
      if (!position) {
        i = index_of(key, next);
      } else if (*position < count && !ignored[*position]) {
        i = static_cast<int>(*position);
        key = keys[*position];
      }
      if (i < 0) {
        if (refuse_unknown && !position) {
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
      if (auto s = read_field(index, reader, out); !s) return detail::fail(std::move(s.error().below(keys[index])));
    }
    return finish_members(seen, out, reader, nullptr);
  }

  ReadStatus read_array(Reader& reader, R& out) const {
    if (auto s = reader.begin_positional(count); !s) return s;
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      auto more = reader.next_element(first);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) return finish_positional(i, i, out, reader, nullptr);
      if (auto s = read_field(i, reader, out); !s) return detail::fail(std::move(s.error().below(i)));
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
      Reader sub = outer.content_reader(m.value);
      if (auto s = read_field(index, sub, out); !s) {
        return detail::fail(outer.relocate(std::move(s.error().below(keys[index])), at));
      }
    }
    return finish_members(seen, out, outer, &at);
  }

  // The elements after a tagged union's tag, read after its end; faults point at `at`.
  ReadStatus read_held_positional(const Reader& outer, std::span<const Held> elements, R& out,
                                  const ReadError& at) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (i == elements.size()) return finish_positional(i, i, out, outer, &at);
      Reader sub = outer.content_reader(elements[i]);
      if (auto s = read_field(i, sub, out); !s) return detail::fail(outer.relocate(std::move(s.error().below(i)), at));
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
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(fields);
            if (f.left_out(value)) return;
            if (plain_keys[I]) {
              writer.plain_key(f.name);
            } else {
              writer.key(f.name);
            }
            f.write_from(writer, value);
          }(),
          ...);
    }(std::index_sequence_for<Fs...>{});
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
  return {name,  std::tuple<Fs...>(fields...), {fields.name...}, {Fs::ignored...}, false, false, NoRecordCheck{},
          {detail::needs_no_escape(fields.name)...}};
}

// A record that has only the positional form, named "tuple struct {name}" in messages
// ("invalid length 11, expected tuple struct RestKline with 12 elements"); written as an array.
template <class R, class... Fs>
constexpr RecordDescription<R, NoRecordCheck, Fs...> tuple_record(std::string_view name, Fs... fields) {
  RecordDescription<R, NoRecordCheck, Fs...> d{name,  std::tuple<Fs...>(fields...), {fields.name...}, {Fs::ignored...},
                                                false, false, NoRecordCheck{}, {detail::needs_no_escape(fields.name)...}};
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
  ReadStatus read_members(Reader& reader, T& out, bool first, std::string_view taken = {}) const {
    Fields f{};
    if (auto s = description_of<Fields>().read_members(reader, f, first, taken); !s) return s;
    out = from(std::move(f));
    return {};
  }
  ReadStatus read_held(const Reader& outer, std::span<const HeldMember> members, T& out, const ReadError& at) const {
    Fields f{};
    if (auto s = description_of<Fields>().read_held(outer, members, f, at); !s) return s;
    out = from(std::move(f));
    return {};
  }
  ReadStatus read_held_positional(const Reader& outer, std::span<const Held> elements, T& out,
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

}  // namespace qv::json
