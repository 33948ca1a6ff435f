#include "support/query_fixtures.h"

#include <stdexcept>

#include <fmt/format.h>

#include "quarvelline/columnar/writer.h"

namespace qv::engine::queries::testing {

FixtureColumn f64(std::string name, std::vector<std::optional<double>> values) {
  return {std::move(name), columnar::ColumnType::float64, std::move(values)};
}
FixtureColumn times(std::string name, std::vector<std::optional<std::int64_t>> values) {
  return {std::move(name), columnar::ColumnType::timestamp_ms, std::move(values)};
}
FixtureColumn u64(std::string name, std::vector<std::optional<std::uint64_t>> values) {
  return {std::move(name), columnar::ColumnType::uint64, std::move(values)};
}
FixtureColumn text(std::string name, std::vector<std::optional<std::string>> values) {
  return {std::move(name), columnar::ColumnType::utf8, std::move(values)};
}

namespace {

// Plain values and validity bytes of one column, kept alive while the file is written.
struct Flat {
  std::vector<double> doubles;
  std::vector<std::int64_t> ints;
  std::vector<std::uint64_t> uints;
  std::vector<std::string> texts;
  std::vector<std::uint8_t> valid;
};

template <class T>
void flatten(const std::vector<std::optional<T>>& in, std::vector<T>& out, std::vector<std::uint8_t>& valid) {
  for (const auto& v : in) {
    out.push_back(v.value_or(T{}));
    valid.push_back(v ? 1 : 0);
  }
}

}  // namespace

void write_fixture(const std::filesystem::path& path, const std::vector<FixtureColumn>& columns,
                   std::size_t group_rows) {
  columnar::Schema schema;
  std::vector<Flat> flats(columns.size());
  std::vector<columnar::ColumnValues> values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    schema.columns.push_back({columns[i].name, columns[i].type, true});
    Flat& flat = flats[i];
    std::visit(
        [&](const auto& list) {
          using V = typename std::decay_t<decltype(list)>::value_type::value_type;
          if constexpr (std::is_same_v<V, double>) {
            flatten(list, flat.doubles, flat.valid);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            flatten(list, flat.ints, flat.valid);
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            flatten(list, flat.uints, flat.valid);
          } else {
            flatten(list, flat.texts, flat.valid);
          }
        },
        columns[i].values);
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Flat& flat = flats[i];
    columnar::ColumnValues v;
    switch (columns[i].type) {
      case columnar::ColumnType::float64: v.values = std::span<const double>(flat.doubles); break;
      case columnar::ColumnType::timestamp_ms:
      case columnar::ColumnType::int64: v.values = std::span<const std::int64_t>(flat.ints); break;
      case columnar::ColumnType::uint64: v.values = std::span<const std::uint64_t>(flat.uints); break;
      case columnar::ColumnType::utf8: v.values = std::span<const std::string>(flat.texts); break;
    }
    v.valid = flat.valid;
    values.push_back(v);
  }
  std::filesystem::create_directories(path.parent_path());
  columnar::WriterOptions options;
  options.max_row_group_rows = group_rows;
  auto written = columnar::write_file(path, schema, values, options);
  if (!written) throw std::runtime_error(fmt::format("fixture {}: {}", path.string(), written.error().message()));
}

void write_timeline(const std::filesystem::path& path, const std::vector<TimelineFixtureRow>& rows, bool margin,
                    std::size_t group_rows) {
  std::vector<std::optional<std::int64_t>> ts;
  std::vector<std::optional<double>> zero, total, percent, liabilities, margin_level;
  for (const auto& r : rows) {
    ts.emplace_back(r.timestamp_ms);
    zero.emplace_back(0.0);
    total.emplace_back(r.total);
    percent.emplace_back(r.percent);
    liabilities.emplace_back(r.liabilities);
    margin_level.emplace_back(r.margin_level);
  }
  std::vector<FixtureColumn> columns = {times("timestamp", ts), f64("free", zero), f64("frozen", zero),
                                        f64("total", total), f64("percent", percent)};
  if (margin) {
    columns.push_back(f64("liabilities", liabilities));
    columns.push_back(f64("margin_level", margin_level));
  }
  write_fixture(path, columns, group_rows);
}

}  // namespace qv::engine::queries::testing
