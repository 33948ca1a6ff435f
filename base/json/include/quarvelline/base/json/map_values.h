#pragma once

// Maps whose values are read and written by a field codec of their own:
//
//   field("initial_holdings", &Config::initial_holdings)                       // plain floats
//   field("interest_paid", &Margin::interest_paid).with(json::values(json::nan_if_null))

#include <string_view>

#include "quarvelline/base/json/codec.h"

namespace qv::json {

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
      if (auto s = element.read(reader, item); !s) return detail::fail(std::move(s.error().below(detail::key_text(key))));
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
