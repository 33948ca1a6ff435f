/*
 * Helpers that give repository tests a directory, month files, plain text files and tickers. The
 * writers create missing parent directories themselves, so a test can pass a path from the layout
 * functions directly.
 */
#include "support/month_files.h"

#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/testing/test_folder.h"

namespace qv::engine::data::repository::fixture {

// Names the folder after the running test, suite first, which keeps tests apart. Outside a test
// current_test_info is null and a fixed name is used.
std::filesystem::path fresh_directory() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return qv::testing::test_folder(info != nullptr ? fmt::format("{}-{}", info->test_suite_name(), info->name()) : "repository");
}

// Writes one timestamp column with rows a minute apart from zero, so three rows hold 0, 60000 and
// 120000. A failed ASSERT returns from this helper only; the calling test carries on.
void write_month_file(const std::filesystem::path& path, std::uint64_t rows) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::int64_t> times(rows);
  for (std::uint64_t i = 0; i < rows; ++i) times[i] = static_cast<std::int64_t>(i) * 60'000;
  columnar::Schema schema{{columnar::Column{"open_time", columnar::ColumnType::timestamp_ms}}};
  const columnar::ColumnValues columns[] = {{std::span<const std::int64_t>(times)}};
  auto written = columnar::write_file(path, schema, columns, columnar::WriterOptions::through(files::real_file_system()));
  ASSERT_TRUE(written) << written.error().message();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps line endings as given, and an existing file is replaced.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A read failure becomes part of the returned text, so a comparison in the test fails and shows
// the reason.
std::string read_text(const std::filesystem::path& path) {
  auto text = files::read_all(files::real_file_system(), path);
  return text ? *text : std::string("<unreadable: ") + text.error().message() + ">";
}

sdk::market::Ticker ticker(std::string_view id, std::string symbol, std::string venue,
                      sdk::market::HistoricalDataProvider provider) {
  sdk::market::Ticker t;
  // The id must be a valid UUID, as the parse result is dereferenced unchecked.
  t.id = *Uuid::parse(id);
  t.symbol = std::move(symbol);
  t.market = std::move(venue);
  t.provider = provider;
  return t;
}

}  // namespace qv::engine::data::repository::fixture
