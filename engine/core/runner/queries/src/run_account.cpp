/*
 * Answers queries for the account events of one algorithm instance in a run. The entry point
 * checks the run and the instance, reads the journal files into a table, decodes the table into
 * events, then filters and orders them into a page that can be written as JSON. Decoding is
 * strict, so one bad row fails the query, whereas an absent journal gives an empty page. Kind
 * names are matched through one table of kinds, both for the stored rows and for a list given as
 * text.
 */
#include "quarvelline/engine/core/runner/queries/run_account.h"

#include <algorithm>

#include <fmt/format.h>

#include "columns.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/journal_reader.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/journal/record_json.h"
#include "query_json.h"
#include "text_lists.h"

namespace qv::engine::core::runner::queries {
namespace {

constexpr log::Target kRunner("RUNNER");

using records::RunnerError;

}  // namespace

// Inverse of broker::as_str over kAccountEventKinds: the match is exact, and an unknown name gives
// nullopt, leaving the caller to decide whether that is an error.
std::optional<AccountEventKind> account_event_kind_from_name(std::string_view name) {
  for (AccountEventKind kind : kAccountEventKinds) {
    if (broker::as_str(kind) == name) return kind;
  }
  return std::nullopt;
}

// Uses the same kinds and the same as_str spelling as the decoding of the kind column, so a new
// entry in kAccountEventKinds becomes known to both.
Result<std::vector<AccountEventKind>, std::string> parse_account_event_kinds(std::string_view text) {
  return detail::parse_name_list<AccountEventKind>(text, std::span<const AccountEventKind>(kAccountEventKinds),
                                                   "account event kind", "an account event kind",
                                                   [](AccountEventKind k) { return broker::as_str(k); });
}

namespace {

// Writes an instant with three fraction digits, even when they are zero, and an unset one as null.
// It serves the page's from and to, which are unset when the page has no events.
struct OptionalInstantMillis {
  void write(json::Writer& writer, const std::optional<Instant>& at) const {
    if (at) {
      writer.string(time_text::format_rfc3339(*at, time_text::Fraction::millis));
    } else {
      writer.null();
    }
  }
};

}  // namespace

// The strings here are the reply's field names, so renaming one changes the JSON that clients
// receive while renaming a member does not.
inline auto json_description(json::type_t<AccountEventPage>) {
  using P = AccountEventPage;
  return json::record<P>("AccountEventPage",                                       //
                         json::field("algorithm_id", &P::algorithm_id),            //
                         json::field("asset_id", &P::asset_id),                    //
                         json::field("from", &P::from).with(OptionalInstantMillis{}),
                         json::field("to", &P::to).with(OptionalInstantMillis{}),  //
                         json::field("kinds", &P::kinds),                          //
                         json::field("events", &P::events));
}

std::string to_json(const AccountEventPage& page) { return json::to_text(page); }

// Binds the columns first, then builds one event per row. A column that cannot be bound or a row
// that breaks a rule ends the read with an error, and no partial list is returned. Null is
// accepted in asset, amount and order_id; the other columns need a value in every row.
Result<std::vector<AccountEvent>, journal::RecordingError> read_account_event_rows(const journal::Table& table) {
  using detail::ColumnKind;
  const auto fail = [](std::string message) { return std::unexpected(journal::RecordingError::serialization(std::move(message))); };
  auto seq = detail::bind<std::vector<std::uint64_t>>(table, "seq", ColumnKind::u64);
  if (!seq) return fail(seq.error());
  auto timestamp = detail::bind<std::vector<std::int64_t>>(table, "timestamp", ColumnKind::time_ms);
  if (!timestamp) return fail(timestamp.error());
  auto algorithm = detail::bind<columnar::StringColumn>(table, "algorithm", ColumnKind::text);
  if (!algorithm) return fail(algorithm.error());
  auto kind = detail::bind<columnar::StringColumn>(table, "kind", ColumnKind::text);
  if (!kind) return fail(kind.error());
  auto asset = detail::bind<columnar::StringColumn>(table, "asset", ColumnKind::text);
  if (!asset) return fail(asset.error());
  auto amount = detail::bind<std::vector<double>>(table, "amount", ColumnKind::f64);
  if (!amount) return fail(amount.error());
  auto order = detail::bind<columnar::StringColumn>(table, "order_id", ColumnKind::text);
  if (!order) return fail(order.error());
  // The order here must match the targets array in the row loop, since both are indexed by the
  // same i.
  const char* figure_names[] = {"assets", "liabilities", "equity", "margin_level"};
  detail::F64Column figures[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto bound = detail::bind<std::vector<double>>(table, figure_names[i], ColumnKind::f64);
    if (!bound) return fail(bound.error());
    figures[i] = *bound;
  }

  const auto has_no = [&](std::size_t row, std::string_view column) {
    return fail(fmt::format("account journal row {} has no {}", row, column));
  };
  const auto not_an_id = [&](std::size_t row, std::string_view text, std::string_view column) {
    return fail(fmt::format("account journal row {} holds {} in {}, which is not an id", row, text, column));
  };
  // Has three outcomes: a null cell is a success holding no id, a readable text is a success
  // holding the id, and an unreadable text is the error, handed back so that the message can quote
  // it.
  const auto optional_id = [](const detail::TextColumn& column, std::size_t row) -> Result<std::optional<Uuid>, std::string_view> {
    if (!column.valid(row)) return std::optional<Uuid>{};
    const std::string_view text = column.values->at(row);
    auto id = Uuid::read(text);
    if (!id) return std::unexpected(text);
    return std::optional<Uuid>(*id);
  };

  std::vector<AccountEvent> out;
  out.reserve(static_cast<std::size_t>(table.rows));
  // The p in the error messages is the row's zero-based position in the table, not its seq.
  for (std::size_t p = 0; p < table.rows; ++p) {
    AccountEvent event;
    if (!seq->valid(p)) return has_no(p, "seq");
    event.seq = (*seq->values)[p];
    // The range check comes before the conversion to an instant. A time outside the range is
    // reported with the same message as a null one.
    if (!timestamp->valid(p) || !detail::millis_in_range((*timestamp->values)[p])) return has_no(p, "timestamp");
    event.timestamp = detail::instant_of_ms((*timestamp->values)[p]);
    if (!algorithm->valid(p)) return has_no(p, "algorithm");
    auto algorithm_id = Uuid::read(algorithm->values->at(p));
    if (!algorithm_id) return not_an_id(p, algorithm->values->at(p), "algorithm");
    event.algorithm = *algorithm_id;
    // Stays empty for a null cell as well as for an unknown name, so one check covers both.
    std::optional<AccountEventKind> parsed;
    if (kind->valid(p)) parsed = account_event_kind_from_name(kind->values->at(p));
    if (!parsed) return fail(fmt::format("account journal row {} has no known kind", p));
    event.kind = *parsed;
    auto asset_id = optional_id(*asset, p);
    if (!asset_id) return not_an_id(p, asset_id.error(), "asset");
    event.asset = *asset_id;
    // A null amount leaves the event's field as it was initialized.
    if (amount->valid(p)) event.amount = (*amount->values)[p];
    auto order_id = optional_id(*order, p);
    if (!order_id) return not_an_id(p, order_id.error(), "order_id");
    event.order_id = *order_id;
    // Pairs each figure column with its member by position: index 2 is equity in both lists.
    double* targets[] = {&event.assets, &event.liabilities, &event.equity, &event.margin_level};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!figures[i].valid(p)) return has_no(p, figure_names[i]);
      *targets[i] = (*figures[i].values)[p];
    }
    out.push_back(std::move(event));
  }
  return out;
}

// Keeps the rows that pass every filter. The range is half open: from 10:00 to 11:00 keeps an
// event at 10:00:00.000 and drops one at 11:00:00.000. An unset bound or unset kinds filters
// nothing, while a kinds list that is set but empty drops every row. The asset is copied to the
// page and does not filter.
AccountEventPage build_account_journal_reply(const Uuid& algorithm, const Uuid& asset, std::vector<AccountEvent> rows,
                                             std::optional<Instant> from, std::optional<Instant> to,
                                             std::optional<std::vector<AccountEventKind>> kinds) {
  // The kinds are moved into the page here, so the loop below has to test page.kinds and not the
  // parameter.
  AccountEventPage page{algorithm, asset, std::nullopt, std::nullopt, std::move(kinds), {}};
  for (auto& row : rows) {
    if (row.algorithm != algorithm) continue;
    if (from && row.timestamp < *from) continue;
    if (to && row.timestamp >= *to) continue;
    if (page.kinds && std::ranges::find(*page.kinds, row.kind) == page.kinds->end()) continue;
    page.events.push_back(std::move(row));
  }
  // Events are ordered by seq rather than by time, and those sharing a seq keep the order in which
  // they were read.
  std::ranges::stable_sort(page.events, {}, &AccountEvent::seq);
  // The page reports the times of its first and last event in seq order, not the bounds that were
  // asked for.
  if (!page.events.empty()) {
    page.from = page.events.front().timestamp;
    page.to = page.events.back().timestamp;
  }
  return page;
}

// The cheaper checks come first: the run, then the instance, then the range, all before any
// journal file is looked up. An unknown instance is therefore not_found even when the range is
// empty.
Result<AccountEventPage, RunnerError> run_account_events(const RunRef& run, const AccountJournalQuery& query) {
  auto info = finished_run_info(run, "its account journal is");
  if (!info) return std::unexpected(std::move(info.error()));
  if (!info->runner.algorithms.contains(query.algorithm)) {
    return std::unexpected(RunnerError::not_found(fmt::format("Run {} of runner {} has no algorithm instance {}",
                                                              run.run.to_string(), run.runner.to_string(),
                                                              query.algorithm.to_string())));
  }
  const Uuid asset = info->runner.config.settings().primary_quote_asset;
  // An empty reply goes through the same builder, so it still carries the algorithm, the asset and
  // the requested kinds.
  const auto empty = [&] { return build_account_journal_reply(query.algorithm, asset, {}, {}, {}, query.kinds); };
  // With both bounds set, from must lie before to. Equal bounds, such as 10:00 and 10:00, cover no
  // instant in a half open range and give an empty page, not an error.
  if (query.from && query.to && !(*query.from < *query.to)) return empty();
  const auto files =
      journal::recording_files(run.fs, journal::account_journal_path(run.storage, run.runner, query.algorithm, run.run));
  // An instance with no journal files is answered as having no events.
  if (files.paths.empty()) return empty();
  kRunner.debug("{}/{}: reading the account journal of algorithm {} from {} file(s).", run.runner.to_string(),
                run.run.to_string(), query.algorithm.to_string(), files.paths.size());
  auto table = journal::read_journal(run.fs, files.paths, files.merged);
  if (!table) return std::unexpected(RunnerError::broker_adapter(table.error().message()));
  std::vector<AccountEvent> rows;
  // The read can succeed without yielding a table; rows then stays empty and the reply has no
  // events.
  if (*table) {
    auto read = read_account_event_rows(**table);
    if (!read) return std::unexpected(RunnerError::broker_adapter(read.error().message()));
    rows = std::move(*read);
  }
  return build_account_journal_reply(query.algorithm, asset, std::move(rows), query.from, query.to, query.kinds);
}

}  // namespace qv::engine::core::runner::queries
