#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"
#include "quarvelline/columnar/error.h"
#include "quarvelline/columnar/schema.h"

namespace qv::columnar {

struct WriterOptions {
  // The default options writing through `fs`.
  static WriterOptions through(files::FileSystem& fs) {
    WriterOptions options;
    options.file_system = &fs;
    return options;
  }

  // Rows per row group; a file of at most this many rows is one row group.
  std::size_t max_row_group_rows = 262'144;
  // ZSTD level; none leaves the codec's default.
  std::optional<int> zstd_level;
  // How the pages are compressed: ZSTD for files that stay; Snappy, or none at all, for files
  // that are read back soon and then removed, where ZSTD's smaller size is not worth its time.
  enum class Codec : std::uint8_t { zstd, snappy, none };
  Codec codec = Codec::zstd;
  // Which columns carry minimum, maximum and null count: every column, or only the integer and
  // timestamp columns, whose bounds this library's reader uses to skip row groups (enough for
  // a file read back only through it, as the parts of a recording are, and cheaper than
  // bounding every text and float).
  enum class Statistics : std::uint8_t { every_column, integer_columns };
  Statistics statistics = Statistics::every_column;
  // Where the file is written (and a merge's sources read). Required for every write: options
  // without one fail it with "Failed to write {path}: the writer options name no file system".
  // Only encode_file, which writes nothing, goes without.
  files::FileSystem* file_system = nullptr;
  // Sync the file before its rename and its folder after. Off for a file that whoever relies
  // on it makes durable later (FileSystem::sync_file and sync_directory), or that is removed
  // before anything relies on it: it still appears whole or not at all.
  bool sync = true;
};

// One cell of a row handed to ParquetWriter::append_row. Timestamps are milliseconds since
// the Unix epoch (UTC) as int64; std::monostate is a null.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string_view>;

// The values of one column for ParquetWriter::write_columns. `valid` is empty when every
// value is present, else holds one byte per row (0 = null; the value at a null is ignored).
struct ColumnValues {
  std::variant<std::span<const std::int64_t>, std::span<const std::uint64_t>, std::span<const double>,
               std::span<const std::string>, std::span<const std::string_view>>
      values;
  std::span<const std::uint8_t> valid = {};
  // A text column of few distinct values may also name them: `dictionary` each distinct text
  // once, in the order of the rows where it first appears, and `codes` one index into it per
  // row (a null's is ignored), so that values[i] == dictionary[codes[i]]. encode_file then
  // hands the column to the encoder as these indices, without hashing, checking or copying
  // the text of every row; the file is the one the values alone make, to the byte. Both
  // empty: the values alone.
  std::span<const std::string_view> dictionary = {};
  std::span<const std::int32_t> codes = {};
};

class EncodedFile;

// Writes one Parquet file with ZSTD (unless told otherwise), min/max/null-count statistics and
// bounded row groups.
// The file is written under a temporary name in the target's folder and appears under its
// name only when close() succeeds; a writer dropped before that leaves nothing behind.
class ParquetWriter {
 public:
  static Result<ParquetWriter> create(const std::filesystem::path& path, Schema schema,
                                      const WriterOptions& options);

  ParquetWriter(ParquetWriter&&) noexcept;
  ParquetWriter& operator=(ParquetWriter&&) noexcept;
  ~ParquetWriter();

  const Schema& schema() const;
  const std::filesystem::path& path() const;
  // Rows handed over so far (appended and written in batches).
  std::uint64_t rows() const;
  // Bytes sent to the file so far: the column chunks of the row groups written, not the pages
  // of the row group still open.
  std::uint64_t bytes_written() const;
  // The name the file is written under until close() moves it into place. Its bytes written
  // so far may be made durable through it (FileSystem::sync_file) while the writer goes on.
  const std::filesystem::path& temporary_path() const;

  // Appends one row: one value per column in schema order.
  Status append_row(std::span<const Value> row);
  // Appends a batch of rows given column by column: one entry per column in schema order,
  // all of the same length. Rows appended before are written first.
  Status write_columns(std::span<const ColumnValues> columns);
  // The same, the batch making row groups of its own (of at most max_row_group_rows rows):
  // the row group still open is closed first, and each of the batch's column chunks goes to
  // the file as it is encoded instead of waiting in memory for rows of later batches.
  Status write_row_groups(std::span<const ColumnValues> columns);

  // Writes the footer and moves the file into place (fsync, rename, fsync of the folder).
  Status close();
  // The first half of close(): writes the footer and syncs the file, which keeps its
  // temporary name; a later close() only moves it into place. Nothing more can be written.
  Status seal();

  struct Impl;

 private:
  friend Status write_file(const std::filesystem::path& path, Schema schema, std::span<const ColumnValues> columns,
                           const WriterOptions& options);
  friend Result<EncodedFile> encode_file(const std::filesystem::path& path, Schema schema,
                                         std::span<const ColumnValues> columns, const WriterOptions& options);
  explicit ParquetWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a whole file in one call: create, write_columns, close.
Status write_file(const std::filesystem::path& path, Schema schema, std::span<const ColumnValues> columns,
                  const WriterOptions& options);

// A whole Parquet file encoded in memory (encode_file): written out as it is (write_encoded),
// or its row groups copied as they are into a larger file (RowGroupFile::append), so that the
// same rows are not encoded twice for the two. Cheap to copy; immutable.
class EncodedFile {
 public:
  const Schema& schema() const;
  std::uint64_t rows() const;
  // The file's bytes.
  std::string_view bytes() const;

  struct Impl;
  explicit EncodedFile(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Encodes `columns` as write_file would write them to `path` (which only names the file in
// messages): the same checks, codec, statistics and row groups, nothing written.
Result<EncodedFile> encode_file(const std::filesystem::path& path, Schema schema,
                                std::span<const ColumnValues> columns, const WriterOptions& options = {});
// encode_file's work shared out among threads: the columns are cut into pieces of about the
// same size, each piece is encoded as a file of its own columns (on any thread, at the same
// time as the others), and join() puts their column chunks together into the file encode_file
// makes of all the columns, to the byte. For rows that someone waits for, where the columns
// of one file would otherwise be encoded one after the other on one thread.
class SplitEncoding {
 public:
  // At most `pieces` pieces (at least one, at most one per column). The checks of encode_file
  // that concern the whole batch are made here; `columns` must outlive the encoding.
  static Result<SplitEncoding> plan(const std::filesystem::path& path, Schema schema,
                                    std::span<const ColumnValues> columns, const WriterOptions& options,
                                    std::size_t pieces);

  SplitEncoding(SplitEncoding&&) noexcept;
  SplitEncoding& operator=(SplitEncoding&&) noexcept;
  ~SplitEncoding();

  std::size_t pieces() const;
  // Encodes piece `piece` (below pieces()). Different pieces may be encoded at once on
  // different threads; each once. Its failure is also join()'s.
  Status encode(std::size_t piece);
  // Once every piece has been encoded (and whatever encoded them is seen to be done): the whole
  // file, or the first failure among the pieces in column order.
  Result<EncodedFile> join();

  struct Impl;

 private:
  explicit SplitEncoding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes an encoded file to `path` atomically, through the options' file system and with
// their sync, as write_file would have.
Status write_encoded(const std::filesystem::path& path, const EncodedFile& file, const WriterOptions& options);

// A Parquet file made of the row groups of encoded files, appended one after the other: their
// column chunks are copied byte for byte and the footer is made of theirs, so the file is the
// one a ParquetWriter given the same rows batch by batch (write_row_groups) would have written.
// Every appended file must have the schema, codecs and writer of the first. The file appears
// atomically, as a ParquetWriter's does (options: file system and sync).
class RowGroupFile {
 public:
  static Result<RowGroupFile> create(const std::filesystem::path& path, const WriterOptions& options);

  RowGroupFile(RowGroupFile&&) noexcept;
  RowGroupFile& operator=(RowGroupFile&&) noexcept;
  ~RowGroupFile();

  // None before the first append.
  const Schema* schema() const;
  std::uint64_t rows() const;
  std::uint64_t bytes_written() const;
  const std::filesystem::path& temporary_path() const;

  // Appends the row groups of `file`. A refused file leaves the file as it was; a failed write
  // leaves it unusable.
  Status append(const EncodedFile& file);
  // Footer, sync; the file keeps its temporary name (at least one file must have been
  // appended). Then close() only moves it into place.
  Status seal();
  // Both halves, or the second when sealed. `contents`: the file is moved into place without
  // the sync of its folder, which its caller makes once for this file and others beside it;
  // until then a crash of the machine may take the rename back (never the file's contents).
  Status close(files::Durability durability = files::Durability::synced);

  struct Impl;

 private:
  explicit RowGroupFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::columnar
