// The orders journal of events held in memory is the table reading the journal's file gives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "journal_frames.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/journal/table.h"
#include "support/journal_test_support.h"

namespace qv::engine::core::journal {
namespace {

// Checks that order events turned into a table in memory match the same events after a trip
// through a Parquet file, and that the dictionaries put on text columns never change what is
// encoded. The events become a frame, which is written to disk and read back, or encoded twice in
// memory, once with its dictionaries and once without. The last test feeds a frame by hand to see
// how it tells texts apart. The tests share no state, since each builds its own rows.
TEST(OrdersTableTest, MatchesTheTableReadFromTheJournalsFile) {
  testing::ScratchDir dir;
  std::vector<OrderEvent> rows(2);
  rows[0].seq = 1;
  rows[0].timestamp = testing::at_ms(1'000);
  rows[0].algorithm = testing::kAlgo;
  rows[0].order_id = testing::id("44444444-4444-4444-8444-444444444444");
  rows[0].quantity = 2;
  rows[0].limit_price = 10.5;
  // The copy comes after the first row is filled, so both events share algorithm, order id,
  // quantity and limit price. Only the second then gets fill and fee values, which gives the
  // validity checks below two differing rows to compare.
  rows[1] = rows[0];
  rows[1].seq = 2;
  rows[1].timestamp = testing::at_ms(2'000);
  rows[1].cause = Cause::traded;
  rows[1].status = sdk::quant::OrderStatus::filled;
  rows[1].fill_price = 10.5;
  rows[1].fill_quantity = 2;
  rows[1].fee = 0.01;
  rows[1].fee_asset = testing::id("66666666-6666-4666-8666-666666666666");
  const auto path = dir.path() / "orders.parquet";
  ASSERT_TRUE(detail::orders_frame(rows).write(files::real_file_system(), path));
  auto read = read_table(qv::files::real_file_system(), path, std::nullopt, "Failed to open");
  ASSERT_TRUE(read) << read.error().message();

  const Table held = orders_table(rows);
  EXPECT_EQ(held.rows, read->rows);
  // This one has to stop the test, as the loop indexes the columns of both tables with the same i.
  ASSERT_EQ(held.columns.size(), read->columns.size());
  for (std::size_t i = 0; i < held.columns.size(); ++i) {
    SCOPED_TRACE(held.columns[i].name);
    EXPECT_EQ(held.columns[i].name, read->columns[i].name);
    EXPECT_EQ(held.columns[i].physical_type, read->columns[i].physical_type);
    EXPECT_EQ(held.columns[i].logical_type, read->columns[i].logical_type);
    EXPECT_EQ(read_as_for(held.columns[i]), read_as_for(read->columns[i]));
    for (std::uint64_t row = 0; row < held.rows; ++row) {
      EXPECT_EQ(held.data[i].is_valid(row), read->data[i].is_valid(row)) << row;
    }
    // Only text columns are compared value by value here. The std::get that follows throws if the
    // column read back holds another type, and rows without a value are passed over because their
    // text carries no meaning.
    if (const auto* text = std::get_if<columnar::StringColumn>(&held.data[i].values)) {
      const auto& other = std::get<columnar::StringColumn>(read->data[i].values);
      for (std::uint64_t row = 0; row < held.rows; ++row) {
        if (held.data[i].is_valid(row)) {
          EXPECT_EQ(text->at(row), other.at(row)) << row;
        }
      }
    }
  }
  EXPECT_EQ(std::get<std::vector<std::uint64_t>>(held.find("seq")->values), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(held.find("timestamp")->values), (std::vector<std::int64_t>{1000, 2000}));
}

// The id and enumeration columns of a journal part name their few distinct texts for the
// encoder; the part it encodes is the one their texts alone make, to the byte, whether the ids
// repeat, alternate, go missing or are too many to name (then a column names none).
TEST(OrdersTableTest, ColumnsThatNameTheirTextsEncodeTheFileTheirTextsMake) {
  const Uuid first = testing::id("44444444-4444-4444-8444-444444444444");
  const Uuid second = testing::id("55555555-5555-4555-8555-555555555555");
  std::vector<OrderEvent> rows(300);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    OrderEvent& row = rows[i];
    row.seq = i;
    row.timestamp = testing::at_ms(static_cast<std::int64_t>(1'000 * i));
    row.algorithm = testing::kAlgo;
    row.ticker = i % 3 == 1 ? second : first;                          // alternating
    // Halving i gives each id to two neighbouring rows, so 300 rows hold 150 distinct ids: rows 0
    // and 1 share 00000000, rows 298 and 299 share 00000095.
    row.order_id = testing::id(fmt::format("{:08x}-0000-4000-8000-000000000000", i / 2));
    if (i % 4 != 0) row.fee_asset = testing::id(fmt::format("{:08x}-1111-4111-8111-111111111111", i));  // > the named
    if (i % 5 == 2) row.parent_id = first;                             // mostly missing
    row.status = i % 2 == 0 ? sdk::quant::OrderStatus::filled : sdk::quant::OrderStatus::open;
    row.quantity = 1.0 + static_cast<double>(i);
  }
  const detail::Frame frame = detail::orders_frame(rows);
  // This is a copy of the column list, so clearing dictionaries in it below leaves those of the
  // frame in place for the coded run. Its values are still spans, which need the frame to stay
  // alive.
  std::vector<columnar::ColumnValues> plain = frame.columns();
  std::size_t named = 0;
  for (std::size_t c = 0; c < plain.size(); ++c) {
    if (!plain[c].dictionary.empty()) {
      ++named;
      SCOPED_TRACE(frame.schema().columns[c].name);
      const auto& texts = std::get<std::span<const std::string_view>>(plain[c].values);
      ASSERT_EQ(plain[c].codes.size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // An empty valid list means that every row has a value. The code of a missing row is not
        // checked, though the size check above demands that it has one.
        if (plain[c].valid.empty() || plain[c].valid[i] != 0) {
          EXPECT_EQ(plain[c].dictionary[static_cast<std::size_t>(plain[c].codes[i])], texts[i]) << i;
        }
      }
    }
    // Without dictionary and codes the encoder has only the texts to go by, which makes this the
    // reference for the byte comparison.
    plain[c].dictionary = {};
    plain[c].codes = {};
  }
  // algorithm, parent_id, ticker, status and the other enumerations; not order_id, fee_asset.
  EXPECT_GE(named, 5U);
  const auto names = [&](std::string_view column) {
    return !frame.columns()[*frame.schema().index_of(column)].dictionary.empty();
  };
  EXPECT_TRUE(names("ticker"));
  EXPECT_TRUE(names("parent_id"));
  EXPECT_FALSE(names("order_id"));
  EXPECT_FALSE(names("fee_asset"));
  columnar::WriterOptions options;
  // Both runs get the same options, schema and name, so the dictionaries are the only difference
  // that could show up in the bytes.
  options.max_row_group_rows = kFinalRowGroupRows;
  auto coded = columnar::encode_file("orders.parquet", frame.schema(), frame.columns(), options);
  auto texts = columnar::encode_file("orders.parquet", frame.schema(), plain, options);
  ASSERT_TRUE(coded) << coded.error().message();
  ASSERT_TRUE(texts) << texts.error().message();
  EXPECT_EQ(coded->bytes(), texts->bytes());
}

// Texts named by their place are still told apart by their length: "buy" at the start of
// "buyer" is another text.
TEST(OrdersTableTest, TextsThatStartAtTheSamePlaceAreToldApart) {
  // Taking substr of a string_view copies nothing, so "buy" and "buyer" below begin at the very
  // same address. A lookup by address alone would find one text and give the codes 0, 0, 0, 0.
  const std::string_view word = "buyer";
  struct Row {
    std::string_view side;
  };
  const std::vector<Row> rows{{word.substr(0, 3)}, {word}, {word.substr(0, 3)}, {word}};
  detail::Frame frame(rows.size());
  frame.text("side", std::span<const Row>(rows), [](const Row& r) { return r.side; });
  const columnar::ColumnValues& column = frame.columns()[0];
  // Entries stand in order of first appearance, and rows 2 and 3 reuse the codes of rows 0 and 1.
  ASSERT_EQ(column.dictionary.size(), 2U);
  EXPECT_EQ(column.dictionary[0], "buy");
  EXPECT_EQ(column.dictionary[1], "buyer");
  EXPECT_EQ(std::vector<std::int32_t>(column.codes.begin(), column.codes.end()), (std::vector<std::int32_t>{0, 1, 0, 1}));
}

}  // namespace
}  // namespace qv::engine::core::journal
