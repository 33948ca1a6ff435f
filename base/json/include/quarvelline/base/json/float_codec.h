// base/json/include/quarvelline/base/json/float_codec.h
#pragma once

// Field codecs for floats that must survive a write and a read whatever they hold: a finite
// value is a JSON number as usual, NaN and the infinities are the texts "NaN", "inf" and
// "-inf" (JSON numbers have no form for them, and the plain writer's null is refused by the
// plain reader). Null stays refused where a number is required.
//
//   field("quantity", &Order::quantity).with(json::any_float)
//   optional_field("cost", &Lot::cost).with(json::any_float)          // null: none
//   field("initial_holdings", &Config::initial_holdings).with(json::values(json::any_float))

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "quarvelline/base/json/codec.h"

namespace qv::json {

struct AnyFloat {
  ReadStatus read(Reader& reader, double& value) const {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token == Token::string) {
      auto text = reader.string();
      if (!text) return detail::fail(std::move(text.error()));
      if (*text == "NaN") {
        value = std::numeric_limits<double>::quiet_NaN();
      } else if (*text == "inf") {
        value = std::numeric_limits<double>::infinity();
      } else if (*text == "-inf") {
        value = -std::numeric_limits<double>::infinity();
      } else {
        return detail::fail(reader.error(fmt::format("invalid type: {}, expected f64", describe_string(*text))));
      }
      return {};
    }
    return Codec<double>::read(reader, value);
  }
  void write(Writer& writer, const double& value) const {
    if (std::isnan(value)) {
      writer.string("NaN");
    } else if (std::isinf(value)) {
      writer.string(value > 0 ? "inf" : "-inf");
    } else {
      writer.number(value);
    }
  }

  ReadStatus read(Reader& reader, std::optional<double>& value) const {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token == Token::null) {
      value.reset();
      return reader.null();
    }
    return read(reader, value.emplace());
  }
  void write(Writer& writer, const std::optional<double>& value) const {
    if (value) {
      write(writer, *value);
    } else {
      writer.null();
    }
  }
};
inline constexpr AnyFloat any_float{};

// A map (std::map, std::unordered_map) read from and written to an object whose values are
// read and written by `element`; keys as Codec<map> does; a key given twice keeps the later value.
template <class C>
struct Values {
  C element{};

  template <class Map>
  ReadStatus read(Reader& reader, Map& out) const {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token != Token::object) return detail::fail(reader.invalid_type("a map"));
    if (auto s = reader.begin_object(); !s) return s;
    out.clear();
    bool first = true;
    std::string_view text;
    while (true) {
      auto more = reader.next_key(first, text);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) return {};
      typename Map::key_type key{};
      if (auto s = detail::read_key(reader, text, key); !s) return s;
      typename Map::mapped_type item{};
      if (auto s = element.read(reader, item); !s) return s;
      out.insert_or_assign(std::move(key), std::move(item));
    }
  }
  template <class Map>
  void write(Writer& writer, const Map& map) const {
    writer.begin_object();
    for (const auto& [key, item] : map) {
      writer.key(detail::key_text(key));
      element.write(writer, item);
    }
    writer.end_object();
  }
};
template <class C>
constexpr Values<C> values(C element) {
  return {element};
}

}  // namespace qv::json
