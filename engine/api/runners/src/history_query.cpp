/*
 * Decodes the raw query strings of the history routes into typed query objects. Each decode_query
 * specialization holds a table that ties a field name to a member and a conversion, and marks it
 * required or optional; decode_with runs the shared reader over that table. A conversion judges
 * the form of one value only. Rules that need more, such as a limit of zero or a resolution finer
 * than the recorded step, are left to the code that uses the query.
 */
#include "quarvelline/engine/api/runners/history_query.h"

#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/engine/api/service/query_string.h"

namespace qv::engine::api::runners {

namespace {

// The conversions of the field kinds; each fails with the message that follows "{field}: ".
Result<Uuid> to_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail("UUID parsing failed: {}", id.error().message());
  return *id;
}

// Serves the error message only; from_canonical decides what is accepted. The two must be kept in
// step, or the message lists the wrong choices.
constexpr std::array<std::string_view, 16> kIntervalTexts = {"1s", "1m", "3m",  "5m",  "15m", "30m", "1h", "2h",
                                                             "4h", "6h", "8h", "12h", "1d",  "3d",  "1w", "1mo"};

Result<sdk::quant::Interval> to_interval(std::string_view text) {
  if (auto interval = sdk::quant::Interval::from_canonical(text)) return *interval;
  return fail("unknown variant `{}`, expected {}", text, json::detail::one_of(kIntervalTexts));
}

// The parser's own error is passed on as the message.
Result<Instant> to_instant(std::string_view text) { return time_text::parse_rfc3339(text); }

// The match is exact, letter case included: "Forward" is refused.
Result<QueryDirection> to_direction(std::string_view text) {
  if (text == "forward") return QueryDirection::forward;
  if (text == "backward") return QueryDirection::backward;
  return fail("unknown variant `{}`, expected `forward` or `backward`", text);
}

Result<std::vector<PerformanceType>> to_types(std::string_view text) {
  auto types = core::runner::queries::parse_performance_types(text);
  // The message goes in as an argument, not as the format string, so braces in it remain plain
  // text.
  if (!types) return fail("{}", types.error());
  return std::move(*types);
}

Result<std::vector<AccountEventKind>> to_kinds(std::string_view text) {
  auto kinds = core::runner::queries::parse_account_event_kinds(text);
  if (!kinds) return fail("{}", kinds.error());
  return std::move(*kinds);
}

// Decimal digits with an optional leading "+", as an unsigned 64-bit count.
Result<std::uint64_t> to_count(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Tests the whole text rather than the digits, so an empty value and a lone "+" get different
  // messages.
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (digits.empty()) return fail("invalid digit found in string");
  // from_chars would stop quietly at the first other character. Checking beforehand refuses "12a"
  // and "-1" as invalid digits and leaves overflow as the one way the conversion below can fail.
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 18446744073709551615 is the largest value that passes; one more is out of range. Leading zeros
  // do no harm: "007" gives 7.
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return fail("number too large to fit in target type");
  }
  return value;
}

using service::optional_query_field;
using service::required_query_field;
using service::QueryField;

// The history routes refuse a field given twice.
template <class Query>
Result<Query, QueryDecodeError> decode_with(std::string_view raw, std::span<const QueryField<Query>> fields) {
  // The reader's error is wrapped in QueryDecodeError, the type that the handlers pass to
  // invalid_query.
  auto query = service::read_query<Query>(raw, fields, service::Repeated::refused);
  if (!query) return std::unexpected(QueryDecodeError{std::move(query.error())});
  return std::move(*query);
}

}  // namespace


template <>
Result<RunDataQuery, QueryDecodeError> decode_query<RunDataQuery>(std::string_view raw) {
  using Q = RunDataQuery;
  // Built once, on the first call, and then shared by all requests; the language makes that
  // initialization safe between threads. The conversion in each row must yield what its member
  // holds.
  static const std::array<QueryField<Q>, 7> fields = {
      required_query_field("algorithm", &Q::algorithm, to_id),
      required_query_field("ticker", &Q::ticker, to_id),
      required_query_field("interval", &Q::interval, to_interval),
      optional_query_field("from", &Q::from, to_instant),
      optional_query_field("to", &Q::to, to_instant),
      optional_query_field("direction", &Q::direction, to_direction),
      optional_query_field("limit", &Q::limit, to_count),
  };
  return decode_with<Q>(raw, fields);
}

template <>
Result<LiveDataQuery, QueryDecodeError> decode_query<LiveDataQuery>(std::string_view raw) {
  using Q = LiveDataQuery;
  // The same fields as for a recorded run, but without a direction.
  static const std::array<QueryField<Q>, 6> fields = {
      required_query_field("algorithm", &Q::algorithm, to_id),
      required_query_field("ticker", &Q::ticker, to_id),
      required_query_field("interval", &Q::interval, to_interval),
      optional_query_field("from", &Q::from, to_instant),
      optional_query_field("to", &Q::to, to_instant),
      optional_query_field("limit", &Q::limit, to_count),
  };
  return decode_with<Q>(raw, fields);
}

template <>
Result<RunActionsQuery, QueryDecodeError> decode_query<RunActionsQuery>(std::string_view raw) {
  using Q = RunActionsQuery;
  // Takes neither a limit nor a direction: from and to alone bound the window.
  static const std::array<QueryField<Q>, 4> fields = {
      required_query_field("algorithm", &Q::algorithm, to_id),
      required_query_field("ticker", &Q::ticker, to_id),
      optional_query_field("from", &Q::from, to_instant),
      optional_query_field("to", &Q::to, to_instant),
  };
  return decode_with<Q>(raw, fields);
}

template <>
Result<AccountJournalQuery, QueryDecodeError> decode_query<AccountJournalQuery>(std::string_view raw) {
  using Q = AccountJournalQuery;
  // Several kinds have to come in one value, which to_kinds turns into a list, because a repeated
  // field is refused.
  static const std::array<QueryField<Q>, 4> fields = {
      required_query_field("algorithm", &Q::algorithm, to_id),
      optional_query_field("from", &Q::from, to_instant),
      optional_query_field("to", &Q::to, to_instant),
      optional_query_field("kind", &Q::kind, to_kinds),
  };
  return decode_with<Q>(raw, fields);
}

template <>
Result<RunPerformanceQuery, QueryDecodeError> decode_query<RunPerformanceQuery>(std::string_view raw) {
  using Q = RunPerformanceQuery;
  // There is no "to" here: the curve is read from a cursor, in a direction, up to a limit. The
  // resolution accepts the same texts as an interval, and several types share one value as the
  // kinds do.
  static const std::array<QueryField<Q>, 6> fields = {
      required_query_field("algorithm", &Q::algorithm, to_id),
      required_query_field("resolution", &Q::resolution, to_interval),
      optional_query_field("from", &Q::from, to_instant),
      optional_query_field("direction", &Q::direction, to_direction),
      optional_query_field("limit", &Q::limit, to_count),
      optional_query_field("type", &Q::type, to_types),
  };
  return decode_with<Q>(raw, fields);
}

}  // namespace qv::engine::api::runners
