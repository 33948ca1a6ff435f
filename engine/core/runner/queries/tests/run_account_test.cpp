/*
 * Checks the account-event query in three stages: parsing a list of event kinds, reading account
 * journal rows out of a table, and the run-level query that finds a run's journal, filters it and
 * sorts it. The row tests write the columns of account_columns() to a scratch file, read them back
 * through read_fixture and compare either the rows or the exact error text. The run tests share a
 * scratch directory and a run setup; the run's info has to be on disk before the query gets past
 * looking up the run. The sample rows are out of sequence order, which tells table order and
 * sequence order apart.
 */
#include "quarvelline/engine/core/runner/queries/run_account.h"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "support/columnar_test_support.h"
#include "support/journal_test_support.h"
#include "support/query_fixtures.h"

namespace qv::engine::core::runner::queries {
namespace {

using testing::f64;
using testing::text;
using testing::times;
using testing::u64;
using testing::uid;
using O = std::optional<std::string>;

// The margin level of the sample row without liabilities. Row reading hands it back unchanged, and
// the JSON reply writes it as null.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AccountEventKinds, ParseListsAndRefuseWithTheirMessages) {
  using K = AccountEventKind;
  // Errors are compared as whole strings, so the order of the names here is part of what is
  // checked.
  const std::string expected =
      "expected one or more of borrowed, repaid, interest_charged, margin_call, margin_call_cleared, liquidation, "
      "bankruptcy, comma-separated";
  struct Case {
    std::string_view text;
    std::vector<K> want;
    // Empty means that the parse has to succeed and `want` is compared; otherwise the text of the
    // refusal is compared.
    std::string error;
  };
  // A blank after a comma is dropped, and the order given is kept: `repaid,borrowed` yields
  // repaid, then borrowed. One bad, empty or repeated name refuses the whole list.
  const Case cases[] = {
      {"margin_call, liquidation", {K::margin_call, K::liquidation}, ""},
      {"bankruptcy", {K::bankruptcy}, ""},
      {"repaid,borrowed", {K::repaid, K::borrowed}, ""},
      {"borrowed,,repaid", {}, "`borrowed,,repaid` names an empty account event kind"},
      {"Borrowed", {}, "`Borrowed` is not an account event kind; " + expected},
      {"margin call", {}, "`margin call` is not an account event kind; " + expected},
      {"repaid, repaid", {}, "`repaid` is named twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_account_event_kinds(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, c.want);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  EXPECT_EQ(account_event_kind_from_name("liquidation"), K::liquidation);
  // The lookup of a single name does not trim, so the blank accepted after a comma above is the
  // business of the list parser alone.
  EXPECT_FALSE(account_event_kind_from_name(" liquidation"));
}

// An account journal of three rows; `edit` changes a column before it is written.
std::vector<testing::FixtureColumn> account_columns() {
  // By time and by sequence the rows run 1, 3, 5, but they stand in the table as 5, 1, 3. Other
  // tests replace or erase columns by their position in this list, so a column added in the middle
  // shifts those positions.
  const std::string a = uid(0x33).to_string();
  return {u64("seq", {5, 1, 3}),
          times("timestamp", {3000, 1000, 2000}),
          text("algorithm", {a, a, uid(0x34).to_string()}),
          text("kind", {O("borrowed"), O("margin_call"), O("bankruptcy")}),
          text("asset", {uid(0xa3).to_string(), std::nullopt, std::nullopt}),
          f64("amount", {10.5, std::nullopt, std::nullopt}),
          text("order_id", {std::nullopt, uid(0x77).to_string(), std::nullopt}),
          f64("assets", {100.0, 90.0, 0.0}),
          f64("liabilities", {10.5, 10.5, 0.0}),
          f64("equity", {89.5, 79.5, 0.0}),
          f64("margin_level", {9.5, 8.5, kInf})};
}

journal::Table read_fixture(const std::filesystem::path& path) {
  auto table = journal::read_table(qv::files::real_file_system(), path, std::nullopt, "Failed to open");
  if (!table) ADD_FAILURE() << table.error().message();
  return std::move(*table);
}

// Row 0 has an asset and an amount but no order, and row 1 the reverse, so the optional columns
// are seen both set and null. Sequence 5 staying in first place shows that reading does not sort.
TEST(AccountEventRows, ReadsEveryRowInTableOrder) {
  columnar::testing::ScratchDir dir;
  testing::write_fixture(dir / "a.parquet", account_columns());
  auto rows = read_account_event_rows(read_fixture(dir / "a.parquet"));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].seq, 5u);
  EXPECT_EQ((*rows)[0].asset, uid(0xa3));
  EXPECT_EQ((*rows)[0].amount, 10.5);
  EXPECT_FALSE((*rows)[0].order_id);
  EXPECT_EQ((*rows)[1].kind, AccountEventKind::margin_call);
  EXPECT_FALSE((*rows)[1].asset);
  EXPECT_FALSE((*rows)[1].amount);
  EXPECT_EQ((*rows)[1].order_id, uid(0x77));
  EXPECT_EQ((*rows)[2].algorithm, uid(0x34));
  EXPECT_EQ((*rows)[2].margin_level, kInf);
  EXPECT_EQ((*rows)[2].timestamp, Instant(std::chrono::milliseconds(2000)));
}

// Each case spoils one column of a table that otherwise reads well. The row number in an error is
// the position in the table counted from 0, not the sequence number: the null seq in second place
// is reported as row 1.
TEST(AccountEventRows, RefusesBadRowsAndColumns) {
  struct Case {
    std::string name;
    // Position in account_columns(). The replacement takes that place, so it has to carry the same
    // column name.
    std::size_t column;
    testing::FixtureColumn replacement;
    std::string error;
  };
  const std::string a = uid(0x33).to_string();
  // A time too large for the range is reported as a missing timestamp, without its value, while a
  // bad id is quoted. A column of the wrong type is refused as a whole, with no row named.
  const Case cases[] = {
      {"null seq", 0, u64("seq", {1, std::nullopt, 3}), "account journal row 1 has no seq"},
      {"capitalised kind", 3, text("kind", {O("borrowed"), O("Borrowed"), O("repaid")}),
       "account journal row 1 has no known kind"},
      {"null kind", 3, text("kind", {O("borrowed"), O("repaid"), std::nullopt}), "account journal row 2 has no known kind"},
      {"algorithm not an id", 2, text("algorithm", {a, a, O("nope")}),
       "account journal row 2 holds nope in algorithm, which is not an id"},
      {"asset not an id", 4, text("asset", {O("x"), std::nullopt, std::nullopt}),
       "account journal row 0 holds x in asset, which is not an id"},
      {"order not an id", 6, text("order_id", {std::nullopt, std::nullopt, O("7")}),
       "account journal row 2 holds 7 in order_id, which is not an id"},
      {"null margin level", 10, f64("margin_level", {1.0, std::nullopt, 1.0}), "account journal row 1 has no margin_level"},
      {"null equity before margin level", 9, f64("equity", {std::nullopt, 1.0, 1.0}), "account journal row 0 has no equity"},
      {"timestamp out of range", 1, times("timestamp", {1, INT64_MAX / 1000, 3}), "account journal row 1 has no timestamp"},
      {"mistyped amount", 5, text("amount", {O("1"), O("2"), O("3")}), "column amount is BYTE_ARRAY (String), expected Float64"},
  };
  columnar::testing::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto columns = account_columns();
    columns[c.column] = c.replacement;
    testing::write_fixture(dir / "a.parquet", columns);
    auto rows = read_account_event_rows(read_fixture(dir / "a.parquet"));
    ASSERT_FALSE(rows);
    // The kind is the same for a null, a bad value and a wrong column type; the detail text is
    // what tells them apart.
    EXPECT_EQ(rows.error().kind(), broker::ExecutionContextError::Kind::SerializationError);
    EXPECT_EQ(rows.error().detail(), c.error);
  }
  auto columns = account_columns();
  // Position 7 is assets. The columns behind it move up one place, and the error still has to name
  // the one that is gone.
  columns.erase(columns.begin() + 7);
  testing::write_fixture(dir / "a.parquet", columns);
  auto missing = read_account_event_rows(read_fixture(dir / "a.parquet"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "assets not found");
}

class RunAccountEvents : public ::testing::Test {
 protected:
  columnar::testing::ScratchDir dir;
  Uuid runner_id = uid(0x1);
  Uuid run_id = uid(0x2);
  Uuid algo = uid(0x33);
  // Initialised from the members above, which therefore have to be declared first.
  RunRef run{dir.path(), runner_id, run_id, qv::files::real_file_system()};
  testing::RunSetup setup;

  // One hourly source from 0 to 10,000 ms, read by the instance that `algo` names. Nothing is
  // written to disk here, which is what lets a test see the run as unknown until it calls
  // write_run_info.
  void SetUp() override { setup.source(0x10, uid(0x50), sdk::quant::Interval::OneHour, 0, 10'000).algorithm(0x33, {0x10}); }
  std::filesystem::path journal() const {
    return records::run_directory(dir.path(), runner_id, run_id) / (algo.to_string() + ".account.parquet");
  }
};

TEST_F(RunAccountEvents, FiltersByInstanceSpanAndKindsAndSortsBySequence) {
  testing::write_run_info(dir.path(), runner_id, run_id, setup);
  auto columns = account_columns();
  columns[0] = u64("seq", {5, 1, 3});
  // account_columns() gives its third row to another instance. With all three under `algo`, the
  // span and the kinds alone decide what comes back.
  columns[2] = text("algorithm", {algo.to_string(), algo.to_string(), algo.to_string()});
  testing::write_fixture(journal(), columns);
  const auto at = [](std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); };
  struct Case {
    std::string name;
    std::int64_t from_ms, to_ms;  // -1: none
    std::vector<AccountEventKind> kinds;  // empty: none named
    std::vector<std::uint64_t> want;
  };
  // By sequence the rows are 1 at 1000, 3 at 2000 and 5 at 3000. The window from 2000 to 3000
  // takes 3 and leaves 5, whose time equals the excluded end.
  const Case cases[] = {
      {"everything, by sequence", -1, -1, {}, {1, 3, 5}},
      {"from inclusive, to exclusive", 2000, 3000, {}, {3}},
      {"kinds", -1, -1, {AccountEventKind::borrowed, AccountEventKind::margin_call}, {1, 5}},
      {"empty window", 3000, 3000, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountJournalQuery query{algo, {}, {}, {}};
    if (c.from_ms >= 0) query.from = at(c.from_ms);
    if (c.to_ms >= 0) query.to = at(c.to_ms);
    // An empty list leaves the filter unset instead of passing on a filter that names no kind.
    if (!c.kinds.empty()) query.kinds = c.kinds;
    auto page = run_account_events(run, query);
    ASSERT_TRUE(page) << page.error().fmt();
    std::vector<std::uint64_t> seqs;
    for (const auto& e : page->events) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, c.want);
    EXPECT_EQ(page->kinds, query.kinds);
    // This holds for the empty window too, and for the window whose one event has no asset, so the
    // id cannot come from the returned events alone.
    EXPECT_EQ(page->asset_id, uid(0xa3));
    if (!c.want.empty()) {
      // The page's ends are the times of its first and last events, not the bounds asked for: over
      // 2000 to 3000 both are 2000.
      EXPECT_EQ(page->from, page->events.front().timestamp);
      EXPECT_EQ(page->to, page->events.back().timestamp);
    } else {
      EXPECT_FALSE(page->from);
    }
  }
  auto page = run_account_events(run, {algo, at(2000), {}, std::vector{AccountEventKind::bankruptcy}});
  ASSERT_TRUE(page);
  // The page's ends carry milliseconds even when they are zero, while the event's own timestamp
  // drops them. The infinite margin level becomes null; zero balances stay 0.0.
  EXPECT_EQ(to_json(*page),
            R"({"algorithm_id":"00000000-0000-4000-8000-000000000033","asset_id":"00000000-0000-4000-8000-0000000000a3",)"
            R"("from":"1970-01-01T00:00:02.000Z","to":"1970-01-01T00:00:02.000Z","kinds":["bankruptcy"],)"
            R"("events":[{"sequence":3,"timestamp":"1970-01-01T00:00:02Z","algorithm":"00000000-0000-4000-8000-000000000033",)"
            R"("kind":"bankruptcy","asset":null,"amount":null,"order":null,"assets":0.0,"liabilities":0.0,"equity":0.0,)"
            R"("margin_level":null}]})");
}

// The steps share one directory and build on each other: no run info, a paused run, a finished
// one, a damaged merged journal, then parts. Moving a step changes what the later ones find.
TEST_F(RunAccountEvents, NotFoundsAndEmptyPages) {
  auto unknown = run_account_events(run, {algo, {}, {}, {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().fmt(), "Not Found: Run " + run_id.to_string() + " of runner " + runner_id.to_string() +
                                       " not found");

  testing::write_run_info(dir.path(), runner_id, run_id, setup, records::Paused{});
  auto paused = run_account_events(run, {algo, {}, {}, {}});
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text(), "Run " + run_id.to_string() + " of runner " + runner_id.to_string() +
                                       " is paused; its account journal is not readable until the run finishes");

  testing::write_run_info(dir.path(), runner_id, run_id, setup);
  // An instance the run does not have is Not Found, whereas a known instance without a journal,
  // just below, gets an empty page.
  auto other = run_account_events(run, {uid(0x99), {}, {}, {}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), records::RunnerError::Kind::NotFound);
  EXPECT_EQ(other.error().text(), "Run " + run_id.to_string() + " of runner " + runner_id.to_string() +
                                      " has no algorithm instance " + uid(0x99).to_string());

  auto no_journal = run_account_events(run, {algo, {}, {}, {}});
  ASSERT_TRUE(no_journal);
  EXPECT_TRUE(no_journal->events.empty());
  EXPECT_FALSE(no_journal->kinds);

  // A damaged merged journal is a read failure; a damaged part among parts is skipped.
  std::filesystem::create_directories(journal().parent_path());
  { std::ofstream(journal()) << "not parquet"; }
  auto damaged = run_account_events(run, {algo, {}, {}, {}});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), records::RunnerError::Kind::BrokerAdapterError);
  std::filesystem::remove(journal());
  auto columns = account_columns();
  columns[2] = text("algorithm", {algo.to_string(), algo.to_string(), algo.to_string()});
  testing::write_fixture(journal::part_file_path(journal(), 0), columns);
  { std::ofstream(journal::part_file_path(journal(), 1)) << "cut"; }
  // The capture has to be open before the query, or the warning about the skipped part would go
  // uncounted.
  journal::testing::LogCapture logs;
  auto parts = run_account_events(run, {algo, {}, {}, {}});
  ASSERT_TRUE(parts) << parts.error().fmt();
  // Part 0 supplies all three rows; part 1 adds none and shows up only in the log.
  EXPECT_EQ(parts->events.size(), 3u);
  EXPECT_EQ(logs.count("JOURNAL", log::Level::warn, "could not be read and was skipped"), 1u);
}

}  // namespace
}  // namespace qv::engine::core::runner::queries
