#include "quarvelline/engine/api/service/query_string.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

namespace qv::engine::api::service {

namespace {

// Bytes after percent decoding, with every ill-formed UTF-8 sequence replaced by U+FFFD (one
// replacement per maximal ill-formed subpart, as the decoders of the web do).
std::string utf8_repaired(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      const unsigned char low = got == 0 ? lo : 0x80, high = got == 0 ? hi : 0xBF;
      if (c < low || c > high) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first escape of `piece` that is not "%" and two hex digits, as far as it goes (at most
// three bytes, so that a refusal never echoes a long input).
std::string_view bad_escape(std::string_view piece) {
  for (std::size_t i = piece.find('%'); i != std::string_view::npos; i = piece.find('%', i + 1)) {
    if (i + 2 < piece.size() && is_hex(piece[i + 1]) && is_hex(piece[i + 2])) continue;
    return piece.substr(i, 3);
  }
  return "%";
}

// One key or value: Boost.URL checks the escapes and decodes them, "+" as a blank.
Result<std::string, std::string> decoded(std::string_view piece) {
  auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(piece.data(), piece.size()));
  if (!escaped) return std::unexpected(fmt::format("invalid percent escape `{}`", bad_escape(piece)));
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return utf8_repaired(escaped->decode(options));
}

}  // namespace

Result<QueryPairs, std::string> query_pairs(std::string_view raw) {
  QueryPairs pairs;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto key = decoded(piece.substr(0, eq));
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = decoded(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!value) return std::unexpected(std::move(value.error()));
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::string_view query_of_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  return target.substr(mark + 1);
}

}  // namespace qv::engine::api::service
