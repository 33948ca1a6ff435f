// engine/api/runners/src/history_query.cpp
#include "quarvelline/engine/api/runners/history_query.h"

#include <array>
#include <charconv>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/field_messages.h"

namespace qv::engine::api::runners {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string form_decode(std::string_view piece) {
  std::string bytes;
  bytes.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < piece.size() && hex_digit(piece[i + 1]) >= 0 && hex_digit(piece[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(piece[i + 1]) * 16 + hex_digit(piece[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_repaired(bytes);
}

// The conversions of the field kinds; each fails with the message that follows "{field}: ".
Result<Uuid> to_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail("UUID parsing failed: {}", id.error().message());
  return *id;
}

constexpr std::array<std::string_view, 16> kIntervalTexts = {"1s", "1m", "3m",  "5m",  "15m", "30m", "1h", "2h",
                                                             "4h", "6h", "8h", "12h", "1d",  "3d",  "1w", "1mo"};

Result<quant::Interval> to_interval(std::string_view text) {
  if (auto interval = quant::Interval::from_canonical(text)) return *interval;
  return fail("unknown variant `{}`, expected {}", text, json::detail::one_of(kIntervalTexts));
}

Result<Instant> to_instant(std::string_view text) { return time_text::parse_rfc3339(text); }

Result<QueryDirection> to_direction(std::string_view text) {
  if (text == "forward") return QueryDirection::forward;
  if (text == "backward") return QueryDirection::backward;
  return fail("unknown variant `{}`, expected `forward` or `backward`", text);
}

Result<std::vector<PerformanceType>> to_types(std::string_view text) {
  auto types = queries::parse_performance_types(text);
  if (!types) return fail("{}", types.error());
  return std::move(*types);
}

Result<std::vector<AccountEventKind>> to_kinds(std::string_view text) {
  auto kinds = queries::parse_account_event_kinds(text);
  if (!kinds) return fail("{}", kinds.error());
  return std::move(*kinds);
}

// Decimal digits with an optional leading "+", as an unsigned 64-bit count.
Result<std::uint64_t> to_count(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (digits.empty()) return fail("invalid digit found in string");
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return fail("number too large to fit in target type");
  }
  return value;
}

// One field of a query record: its key, whether it must be given, and how its value is set.
template <class Query>
struct QueryField {
  std::string_view name;
  bool required = false;
  std::function<Status<>(std::string_view, Query&)> set;
};

template <class Query, class M, class Convert>
QueryField<Query> required_field(std::string_view name, M Query::*member, Convert convert) {
  return {name, true, [member, convert](std::string_view text, Query& q) -> Status<> {
            auto value = convert(text);
            if (!value) return std::unexpected(value.error());
            q.*member = std::move(*value);
            return {};
          }};
}
template <class Query, class M, class Convert>
QueryField<Query> optional_field(std::string_view name, std::optional<M> Query::*member, Convert convert) {
  return {name, false, [member, convert](std::string_view text, Query& q) -> Status<> {
            auto value = convert(text);
            if (!value) return std::unexpected(value.error());
            q.*member = std::move(*value);
            return {};
          }};
}

template <class Query>
Result<Query, QueryDecodeError> decode_with(std::string_view raw, std::span<const QueryField<Query>> fields) {
  Query query{};
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : form_pairs(raw)) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) continue;
    if (seen[i]) return std::unexpected(QueryDecodeError{json::duplicate_field(fields[i].name)});
    seen[i] = true;
    if (auto set = fields[i].set(value, query); !set) {
      return std::unexpected(QueryDecodeError{fmt::format("{}: {}", fields[i].name, set.error().message())});
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(QueryDecodeError{json::missing_field(fields[i].name)});
    }
  }
  return query;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(key), form_decode(value));
  }
  return pairs;
}

template <>
Result<RunDataQuery, QueryDecodeError> decode_query<RunDataQuery>(std::string_view raw) {
  using Q = RunDataQuery;
  static const std::array<QueryField<Q>, 7> fields = {
      required_field("algorithm", &Q::algorithm, to_id),   required_field("ticker", &Q::ticker, to_id),
      required_field("interval", &Q::interval, to_interval), optional_field("from", &Q::from, to_instant),
      optional_field("to", &Q::to, to_instant),            optional_field("direction", &Q::direction, to_direction),
      optional_field("limit", &Q::limit, to_count),
  };
  return decode_with<Q>(raw, fields);
}

template <>
Result<LiveDataQuery, QueryDecodeError> decode_query<LiveDataQuery>(std::string_view raw) {
  using Q = LiveDataQuery;
  static const std::array<QueryField<Q>, 6> fields = {
      required_field("algorithm", &Q::algorithm, to_id),   required_field("ticker", &Q::ticker, to_id),
      required_field("interval", &Q::interval, to_interval), optional_field("from", &Q::from, to_instant),
      optional_field("to", &Q::to, to_instant),            optional_field("limit", &Q::limit, to_count),
  };
  return decode_with<Q>(raw, fields);
}

template <>
Result<RunActionsQuery, QueryDecodeError> decode_query<RunActionsQuery>(std::string_view raw) {
  using Q = RunActionsQuery;
  static const std::array<QueryField<Q>, 4> fields = {
      required_field("algorithm", &Q::algorithm, to_id),
      required_field("ticker", &Q::ticker, to_id),
      optional_field("from", &Q::from, to_instant),
      optional_field("to", &Q::to, to_instant),
  };
  return decode_with<Q>(raw, fields);
}

template <>
Result<AccountJournalQuery, QueryDecodeError> decode_query<AccountJournalQuery>(std::string_view raw) {
  using Q = AccountJournalQuery;
  static const std::array<QueryField<Q>, 4> fields = {
      required_field("algorithm", &Q::algorithm, to_id),
      optional_field("from", &Q::from, to_instant),
      optional_field("to", &Q::to, to_instant),
      optional_field("kind", &Q::kind, to_kinds),
  };
  return decode_with<Q>(raw, fields);
}

template <>
Result<RunPerformanceQuery, QueryDecodeError> decode_query<RunPerformanceQuery>(std::string_view raw) {
  using Q = RunPerformanceQuery;
  static const std::array<QueryField<Q>, 6> fields = {
      required_field("algorithm", &Q::algorithm, to_id),
      required_field("resolution", &Q::resolution, to_interval),
      optional_field("from", &Q::from, to_instant),
      optional_field("direction", &Q::direction, to_direction),
      optional_field("limit", &Q::limit, to_count),
      optional_field("type", &Q::type, to_types),
  };
  return decode_with<Q>(raw, fields);
}

}  // namespace qv::engine::api::runners
