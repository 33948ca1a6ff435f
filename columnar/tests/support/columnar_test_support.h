// Shared helpers of the columnar tests: a scratch folder per test and pyarrow from the
// checkout's virtual environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/columnar/schema.h"
#include "quarvelline/columnar/writer.h"

namespace qv::columnar::testing {

// A fresh folder, removed with everything in it when dropped.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

struct Run {
  int exit_code = -1;
  std::string out;  // stdout and stderr together
};

// Runs one of the Python scripts beside this file (or the script at an absolute path) with the
// virtual environment's Python.
Run run_python(const std::string& script, const std::vector<std::string>& args);

std::string read_text(const std::filesystem::path& path);

// The columns of an order journal's rows, of every type the writer takes: seq, timestamp,
// status (few values: a dictionary), order_id (distinct: no dictionary), parent_id (with
// nulls), price (with nulls), count (int64 down to its least value) and note (texts of many
// lengths, the empty one among them).
Schema order_rows_schema();

// Batch `batch` of `rows` such rows: row i is row batch * 100'000 + i of one long series, so
// that batches follow one another. `columns` points into the batch (it moves, it is not copied).
struct OrderRows {
  std::vector<std::uint64_t> seq;
  std::vector<std::int64_t> times;
  std::vector<std::string_view> statuses;
  std::vector<std::string> ids;
  std::vector<std::string> parents;
  std::vector<std::uint8_t> parent_valid;
  std::vector<double> prices;
  std::vector<std::uint8_t> price_valid;
  std::vector<std::int64_t> counts;
  std::vector<std::string> notes;
  std::vector<ColumnValues> columns;

  explicit OrderRows(std::size_t rows, std::size_t batch = 0);
  OrderRows(OrderRows&&) = default;
  OrderRows& operator=(OrderRows&&) = default;
  OrderRows(const OrderRows&) = delete;
  OrderRows& operator=(const OrderRows&) = delete;
};

}  // namespace qv::columnar::testing
