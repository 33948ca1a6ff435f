// The orders journal of events held in memory is the table reading the journal's file gives.
#include <gtest/gtest.h>

#include "journal_frames.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/journal/table.h"
#include "support/journal_test_support.h"

namespace qv::engine::core::journal {
namespace {

TEST(OrdersTableTest, MatchesTheTableReadFromTheJournalsFile) {
  testing::ScratchDir dir;
  std::vector<OrderEvent> rows(2);
  rows[0].seq = 1;
  rows[0].timestamp = testing::at_ms(1'000);
  rows[0].algorithm = testing::kAlgo;
  rows[0].order_id = testing::id("44444444-4444-4444-8444-444444444444");
  rows[0].quantity = 2;
  rows[0].limit_price = 10.5;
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

}  // namespace
}  // namespace qv::engine::core::journal
