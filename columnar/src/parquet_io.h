// Internal plumbing shared by the reader, the writer and the merge: opening a file as
// checked Parquet, and writing one atomically. Arrow types stay behind this header.
#pragma once

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/files.h"
#include "quarvelline/columnar/error.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"

namespace qv::columnar {
namespace detail {

struct FooterData {
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::uint64_t file_size = 0;
  std::uint64_t rows = 0;
  std::vector<RowRange> row_groups;
  std::vector<ColumnInfo> columns;
  // Leaf index of each column in `columns`; -1 for a nested leaf (not readable by name).
  std::vector<int> flat_leaf;
  // The statistics of each integer column chunk, row group by row group (groups x columns),
  // taken while the footer is parsed: the metadata's own statistics allocate from the pool
  // of the file that parsed it, which a file reopened with this footer no longer has.
  struct IntStatistics {
    bool int32 = false;  // else INT64
    std::int64_t min = 0;
    std::int64_t max = 0;
  };
  // Set only when the chunk's statistics hold a minimum, a maximum and a null count of 0.
  std::vector<std::optional<IntStatistics>> int_statistics;
  const std::optional<IntStatistics>& int_statistics_of(std::size_t group, std::size_t column) const {
    return int_statistics[group * columns.size() + column];
  }
};

// Where every buffer of our reads and writes comes from: small ones from the C library's
// allocator, large ones from a BufferPool that reuses them, so a long run's memory stays flat
// (the wheel's default pool keeps what each of its threads freed; the C library's heaps, given
// the large buffers, leave them as holes that other allocations pin).
arrow::MemoryPool* memory_pool();

// Pools that count and cap what the decoder of one file may hold at once.
struct FilePools {
  std::unique_ptr<arrow::ProxyMemoryPool> proxy;
  std::unique_ptr<arrow::CappedMemoryPool> capped;
  arrow::MemoryPool* pool() const { return capped.get(); }
};

// One file opened as Parquet after its bytes and footer passed our checks.
struct OpenedFile {
  std::filesystem::path path;
  std::unique_ptr<FilePools> pools;  // outlives `reader`
  std::shared_ptr<arrow::io::RandomAccessFile> source;
  std::unique_ptr<parquet::ParquetFileReader> reader;
  std::shared_ptr<const FooterData> footer;
};

// Opens `path` through `fs` (or reads `bytes` when given), checks the magic and footer length, parses the
// footer (or takes `known`) and checks its row groups and column chunks against the size.
Result<OpenedFile> open_checked(files::FileSystem* fs, const std::filesystem::path& path,
                                std::optional<std::string> bytes, const OpenOptions& options,
                                std::shared_ptr<const FooterData> known);

// The file system the options name. Options that name none cannot write: "Failed to write
// {path}: the writer options name no file system".
Result<files::FileSystem*> file_system_of(const WriterOptions& options, const std::filesystem::path& path);

ColumnarError data_error(const std::filesystem::path& path, std::string message);
ColumnarError from_status(const std::filesystem::path& path, const arrow::Status& status, ErrorKind kind);

class MemoryStream;

// How the columns of a file are encoded, by name: the text columns written through a
// dictionary, and the columns of another encoding than plain.
struct ColumnEncodings {
  std::vector<std::string> dictionary;
  std::vector<std::pair<std::string, Encoding>> other;
};

// What a Parquet file writer is made of that depends only on the file's shape (its columns,
// codec, statistics, encodings and row groups): the writer's properties and the Parquet schema
// converted from the Arrow one. Made once per shape and shared, read-only, by the writers of
// every file of that shape (a recording writes thousands of parts of one shape).
struct WriterSetup {
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<parquet::WriterProperties> properties;
  std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties;
  std::shared_ptr<parquet::schema::GroupNode> parquet_schema;
};

// The set-up of files of `schema`; `target` only names the file in messages.
Result<std::shared_ptr<const WriterSetup>> make_writer_setup(const std::filesystem::path& target,
                                                             std::shared_ptr<arrow::Schema> schema,
                                                             const WriterOptions& options,
                                                             const ColumnEncodings& encodings);

// A Parquet file under construction under a temporary name beside its target; or encoded into
// memory (open_in_memory), or written byte by byte by its caller (open_raw).
class AtomicSink {
 public:
  static Result<std::unique_ptr<AtomicSink>> open(const std::filesystem::path& target,
                                                  std::shared_ptr<const WriterSetup> setup,
                                                  const WriterOptions& options);
  // The same file made in memory, starting with room for `capacity` bytes: `target` only names
  // it in messages. seal() ends it and take_encoded() hands it over.
  static Result<std::unique_ptr<AtomicSink>> open_in_memory(const std::filesystem::path& target,
                                                            std::shared_ptr<const WriterSetup> setup,
                                                            std::int64_t capacity);
  // A file without a Parquet writer: its bytes, footer included, come through raw().
  static Result<std::unique_ptr<AtomicSink>> open_raw(const std::filesystem::path& target,
                                                      const WriterOptions& options);
  Status write(const arrow::RecordBatch& batch);
  // A batch in row groups of its own, of `rows_per_group` rows (the open one is closed first):
  // each column chunk goes to the file as it is encoded, where write() keeps the row group's
  // pages in memory until the group is complete (rows of later batches may still join it).
  Status write_row_groups(std::shared_ptr<arrow::RecordBatch> batch, std::int64_t rows_per_group);
  // Writes of a raw sink's own bytes to its stream; failures as write()'s.
  Status raw(const std::function<arrow::Status(arrow::io::OutputStream&)>& write);
  // Footer, fsync and close (without the sync when the options said so); the file keeps its
  // temporary name. Once only.
  Status seal();
  // Then the rename and the fsync of the folder (without it when the options said so).
  // `contents`: the rename alone, the folder left for whoever publishes this file with others
  // to sync once for all of them (a file whose options said no sync is renamed alone anyway).
  Status publish(files::Durability durability = files::Durability::synced);
  // Both.
  Status commit() {
    if (auto sealed = seal(); !sealed) return sealed;
    return publish();
  }
  // A sealed in-memory file: its bytes and its footer. Once only.
  struct Encoded {
    std::shared_ptr<arrow::Buffer> bytes;
    std::shared_ptr<parquet::FileMetaData> metadata;
  };
  Result<Encoded> take_encoded();
  const std::filesystem::path& target() const { return target_; }
  // The temporary file's name (an in-memory file's target).
  const std::filesystem::path& temporary_path() const { return guard_ ? guard_->path() : target_; }
  std::uint64_t bytes_written() const;

 private:
  // Runs one write of the file's writer: refused after an earlier failure, and a failure (a
  // status or an exception) marks the sink failed.
  Status written(const std::function<arrow::Status()>& write);
  // The Parquet writer over stream_.
  Status start_writer(std::shared_ptr<const WriterSetup> setup);
  explicit AtomicSink(std::filesystem::path target) : target_(std::move(target)) {}
  std::filesystem::path target_;
  std::optional<files::TempFileGuard> guard_;  // none in memory
  std::shared_ptr<arrow::io::OutputStream> stream_;
  std::shared_ptr<MemoryStream> memory_;                   // stream_, in memory
  std::shared_ptr<const WriterSetup> setup_;              // writer_'s, which refers to it
  std::unique_ptr<parquet::arrow::FileWriter> writer_;     // none for a raw file
  bool sync_ = true;
  bool failed_ = false;
  bool sealed_ = false;
};

}  // namespace detail
}  // namespace qv::columnar
