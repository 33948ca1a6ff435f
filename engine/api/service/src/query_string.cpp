/*
 * Splits a raw query string into decoded key and value pairs, either as a list that keeps order
 * and duplicates or as a map in which the last duplicate wins, and cuts the raw query out of a
 * request target.
 */
#include "quarvelline/engine/api/service/query_string.h"

#include "quarvelline/base/text.h"

namespace qv::engine::api::service {

namespace {

// One key or value: its escapes decoded, "+" as a blank, then made UTF-8.
std::string decoded(std::string_view piece) {
  return text::replace_invalid_utf8(text::percent_decode(piece, text::PlusSign::blank));
}

}  // namespace

QueryPairs query_pairs(std::string_view raw) {
  QueryPairs pairs;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its piece. "a=b=c"
    // gives "a" and "b=c"; a bare "a" gets an empty value.
    const std::size_t eq = piece.find('=');
    pairs.emplace_back(decoded(piece.substr(0, eq)),
                       decoded(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1)));
  }
  return pairs;
}

std::map<std::string, std::string> query_map(std::string_view raw) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : query_pairs(raw)) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

std::string_view query_of_target(std::string_view target) {
  // The fragment goes first, so a "?" behind "#" starts no query. The result is a view into the
  // caller's target.
  target = target.substr(0, target.find('#'));
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  return target.substr(mark + 1);
}

}  // namespace qv::engine::api::service
