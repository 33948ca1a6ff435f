// Writes a small Parquet file with ZSTD straight through Arrow, reads it back, and has
// pyarrow from the checkout's virtual environment read the same file.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// Only standard output comes back. The exit status is dropped and a pipe that cannot be opened
// gives an empty string, so a command that failed shows up as text that does not match.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

TEST(ArrowSmokeTest, WritesZstdThatArrowAndPyarrowReadBack) {
  // The process id in the name keeps runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qv_arrow_smoke_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "smoke.parquet").string();

  arrow::TimestampBuilder times(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), arrow::default_memory_pool());
  arrow::DoubleBuilder closes;
  // Three rows a minute apart (60,000 ms) with closes 100.5, 101.5 and 102.5, the list the
  // script's last line has to print.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(times.Append(1'700'000'000'000LL + i * 60'000).ok());
    ASSERT_TRUE(closes.Append(100.5 + i).ok());
  }
  std::shared_ptr<arrow::Array> t, c;
  ASSERT_TRUE(times.Finish(&t).ok());
  ASSERT_TRUE(closes.Finish(&c).ok());
  // Both fields are declared not nullable, where Arrow's default is nullable. The schema takes
  // part in the table comparison below, so this flag has to survive the round trip too.
  auto schema = arrow::schema({arrow::field("open_time", t->type(), false), arrow::field("close", arrow::float64(), false)});
  auto table = arrow::Table::Make(schema, {t, c});

  auto sink = arrow::io::FileOutputStream::Open(file);
  ASSERT_TRUE(sink.ok());
  auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *sink, 1024, props).ok());
  // The file has to be closed before it is opened for reading, so that its whole content, footer
  // included, is there.
  ASSERT_TRUE((*sink)->Close().ok());

  auto in = arrow::io::ReadableFile::Open(file);
  ASSERT_TRUE(in.ok());
  // Read as the engine reads, without pre-buffering: it would read ahead on Arrow's own I/O
  // threads, which the engine never starts.
  parquet::ArrowReaderProperties properties;
  properties.set_pre_buffer(false);
  auto reader = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), parquet::ParquetFileReader::Open(*in),
                                                 properties);
  ASSERT_TRUE(reader.ok());
  auto back = (*reader)->ReadTable();
  ASSERT_TRUE(back.ok());
  // Compares schema and values against the table still in memory, before another reader gets to
  // see the file.
  EXPECT_TRUE((*back)->Equals(*table));

  const std::string script =
      "import pyarrow.parquet as pq, sys\n"
      "f = pq.ParquetFile(sys.argv[1])\n"
      "print(f.metadata.row_group(0).column(0).compression)\n"
      "print(f.schema_arrow.field('open_time').type)\n"
      "print(f.read().column('close').to_pylist())\n";
  auto script_file = (dir / "check.py").string();
  FILE* s = std::fopen(script_file.c_str(), "w");
  ASSERT_NE(s, nullptr);
  std::fputs(script.c_str(), s);
  std::fclose(s);
  auto out = run(std::string(QV_PYTHON) + " " + script_file + " " + file);
  // One line for each print: the codec of column 0 (open_time), the Arrow type with unit and zone,
  // and the closes. The comparison is exact, so a Python warning on standard output would fail it
  // as well.
  EXPECT_EQ(out, "ZSTD\ntimestamp[ms, tz=UTC]\n[100.5, 101.5, 102.5]\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
