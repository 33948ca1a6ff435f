#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/api/service/query_string.h"
#include "quarvelline/engine/core/runner/queries/performance.h"
#include "quarvelline/engine/core/runner/queries/run_account.h"
#include "quarvelline/sdk/quant/interval.h"

// The query strings of the history routes, decoded into one record per route family. Decoding
// is a pure function of the text after "?": pairs split as a form is, keys matched exactly,
// the first bad pair decides, then the first missing required field in declared order.

namespace qv::engine::api::runners {

using QueryDirection = core::runner::queries::Direction;
using core::runner::queries::AccountEventKind;
using core::runner::queries::PerformanceType;

// Why a query string does not decode ("missing field `algorithm`", "limit: invalid digit found
// in string").
struct QueryDecodeError {
  std::string reason;
  // "Failed to deserialize query string: {reason}", the `error` of the refusal.
  std::string text() const { return std::string(service::kQueryRefusal) + ": " + reason; }
  friend bool operator==(const QueryDecodeError&, const QueryDecodeError&) = default;
};

// GET /runner/{id}/run/{run_id}/data
struct RunDataQuery {
  static constexpr std::string_view kUsage =
      "algorithm=<uuid>&ticker=<uuid>&interval=<1m|1h|1d|\u2026>[&from=<ISO 8601, ending in Z>][&to=<ISO 8601, "
      "ending in Z>][&direction=<forward|backward>][&limit=<n>]";
  Uuid algorithm;
  Uuid ticker;
  sdk::quant::Interval interval;
  std::optional<Instant> from;
  std::optional<Instant> to;
  std::optional<QueryDirection> direction;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const RunDataQuery&, const RunDataQuery&) = default;
};

// GET /live/{id}/data
struct LiveDataQuery {
  static constexpr std::string_view kUsage =
      "algorithm=<uuid>&ticker=<uuid>&interval=<1m|1h|1d|\u2026>[&from=<ISO 8601, ending in Z>][&to=<ISO 8601, "
      "ending in Z>][&limit=<int>]";
  Uuid algorithm;
  Uuid ticker;
  sdk::quant::Interval interval;
  std::optional<Instant> from;
  std::optional<Instant> to;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const LiveDataQuery&, const LiveDataQuery&) = default;
};

// GET /runner/{id}/run/{run_id}/actions and GET /live/{id}/actions
struct RunActionsQuery {
  static constexpr std::string_view kUsage =
      "algorithm=<uuid>&ticker=<uuid>[&from=<ISO 8601, ending in Z>][&to=<ISO 8601, ending in Z>]";
  Uuid algorithm;
  Uuid ticker;
  std::optional<Instant> from;
  std::optional<Instant> to;
  friend bool operator==(const RunActionsQuery&, const RunActionsQuery&) = default;
};

// GET /runner/{id}/run/{run_id}/account and GET /live/{id}/account
struct AccountJournalQuery {
  static constexpr std::string_view kUsage =
      "algorithm=<uuid>[&from=<ISO 8601, ending in Z>][&to=<ISO 8601, ending in "
      "Z>][&kind=<borrowed|repaid|interest_charged|margin_call|margin_call_cleared|liquidation|bankruptcy, "
      "comma-separated>]";
  Uuid algorithm;
  std::optional<Instant> from;
  std::optional<Instant> to;
  std::optional<std::vector<AccountEventKind>> kind;
  friend bool operator==(const AccountJournalQuery&, const AccountJournalQuery&) = default;
};

// GET /runner/{id}/run/{run_id}/performance and GET /live/{id}/performance
struct RunPerformanceQuery {
  static constexpr std::string_view kUsage =
      "algorithm=<uuid>&resolution=<1m|1h|1d|\u2026>[&from=<ISO 8601, ending in "
      "Z>][&direction=forward|backward][&limit=<int>][&type=<percent|asset|both|liabilities|margin_level, "
      "comma-separated>]";
  Uuid algorithm;
  sdk::quant::Interval resolution;
  std::optional<Instant> from;
  std::optional<QueryDirection> direction;
  std::optional<std::uint64_t> limit;
  std::optional<std::vector<PerformanceType>> type;
  friend bool operator==(const RunPerformanceQuery&, const RunPerformanceQuery&) = default;
};

// Decodes the raw query string (empty when the URL has none) as one of the records above.
template <class Query>
Result<Query, QueryDecodeError> decode_query(std::string_view raw);

}  // namespace qv::engine::api::runners
