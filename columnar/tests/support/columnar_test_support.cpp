/*
 * Provides what the columnar tests share: scratch folders, Python runs, whole-file reads and order
 * rows. A folder is made empty by the constructor and removed by the destructor, so paths built
 * from it hold only while the object lives. For a script the command is quoted piece by piece, the
 * pipe is read to its end, and then the exit status is collected. The order rows fill their
 * vectors first and take the spans last, in the column order of the schema.
 */
#include "support/columnar_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <limits>

namespace qv::columnar::testing {

ScratchDir::ScratchDir() {
  // The process id keeps test programs running side by side apart, and the counter keeps folders
  // within one program apart, also across threads.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("qv_columnar_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The overload with an error code does not throw; an exception leaving a destructor would end
  // the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, and tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
// Single-quoted for the shell; a quote inside becomes '\''.
std::string shell_quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      // The quote is closed, an escaped one added and quoting reopened: it's becomes 'it'\''s'.
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}
}  // namespace

Run run_python(const std::string& script, const std::vector<std::string>& args) {
  std::string command = shell_quoted(QV_PYTHON);
  std::string path = script;
  if (!std::filesystem::path(script).is_absolute()) path = std::string(QV_SOURCE_DIR).append("/columnar/tests/support/").append(script);
  command.append(" ").append(shell_quoted(path));
  for (const auto& arg : args) command.append(" ").append(shell_quoted(arg));
  command.append(" 2>&1");
  Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A run that did not exit normally gives -1, as does a pipe that could not be opened.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Schema order_rows_schema() {
  Schema schema{{{"seq", ColumnType::uint64, false},
                 {"timestamp", ColumnType::timestamp_ms, false},
                 {"status", ColumnType::utf8, false},
                 {"order_id", ColumnType::utf8, false},
                 {"parent_id", ColumnType::utf8, true},
                 {"price", ColumnType::float64, true},
                 {"count", ColumnType::int64, true},
                 {"note", ColumnType::utf8, false}}};
  schema.columns[3].distinct = true;  // without a dictionary
  return schema;
}

OrderRows::OrderRows(std::size_t rows, std::size_t batch) {
  static constexpr std::string_view kStatuses[] = {"new", "filled", "cancelled"};
  for (std::size_t i = 0; i < rows; ++i) {
    // Batch 2, row 5 is 200'005. Batches stay free of overlap up to 100'000 rows.
    const std::size_t n = batch * 100'000 + i;
    seq.push_back(n);
    times.push_back(1'704'067'200'000 + static_cast<std::int64_t>(n) * 60'000);
    statuses.push_back(kStatuses[i % 3]);
    ids.push_back("id-" + std::to_string(n * 7919));
    parents.push_back(i % 4 == 0 ? "" : "parent-" + std::to_string(n / 4));
    parent_valid.push_back(i % 4 == 0 ? 0 : 1);
    prices.push_back(i % 5 == 0 ? 0.0 : 40'000.0 + static_cast<double>(n) * 0.25);
    price_valid.push_back(i % 5 == 0 ? 0 : 1);
    counts.push_back(i % 2 == 0 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(i));
    notes.push_back(std::string(i % 17, 'x'));
  }
  // The spans are taken after the last push_back, since growth could move the storage they point
  // to.
  columns = {{std::span<const std::uint64_t>(seq)},
             {std::span<const std::int64_t>(times)},
             {std::span<const std::string_view>(statuses)},
             {std::span<const std::string>(ids)},
             {std::span<const std::string>(parents), parent_valid},
             {std::span<const double>(prices), price_valid},
             {std::span<const std::int64_t>(counts)},
             {std::span<const std::string>(notes)}};
}

}  // namespace qv::columnar::testing
