#pragma once

#include <cstddef>

#include <fmt/format.h>

#include "quarvelline/base/json/primitive_codecs.h"

namespace qv::json {

// A field codec for a sequence whose length comes from outside: at most `limit` elements are
// read, and the element after the last allowed one fails, before it is read, with "invalid
// length: more than {limit} elements". Written as any sequence.
//   field("topics", &Subscribe::topics).with(json::at_most(1000))
struct AtMost {
  std::size_t limit = 0;

  template <class Seq>
  ReadStatus read(Reader& reader, Seq& items) const {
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
      if (items.size() >= limit) {
        return detail::fail(reader.error_peeked(fmt::format("invalid length: more than {} elements", limit)));
      }
      if (auto s = Codec<typename Seq::value_type>::read(reader, items.emplace_back()); !s) {
        return detail::fail(std::move(s.error().below(items.size() - 1)));
      }
    }
  }

  template <class Seq>
  void write(Writer& writer, const Seq& items) const {
    writer.begin_array();
    for (const auto& item : items) Codec<typename Seq::value_type>::write(writer, item);
    writer.end_array();
  }
};

constexpr AtMost at_most(std::size_t limit) { return {limit}; }

}  // namespace qv::json
