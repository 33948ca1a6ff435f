#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/engine/core/journal/recording_error.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/engine/core/runner/queries/finished_run.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::queries {

using broker::AccountEvent;
using broker::AccountEventKind;

inline constexpr AccountEventKind kAccountEventKinds[] = {
    AccountEventKind::borrowed,    AccountEventKind::repaid,      AccountEventKind::interest_charged,
    AccountEventKind::margin_call, AccountEventKind::margin_call_cleared, AccountEventKind::liquidation,
    AccountEventKind::bankruptcy};

// The kind whose text is exactly `name` (case-sensitive, no trimming), or none.
std::optional<AccountEventKind> account_event_kind_from_name(std::string_view name);
// A comma-separated list of kinds in the order given, or the message that refuses it.
Result<std::vector<AccountEventKind>, std::string> parse_account_event_kinds(std::string_view text);

// The account events of one algorithm instance, as the account routes answer them.
struct AccountEventPage {
  Uuid algorithm_id;
  Uuid asset_id;
  std::optional<Instant> from;
  std::optional<Instant> to;
  std::optional<std::vector<AccountEventKind>> kinds;  // none: the request named no kinds
  std::vector<AccountEvent> events;
};
// Compact: algorithm_id, asset_id, from, to (three fraction digits or null), kinds, events.
std::string to_json(const AccountEventPage& page);

// Every row of an account journal table as an AccountEvent, in table order; the first bad
// row or a missing or mistyped column fails the whole read (serialization error): "account
// journal row {} has no {}", "... holds {} in {}, which is not an id", "... has no known kind",
// "{} not found". Row positions count the table's rows from 0.
Result<std::vector<AccountEvent>, journal::RecordingError> read_account_event_rows(const journal::Table& table);

// The page of `rows`: in table order those of `algorithm` with from <= timestamp < to and a
// kind among `kinds` (each when given), then stably by sequence; `from`/`to` of the page are
// the first and last returned event's times.
AccountEventPage build_account_journal_reply(const Uuid& algorithm, const Uuid& asset,
                                             std::vector<AccountEvent> rows, std::optional<Instant> from,
                                             std::optional<Instant> to,
                                             std::optional<std::vector<AccountEventKind>> kinds);

struct AccountJournalQuery {
  Uuid algorithm;
  std::optional<Instant> from;
  std::optional<Instant> to;
  std::optional<std::vector<AccountEventKind>> kinds;
};

// The account events of one instance of a recorded run: the run must have ended and not be
// paused ("its account journal is") and hold the instance ("Run {} of runner {} has no
// algorithm instance {}"); an empty window or no journal file gives an empty page; a read
// failure is a BrokerAdapterError. The asset is the run's primary quote asset. Blocks on
// the file system: call it on the blocking pool.
Result<AccountEventPage, records::RunnerError> run_account_events(const RunRef& run,
                                                                        const AccountJournalQuery& query);

}  // namespace qv::engine::core::runner::queries
