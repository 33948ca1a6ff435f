/*
 * Opens Parquet files for reading and makes sinks for writing them, both through Arrow streams
 * laid over the file-system seam or over memory. On the reading side, open_checked builds the
 * file's memory pools and source, checks the envelope and then the footer, and hands over a reader
 * whose sizes and offsets were compared with the real file. On the writing side, a WriterSetup
 * made once can serve many sinks. A sink takes writes, is sealed, and then is either published to
 * its target or, when made in memory, gives up its bytes. The flags `failed_` and `sealed_` hold
 * it to that order.
 */
#include "parquet_io.h"

#include "buffer_pool.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <span>

#include <fmt/format.h>

namespace qv::columnar::detail {
namespace {

constexpr std::int64_t kMagicSize = 4;
constexpr std::int64_t kTailSize = 8;  // footer length and closing magic

// Buffers from 16 KiB up are mapped and recycled by size class (decoded pages, column and page
// buffers); up to 64 MiB of freed ones are kept for reuse.
constexpr std::int64_t kLargeBufferBytes = std::int64_t{16} << 10;
constexpr std::int64_t kCachedBufferBytes = std::int64_t{64} << 20;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters: 10 27 00
// 00 in hex gives 16 + 39 * 256 = 10000.
std::uint32_t little_endian_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The magic at both ends and a footer length that fits the file.
Result<std::uint32_t> check_envelope(const std::filesystem::path& path, arrow::io::RandomAccessFile& source,
                                     std::int64_t size) {
  // Twelve bytes are the least that hold both magics and the length. Below eight the tail's offset
  // would be negative.
  if (size < kMagicSize + kTailSize) {
    return std::unexpected(data_error(path, fmt::format("{} is not a Parquet file: it holds only {} bytes",
                                                        path.string(), size)));
  }
  std::array<std::uint8_t, 4> head{};
  std::array<std::uint8_t, 8> tail{};
  auto got_head = source.ReadAt(0, kMagicSize, head.data());
  auto got_tail = source.ReadAt(size - kTailSize, kTailSize, tail.data());
  if (!got_head.ok()) return std::unexpected(from_status(path, got_head.status(), ErrorKind::io));
  if (!got_tail.ok()) return std::unexpected(from_status(path, got_tail.status(), ErrorKind::io));
  // A read may return fewer bytes than asked for without an error, for instance when the file
  // shrank after its size was taken.
  if (*got_head != kMagicSize || *got_tail != kTailSize) {
    return std::unexpected(data_error(path, fmt::format("{} is not a Parquet file: it was cut short", path.string())));
  }
  // Tested before the ordinary magic, since a file with an encrypted footer ends in these bytes
  // and would otherwise be reported as no Parquet file at all.
  if (std::memcmp(tail.data() + 4, "PARE", 4) == 0) {
    return std::unexpected(
        data_error(path, fmt::format("{} is an encrypted Parquet file, which cannot be read", path.string())));
  }
  if (std::memcmp(head.data(), "PAR1", 4) != 0 || std::memcmp(tail.data() + 4, "PAR1", 4) != 0) {
    return std::unexpected(
        data_error(path, fmt::format("{} is not a Parquet file: the magic bytes are missing", path.string())));
  }
  const std::uint32_t footer = little_endian_u32(tail.data());
  // Compared in 64 bits, so a length above the 32-bit signed range does not turn negative. A file
  // of 1000 bytes can have a footer of at most 988.
  if (footer == 0 || static_cast<std::int64_t>(footer) > size - kMagicSize - kTailSize) {
    return std::unexpected(data_error(
        path, fmt::format("{} is damaged: its footer length {} does not fit a file of {} bytes", path.string(),
                          footer, size)));
  }
  return footer;
}

// Prefers the logical type and falls back to the older converted type, which some files carry
// alone.
std::string logical_text(const parquet::ColumnDescriptor& column) {
  const auto& logical = column.logical_type();
  if (logical != nullptr && !logical->is_none()) return logical->ToString();
  if (column.converted_type() != parquet::ConvertedType::NONE) {
    return parquet::ConvertedTypeToString(column.converted_type());
  }
  return "None";
}

// Every row group and column chunk must fit the file and agree with the row count, so
// nothing later sizes a buffer from a number the file cannot back.
Result<std::shared_ptr<const FooterData>> check_footer(const std::filesystem::path& path,
                                                       std::shared_ptr<parquet::FileMetaData> metadata,
                                                       std::int64_t size, std::uint32_t footer_length,
                                                       const OpenOptions& options) {
  auto fault = [&](std::string what) {
    return std::unexpected(data_error(path, fmt::format("{} is damaged: {}", path.string(), what)));
  };
  auto data = std::make_shared<FooterData>();
  data->file_size = static_cast<std::uint64_t>(size);
  const std::int64_t rows = metadata->num_rows();
  const int groups = metadata->num_row_groups();
  const int columns = metadata->num_columns();
  const parquet::SchemaDescriptor* schema = metadata->schema();
  // Has to come before the cast below, which would turn -1 into a huge count and report the wrong
  // fault.
  if (rows < 0) return fault(fmt::format("it claims {} rows", rows));
  if (static_cast<std::uint64_t>(rows) > options.max_rows) {
    return std::unexpected(data_error(path, fmt::format("{} claims {} rows, more than the {} a file may hold",
                                                        path.string(), rows, options.max_rows)));
  }
  // The limits on groups and columns are applied before the vectors below are sized from these
  // counts.
  if (groups < 0 || static_cast<std::uint64_t>(groups) > options.max_row_groups) {
    return fault(fmt::format("it claims {} row groups", groups));
  }
  if (columns < 0 || static_cast<std::uint64_t>(columns) > options.max_columns || schema == nullptr ||
      schema->num_columns() != columns) {
    return fault(fmt::format("it claims {} columns", columns));
  }
  data->columns.reserve(static_cast<std::size_t>(columns));
  data->flat_leaf.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    const parquet::ColumnDescriptor* column = schema->Column(c);
    ColumnInfo info;
    info.name = column->path()->ToDotString();
    info.physical_type = parquet::TypeToString(column->physical_type());
    info.logical_type = logical_text(*column);
    // A definition level above 0 means that the column or one of its parents may be absent, so a
    // required leaf inside an optional group counts as nullable too.
    info.nullable = column->max_definition_level() > 0;
    // Flat means a top-level column without repetition and with at most one optional level, so
    // that it has one value or null for each row. Other leaves get -1 and skip the value count
    // check and the statistics below.
    const bool flat = column->max_repetition_level() == 0 && column->max_definition_level() <= 1 &&
                      column->path()->ToDotVector().size() == 1;
    data->flat_leaf.push_back(flat ? c : -1);
    data->columns.push_back(std::move(info));
  }
  // Where the footer begins and column data must end: a file of 1000 bytes with a footer of 200
  // gives 792.
  const std::int64_t data_end = size - kTailSize - static_cast<std::int64_t>(footer_length);
  // The first row of the next group, and after the loop the total of all groups.
  std::int64_t first = 0;
  data->row_groups.reserve(static_cast<std::size_t>(groups));
  // One slot for each column of each group, group after group: column c of group g is at g *
  // columns + c. A slot keeps its default value when the chunk has no usable bounds.
  data->int_statistics.resize(static_cast<std::size_t>(groups) * static_cast<std::size_t>(columns));
  for (int g = 0; g < groups; ++g) {
    auto group = metadata->RowGroup(g);
    const std::int64_t group_rows = group->num_rows();
    // Compared with the rows still unclaimed instead of adding first, which could overflow. With
    // 100 rows in the file and 60 already placed, a group of 41 is refused.
    if (group_rows < 0 || group_rows > rows - first) {
      return fault(fmt::format("row group {} claims {} rows", g, group_rows));
    }
    if (group->num_columns() != columns) return fault(fmt::format("row group {} has {} columns", g, group->num_columns()));
    for (int c = 0; c < columns; ++c) {
      auto chunk = group->ColumnChunk(c);
      std::int64_t start = chunk->data_page_offset();
      // A dictionary offset of 0 counts as none, because the opening magic is at that place.
      if (chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0) {
        // A chunk without values may hold only its (empty) dictionary page and no data page:
        // pyarrow writes an empty month so, with a data page offset of 0. It starts at its
        // dictionary page.
        const bool only_dictionary = start == 0 && chunk->num_values() == 0;
        start = only_dictionary ? chunk->dictionary_page_offset() : std::min(start, chunk->dictionary_page_offset());
      }
      const std::int64_t length = chunk->total_compressed_size();
      // The order matters: `start` is known to be at most `data_end` before the subtraction. With
      // `data_end` at 792 and a start of 700, a length of 92 fits and 93 does not.
      if (start < kMagicSize || length < 0 || start > data_end || length > data_end - start) {
        return fault(fmt::format("column chunk {} of row group {} lies outside the file", data->columns[static_cast<std::size_t>(c)].name, g));
      }
      // The value count includes nulls, so in a flat column it equals the row count. A repeated
      // column may hold more values than rows and is left out.
      if (data->flat_leaf[static_cast<std::size_t>(c)] >= 0 && chunk->num_values() != group_rows) {
        return fault(fmt::format("column {} of row group {} holds {} values for {} rows",
                                 data->columns[static_cast<std::size_t>(c)].name, g, chunk->num_values(), group_rows));
      }
      const auto physical = schema->Column(c)->physical_type();
      if (data->flat_leaf[static_cast<std::size_t>(c)] >= 0 &&
          (physical == parquet::Type::INT32 || physical == parquet::Type::INT64)) {
        // Statistics that cannot be decoded are as good as none: the values are read instead.
        try {
          auto stats = chunk->is_stats_set() ? chunk->statistics() : nullptr;
          // Bounds say nothing about nulls, so they are kept when the chunk is known to have none
          // and they cover every row.
          if (stats != nullptr && stats->HasMinMax() && stats->HasNullCount() && stats->null_count() == 0) {
            auto& kept = data->int_statistics[static_cast<std::size_t>(g) * static_cast<std::size_t>(columns) +
                                              static_cast<std::size_t>(c)];
            // The cast follows the type the statistics object itself reports. The leading flag
            // records whether the bounds were 32 bits wide.
            if (stats->physical_type() == parquet::Type::INT64) {
              const auto& typed = static_cast<const parquet::Int64Statistics&>(*stats);
              kept = FooterData::IntStatistics{false, typed.min(), typed.max()};
            } else if (stats->physical_type() == parquet::Type::INT32) {
              const auto& typed = static_cast<const parquet::Int32Statistics&>(*stats);
              kept = FooterData::IntStatistics{true, typed.min(), typed.max()};
            }
          }
        } catch (const std::exception&) {
        }
      }
    }
    data->row_groups.push_back(RowRange{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(group_rows)});
    first += group_rows;
  }
  // The loop has already refused groups that hold too many rows, so what is caught here is a
  // shortfall, such as groups of 60 and 30 in a file that claims 100.
  if (first != rows) return fault(fmt::format("its row groups hold {} rows but it claims {}", first, rows));
  data->rows = static_cast<std::uint64_t>(rows);
  // Moved last, because `schema` and the group objects above borrow from it.
  data->metadata = std::move(metadata);
  return std::shared_ptr<const FooterData>(std::move(data));
}

// An Arrow output stream over a file of the file-system seam. Closing it syncs the file
// first (unless told not to), so a committed file is on the device before its rename.
class SeamStream final : public arrow::io::OutputStream {
 public:
  SeamStream(std::unique_ptr<files::WritableFile> file, bool sync) : file_(std::move(file)), sync_(sync) {}

  arrow::Status Write(const void* data, std::int64_t nbytes) override {
    if (closed_) return arrow::Status::Invalid("the file is closed");
    // The position moves on after a successful write, so Tell() does not count the bytes of a
    // failed one.
    auto written = file_->write(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(nbytes)));
    if (!written) return arrow::Status::IOError(written.error().message());
    position_ += nbytes;
    // A file that will be synced has its bytes sent on their way as they come (a row group at
    // a time, in a file written over a whole run), so that its sync at the end mostly waits
    // for the last of them.
    if (sync_ && position_ - hinted_ >= kWritebackBytes) {
      file_->start_writeback();
      // Set to the current position, not one step further, so a single large write gives one hint.
      // With writes of 700 KiB the hint comes at the second, at 1400 KiB.
      hinted_ = position_;
    }
    return arrow::Status::OK();
  }
  // Nothing is buffered in this class, and durability is left to Close().
  arrow::Status Flush() override { return arrow::Status::OK(); }
  arrow::Result<std::int64_t> Tell() const override { return position_; }
  bool closed() const override { return closed_; }
  // The file is closed even when its sync failed, and the sync's error is the one reported.
  // `closed_` is set first, so a second call does nothing and returns OK, whatever the first one
  // returned.
  arrow::Status Close() override {
    if (closed_) return arrow::Status::OK();
    closed_ = true;
    auto synced = sync_ ? file_->sync() : qv::Status<files::FileError>{};
    auto released = file_->close();
    if (!synced) return arrow::Status::IOError(synced.error().message());
    if (!released) return arrow::Status::IOError(released.error().message());
    return arrow::Status::OK();
  }

 private:
  static constexpr std::int64_t kWritebackBytes = 1 << 20;

  std::unique_ptr<files::WritableFile> file_;
  bool sync_;
  std::int64_t position_ = 0;
  // The position at the last writeback hint.
  std::int64_t hinted_ = 0;
  bool closed_ = false;
};

// An Arrow file over a file of the file-system seam, read at chosen offsets (several threads
// may read at once; the position of the stream interface is this object's own).
class SeamSource final : public arrow::io::RandomAccessFile {
 public:
  SeamSource(std::unique_ptr<files::ReadableFile> file, arrow::MemoryPool* pool)
      : file_(std::move(file)), pool_(pool) {}

  // Marks the source closed, while the file itself is held until this object is destroyed, so a
  // read running on another thread does not lose it.
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<std::int64_t> GetSize() override { return static_cast<std::int64_t>(file_->size()); }

  // May return fewer bytes than asked for; callers have to compare the count.
  arrow::Result<std::int64_t> ReadAt(std::int64_t position, std::int64_t nbytes, void* out) override {
    if (closed_) return arrow::Status::Invalid("the file is closed");
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("a read before the start of the file");
    auto got = file_->read_at(static_cast<std::uint64_t>(position),
                              std::span<char>(static_cast<char*>(out), static_cast<std::size_t>(nbytes)));
    if (!got) {
      // Reads can fail on several threads at once. The first error is kept, as later ones may just
      // follow from it.
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = got.error();
      return arrow::Status::IOError(got.error().reason());
    }
    return static_cast<std::int64_t>(*got);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(std::int64_t position, std::int64_t nbytes) override {
    const std::int64_t size = static_cast<std::int64_t>(file_->size());
    // The request is cut to what the file holds before memory is allocated: at position 90 of 100
    // bytes, a read of 20 allocates 10, and one beyond the end gives an empty buffer. A negative
    // position is refused by the ReadAt called below.
    const std::int64_t want = std::max<std::int64_t>(0, std::min(nbytes, size - position));
    ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(want, pool_));
    ARROW_ASSIGN_OR_RAISE(const std::int64_t got, ReadAt(position, want, buffer->mutable_data()));
    // Trims the buffer to the bytes that arrived without reallocating it, so its size can be taken
    // as the count read.
    if (got < want) ARROW_RETURN_NOT_OK(buffer->Resize(got, false));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

  // The first read that failed, if any: Parquet's own errors do not tell an I/O failure from
  // damaged bytes.
  std::optional<files::FileError> failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
  }

  arrow::Status Seek(std::int64_t position) override {
    // A position beyond the end is accepted; a read into a buffer from there returns an empty one.
    if (position < 0) return arrow::Status::Invalid("a seek before the start of the file");
    std::lock_guard lock(position_mutex_);
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<std::int64_t> Tell() const override {
    std::lock_guard lock(position_mutex_);
    return position_;
  }
  arrow::Result<std::int64_t> Read(std::int64_t nbytes, void* out) override {
    // Held across the read, so that two callers of Read() cannot get the same range. ReadAt takes
    // the failure lock inside this one and not the position lock, which would deadlock.
    std::lock_guard lock(position_mutex_);
    ARROW_ASSIGN_OR_RAISE(const std::int64_t got, ReadAt(position_, nbytes, out));
    position_ += got;
    return got;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(std::int64_t nbytes) override {
    std::lock_guard lock(position_mutex_);
    ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position_, nbytes));
    position_ += buffer->size();
    return buffer;
  }

 private:
  std::unique_ptr<files::ReadableFile> file_;
  // Not owned: the pool must outlive this object and the buffers it has handed out.
  arrow::MemoryPool* pool_;
  mutable std::mutex position_mutex_;
  std::int64_t position_ = 0;
  mutable std::mutex failure_mutex_;
  std::optional<files::FileError> failure_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// There is no default file system: a writer without one gets an error instead of writing somewhere
// unexpected.
Result<files::FileSystem*> file_system_of(const WriterOptions& options, const std::filesystem::path& path) {
  if (options.file_system == nullptr) {
    return std::unexpected(ColumnarError(
        ErrorKind::io, fmt::format("Failed to write {}: the writer options name no file system", path.string()), path));
  }
  return options.file_system;
}

ColumnarError data_error(const std::filesystem::path& path, std::string message) {
  return ColumnarError(ErrorKind::data, std::move(message), path);
}

// Words the failure as a read, so it belongs to the reading side; write_failure does the same for
// writers. The caller picks the kind, as a status alone does not tell bad data from a failed
// device.
ColumnarError from_status(const std::filesystem::path& path, const arrow::Status& status, ErrorKind kind) {
  return ColumnarError(kind, fmt::format("Failed to read {}: {}", path.string(), status.message()), path);
}

// One pool for the whole process, shared by readers and writers. Function statics are initialised
// once even when several threads arrive together.
arrow::MemoryPool* memory_pool() {
#if defined(__SANITIZE_ADDRESS__)
  // Recycled pages would hide a use after free from the address sanitizer.
  return arrow::system_memory_pool();
#else
  // Never destroyed: buffers may be freed by destructors that run after this function's
  // statics would be.
  static BufferPool* const pool = new BufferPool(arrow::system_memory_pool(), kLargeBufferBytes, kCachedBufferBytes);
  return pool;
#endif
}

// With `bytes` the file is read from memory and `fs` is not used, so it may be null. With `known`
// the footer is neither parsed nor checked again, and the size is compared instead.
Result<OpenedFile> open_checked(files::FileSystem* fs, const std::filesystem::path& path,
                                std::optional<std::string> bytes, const OpenOptions& options,
                                std::shared_ptr<const FooterData> known) {
  // Declared outside the try block, so that the handlers below can still ask it whether a read had
  // failed.
  std::shared_ptr<SeamSource> seam;
  // A failed read of the file is an I/O failure, whatever Parquet made of it.
  const auto io_failure = [&]() -> std::optional<ColumnarError> {
    if (seam == nullptr) return std::nullopt;
    auto failure = seam->failure();
    if (!failure) return std::nullopt;
    return ColumnarError(ErrorKind::io, failure->message(), path, failure->code());
  };
  try {
    OpenedFile file;
    file.path = path;
    file.pools = std::make_unique<FilePools>();
    // Allocations go through the cap, then through this proxy, which counts what the one file
    // uses, then to the shared pool.
    file.pools->proxy = std::make_unique<arrow::ProxyMemoryPool>(memory_pool());
    std::int64_t size = 0;
    if (bytes) {
      // Taken before the string is moved into the buffer below.
      size = static_cast<std::int64_t>(bytes->size());
      // The limit is the decoding budget plus the file's own size: a budget of 1024 MiB and a file
      // of 10 MiB allow 1034 MiB at a time, and an allocation past that fails.
      file.pools->capped = std::make_unique<arrow::CappedMemoryPool>(
          file.pools->proxy.get(), static_cast<std::int64_t>(options.max_decode_bytes) + size);
      file.source = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(std::move(*bytes)));
    } else {
      auto opened = fs->open(path);
      if (!opened) {
        return std::unexpected(ColumnarError(ErrorKind::io, opened.error().message(), path, opened.error().code()));
      }
      size = static_cast<std::int64_t>((*opened)->size());
      file.pools->capped = std::make_unique<arrow::CappedMemoryPool>(
          file.pools->proxy.get(), static_cast<std::int64_t>(options.max_decode_bytes) + size);
      // Needs the capped pool, so the pools have to be complete by now. Raw reads then count
      // against the same limit as decoded data.
      seam = std::make_shared<SeamSource>(std::move(*opened), file.pools->pool());
      file.source = seam;
    }
    // The offsets of a known footer were checked against the file size it records, so they hold
    // for a file of that size.
    if (known != nullptr && known->file_size != static_cast<std::uint64_t>(size)) {
      return std::unexpected(data_error(path, fmt::format("{} changed since its footer was read", path.string())));
    }
    auto footer_length = check_envelope(path, *file.source, size);
    // A failed read goes first, since it carries the system's error code; otherwise the envelope's
    // own message is returned.
    if (!footer_length) return std::unexpected(io_failure().value_or(footer_length.error()));

    parquet::ReaderProperties properties(file.pools->pool());
    // No string or list inside the footer can be longer than the footer itself, so its length
    // serves as the limit: in a footer of 200 bytes, a list claiming a million entries is refused
    // before memory is set aside for it. The setters take signed 32-bit values, hence the clamp.
    const auto limit = static_cast<std::int32_t>(
        std::min<std::uint32_t>(*footer_length, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    properties.set_thrift_string_size_limit(limit);
    properties.set_thrift_container_size_limit(limit);
    // With known metadata the reader skips parsing the footer.
    file.reader = parquet::ParquetFileReader::Open(file.source, properties,
                                                   known != nullptr ? known->metadata : nullptr);
    if (known != nullptr) {
      file.footer = std::move(known);
    } else {
      auto checked = check_footer(path, file.reader->metadata(), size, *footer_length, options);
      if (!checked) return std::unexpected(io_failure().value_or(checked.error()));
      file.footer = std::move(*checked);
    }
    return file;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, to give a plain message in place of the
    // library's text.
    return std::unexpected(data_error(path, fmt::format("Failed to read {}: out of memory", path.string())));
  } catch (const std::exception& e) {
    if (auto failed = io_failure()) return std::unexpected(std::move(*failed));
    return std::unexpected(data_error(path, fmt::format("Failed to read {}: {}", path.string(), e.what())));
  }
}

// An output stream into one growing buffer of our pool. Arrow's own (BufferOutputStream)
// zeroes the room it did not use when it hands its buffer over, which for a buffer sized
// ahead for the rows is most of it: pages touched for nothing.
class MemoryStream final : public arrow::io::OutputStream {
 public:
  // Reserves room but leaves the buffer's own size at 0. How much is written is kept in `size_`
  // until take() sets the buffer's size.
  static arrow::Result<std::shared_ptr<MemoryStream>> make(std::int64_t capacity) {
    auto stream = std::make_shared<MemoryStream>();
    ARROW_ASSIGN_OR_RAISE(stream->buffer_, arrow::AllocateResizableBuffer(0, memory_pool()));
    ARROW_RETURN_NOT_OK(stream->buffer_->Reserve(capacity));
    return stream;
  }

  arrow::Status Write(const void* data, std::int64_t nbytes) override {
    if (closed_ || buffer_ == nullptr) return arrow::Status::Invalid("the stream is closed");
    // Grows to at least twice the capacity, so that many small writes do not each copy the whole
    // buffer. With 4000 of 4096 bytes used, a write of 200 needs 4200 and gets 8192.
    if (nbytes > buffer_->capacity() - size_) {
      ARROW_RETURN_NOT_OK(buffer_->Reserve(std::max(size_ + nbytes, 2 * buffer_->capacity())));
    }
    std::memcpy(buffer_->mutable_data() + size_, data, static_cast<std::size_t>(nbytes));
    size_ += nbytes;
    return arrow::Status::OK();
  }
  arrow::Status Flush() override { return arrow::Status::OK(); }
  arrow::Result<std::int64_t> Tell() const override { return size_; }
  bool closed() const override { return closed_; }
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }

  // The bytes written, once.
  arrow::Result<std::shared_ptr<arrow::Buffer>> take() {
    if (buffer_ == nullptr) return arrow::Status::Invalid("the bytes were taken already");
    closed_ = true;
    // Sets the size to the bytes written and keeps the spare capacity, which avoids a
    // reallocation. The move below leaves `buffer_` null, and that is how a second call or a late
    // write is recognised.
    ARROW_RETURN_NOT_OK(buffer_->Resize(size_, /*shrink_to_fit=*/false));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer_));
  }

 private:
  std::unique_ptr<arrow::ResizableBuffer> buffer_;
  std::int64_t size_ = 0;
  bool closed_ = false;
};

namespace {

ColumnarError write_failure(const std::filesystem::path& target, std::string_view why) {
  return ColumnarError(ErrorKind::data, fmt::format("Failed to write {}: {}", target.string(), why), target);
}

// Checked both when a set-up is made and when a sink is opened, because open() receives its own
// options along with a set-up made earlier.
Status check_row_groups(const std::filesystem::path& target, const WriterOptions& options) {
  if (options.max_row_group_rows == 0) {
    return std::unexpected(write_failure(target, "a row group must hold at least one row"));
  }
  return {};
}

}  // namespace

// Turns the options into Parquet properties and a converted schema, once. The result is const and
// shared, so sinks with the same columns can use it without repeating the conversion.
Result<std::shared_ptr<const WriterSetup>> make_writer_setup(const std::filesystem::path& target,
                                                             std::shared_ptr<arrow::Schema> schema,
                                                             const WriterOptions& options,
                                                             const ColumnEncodings& encodings) {
  if (auto usable = check_row_groups(target, options); !usable) return std::unexpected(usable.error());
  try {
    parquet::WriterProperties::Builder builder;
    builder.memory_pool(memory_pool());
    if (options.codec == WriterOptions::Codec::snappy) {
      builder.compression(parquet::Compression::SNAPPY);
    } else if (options.codec == WriterOptions::Codec::none) {
      builder.compression(parquet::Compression::UNCOMPRESSED);
    } else {
      builder.compression(parquet::Compression::ZSTD);
      // The level is passed on for zstd alone; with another codec `zstd_level` has no effect.
      if (options.zstd_level) builder.compression_level(*options.zstd_level);
    }
    builder.enable_statistics();
    if (options.statistics == WriterOptions::Statistics::integer_columns) {
      // Statistics are on for the file and switched off column by column, so those of 64-bit
      // integers and timestamps remain. 32-bit integers lose theirs too.
      for (const auto& field : schema->fields()) {
        const auto type = field->type()->id();
        if (type != arrow::Type::INT64 && type != arrow::Type::UINT64 && type != arrow::Type::TIMESTAMP) {
          builder.disable_statistics(field->name());
        }
      }
    }
    // Clamped to the largest signed 32-bit value: a setting of 3000000000 rows becomes 2147483647.
    builder.max_row_group_length(static_cast<std::int64_t>(
        std::min<std::size_t>(options.max_row_group_rows, std::numeric_limits<std::int32_t>::max())));
    // The library uses dictionaries by default. They are turned off for the file and on again for
    // the named columns, since a column's explicit encoding applies when it has no dictionary.
    builder.disable_dictionary();
    for (const auto& name : encodings.dictionary) builder.enable_dictionary(name);
    for (const auto& [name, encoding] : encodings.other) {
      if (encoding == Encoding::delta) builder.encoding(name, parquet::Encoding::DELTA_BINARY_PACKED);
      if (encoding == Encoding::split) builder.encoding(name, parquet::Encoding::BYTE_STREAM_SPLIT);
    }
    parquet::ArrowWriterProperties::Builder arrow_builder;
    // Columns are encoded on the writing thread: Arrow's own CPU pool is never started, so that
    // the engine's compute threads stay those of its one arena.
    arrow_builder.set_use_threads(false);

    auto setup = std::make_shared<WriterSetup>();
    setup->properties = builder.build();
    setup->arrow_properties = arrow_builder.build();
    std::shared_ptr<parquet::SchemaDescriptor> converted;
    // Converting here reports a column type that Parquet cannot store before any target file is
    // created.
    if (auto status = parquet::arrow::ToParquetSchema(schema.get(), *setup->properties, *setup->arrow_properties,
                                                      &converted);
        !status.ok()) {
      return std::unexpected(write_failure(target, status.message()));
    }
    setup->parquet_schema = std::static_pointer_cast<parquet::schema::GroupNode>(converted->schema_root());
    // Moved after the conversion above, which still needs it.
    setup->schema = std::move(schema);
    return std::shared_ptr<const WriterSetup>(std::move(setup));
  } catch (const std::exception& e) {
    return std::unexpected(write_failure(target, e.what()));
  }
}

// What parquet::arrow::FileWriter::Open does, from a set-up made once.
Status AtomicSink::start_writer(std::shared_ptr<const WriterSetup> setup) {
  // Opening the Parquet writer puts the opening magic into the stream, so `stream_` must be set
  // before this is called. It may throw; the functions that open a sink catch that.
  auto file = parquet::ParquetFileWriter::Open(stream_, setup->parquet_schema, setup->properties);
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  if (auto status = parquet::arrow::FileWriter::Make(memory_pool(), std::move(file), setup->schema,
                                                     setup->arrow_properties, &writer);
      !status.ok()) {
    return std::unexpected(write_failure(target_, status.message()));
  }
  // Kept with the sink so that the set-up lasts as long as the writer made from it. Both members
  // are set after success, so a failed start leaves no writer behind.
  setup_ = std::move(setup);
  writer_ = std::move(writer);
  return {};
}

Result<std::unique_ptr<AtomicSink>> AtomicSink::open(const std::filesystem::path& target,
                                                     std::shared_ptr<const WriterSetup> setup,
                                                     const WriterOptions& options) {
  if (auto usable = check_row_groups(target, options); !usable) return std::unexpected(usable.error());
  try {
    auto sink = open_raw(target, options);
    if (!sink) return sink;
    if (auto started = (*sink)->start_writer(std::move(setup)); !started) return std::unexpected(started.error());
    return sink;
  } catch (const std::exception& e) {
    return std::unexpected(write_failure(target, e.what()));
  }
}

// A sink without a guard: publish() refuses it, and its bytes leave through take_encoded(). The
// target serves to name the file in errors. `capacity` is a first guess, raised to at least 4096,
// and the stream grows beyond it when needed.
Result<std::unique_ptr<AtomicSink>> AtomicSink::open_in_memory(const std::filesystem::path& target,
                                                               std::shared_ptr<const WriterSetup> setup,
                                                               std::int64_t capacity) {
  try {
    std::unique_ptr<AtomicSink> sink(new AtomicSink(target));
    auto memory = MemoryStream::make(std::max<std::int64_t>(capacity, 4096));
    if (!memory.ok()) return std::unexpected(write_failure(target, memory.status().message()));
    // Both pointers share one stream: writes go through `stream_`, while `memory_` gives access to
    // take() and marks the sink as one in memory.
    sink->memory_ = *memory;
    sink->stream_ = sink->memory_;
    sink->sync_ = false;
    if (auto started = sink->start_writer(std::move(setup)); !started) return std::unexpected(started.error());
    return sink;
  } catch (const std::exception& e) {
    return std::unexpected(write_failure(target, e.what()));
  }
}

// Opens the file without a Parquet writer, for callers that supply finished bytes through raw().
// open() builds on it and adds the writer.
Result<std::unique_ptr<AtomicSink>> AtomicSink::open_raw(const std::filesystem::path& target,
                                                         const WriterOptions& options) {
  auto chosen = file_system_of(options, target);
  if (!chosen) return std::unexpected(chosen.error());
  try {
    files::FileSystem& fs = **chosen;
    std::unique_ptr<AtomicSink> sink(new AtomicSink(target));
    // The guard supplies the path that is really created. The target's name comes into play when
    // publish() commits the guard.
    sink->guard_.emplace(fs, target);
    auto file = fs.create(sink->guard_->path());
    if (!file) {
      return std::unexpected(ColumnarError(ErrorKind::io,
                                           fmt::format("Failed to create {}: {}", target.string(), file.error().reason()),
                                           target, file.error().code()));
    }
    // The option is used twice: the stream syncs the file's contents on closing, and `sync_` later
    // has a say in how publish() commits.
    sink->stream_ = std::make_shared<SeamStream>(std::move(*file), options.sync);
    sink->sync_ = options.sync;
    return sink;
  } catch (const std::exception& e) {
    return std::unexpected(write_failure(target, e.what()));
  }
}

// Goes through written() like the other writes, so a failure here also stops the sink.
Status AtomicSink::raw(const std::function<arrow::Status(arrow::io::OutputStream&)>& write) {
  return written([&] { return write(*stream_); });
}

// To be called after seal(), which closes the writer and so completes the footer that metadata()
// returns.
Result<AtomicSink::Encoded> AtomicSink::take_encoded() {
  if (!sealed_ || memory_ == nullptr || writer_ == nullptr) {
    return std::unexpected(write_failure(target_, "the file was not made in memory, or not completed"));
  }
  // Cleared before the bytes are taken, so they can be asked for once, even if taking them fails.
  sealed_ = false;
  try {
    auto bytes = memory_->take();
    if (!bytes.ok()) return std::unexpected(write_failure(target_, bytes.status().message()));
    return Encoded{std::move(*bytes), writer_->metadata()};
  } catch (const std::exception& e) {
    return std::unexpected(write_failure(target_, e.what()));
  }
}

// The one gate for writes. After a status or an exception reports a failure, part of the data may
// already be in the stream, so `failed_` stays set and later writes and seal() are refused.
Status AtomicSink::written(const std::function<arrow::Status()>& write) {
  const auto& target = target_;
  if (failed_) {
    return std::unexpected(ColumnarError(
        ErrorKind::data, fmt::format("Failed to write {}: an earlier write failed", target.string()), target));
  }
  try {
    auto status = write();
    if (status.ok()) return {};
    failed_ = true;
    return std::unexpected(
        ColumnarError(ErrorKind::data, fmt::format("Failed to write {}: {}", target.string(), status.message()), target));
  } catch (const std::exception& e) {
    failed_ = true;
    return std::unexpected(
        ColumnarError(ErrorKind::data, fmt::format("Failed to write {}: {}", target.string(), e.what()), target));
  }
}

// Counts what has reached the stream; rows the Parquet writer still holds for an open row group
// are not in it. A failed Tell() gives 0.
std::uint64_t AtomicSink::bytes_written() const {
  auto told = stream_->Tell();
  return told.ok() ? static_cast<std::uint64_t>(*told) : 0;
}

// Adds to the writer's open row group, which ends at the maximum length from the set-up, so batch
// borders do not decide where groups end.
Status AtomicSink::write(const arrow::RecordBatch& batch) {
  return written([&] { return writer_->WriteRecordBatch(batch); });
}

// Unlike write(), this sets the group borders itself: 250 rows with 100 per group become groups of
// 100, 100 and 50. The maximum from the set-up still applies.
Status AtomicSink::write_row_groups(std::shared_ptr<arrow::RecordBatch> batch, std::int64_t rows_per_group) {
  return written([&] {
    // Fetched first, because the batch is given away in the next statement.
    auto schema = batch->schema();
    auto table = arrow::Table::FromRecordBatches(std::move(schema), {std::move(batch)});
    return table.ok() ? writer_->WriteTable(**table, rows_per_group) : table.status();
  });
}

// Ends the Parquet file with its footer, then closes the stream, which also syncs it if asked to.
// The target is not touched until publish().
Status AtomicSink::seal() {
  const auto& target = target_;
  if (failed_) {
    return std::unexpected(ColumnarError(
        ErrorKind::data, fmt::format("Failed to write {}: an earlier write failed", target.string()), target));
  }
  failed_ = true;  // a sink is sealed once
  try {
    // A sink from open_raw() has no writer, so its caller must have written the file's end
    // already.
    if (auto status = writer_ ? writer_->Close() : arrow::Status::OK(); !status.ok()) {
      return std::unexpected(ColumnarError(
          ErrorKind::data, fmt::format("Failed to write {}: {}", target.string(), status.message()), target));
    }
    // A file in memory is ended by take_encoded().
    if (auto status = memory_ ? arrow::Status::OK() : stream_->Close(); !status.ok()) {
      // Closing the stream includes the sync, so a failure here is an I/O error, while one from
      // the writer above counts as a data error.
      return std::unexpected(ColumnarError(
          ErrorKind::io, fmt::format("Failed to write {}: {}", target.string(), status.message()), target));
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        ColumnarError(ErrorKind::data, fmt::format("Failed to write {}: {}", target.string(), e.what()), target));
  }
  // Set after both steps have succeeded; publish() and take_encoded() go by this flag, not by
  // `failed_`, which is set in either case.
  sealed_ = true;
  return {};
}

// Must follow a successful seal(). A sink in memory has no guard and is refused with the same
// error.
Status AtomicSink::publish(files::Durability durability) {
  const auto& target = target_;
  if (!sealed_ || !guard_) {
    return std::unexpected(ColumnarError(
        ErrorKind::data, fmt::format("Failed to write {}: an earlier write failed", target.string()), target));
  }
  // Cleared before the commit, so a commit that failed is not tried again on this sink.
  sealed_ = false;  // and published once
  // The synced commit needs both the sink's own setting and the caller's wish. With `sync_` set
  // and another durability asked for, the contents were synced by seal() but the commit is the
  // unsynced one.
  const bool sync_folder = sync_ && durability == files::Durability::synced;
  if (auto committed = sync_folder ? guard_->commit() : guard_->commit_unsynced(); !committed) {
    return std::unexpected(ColumnarError(ErrorKind::io, committed.error().message(), target, committed.error().code()));
  }
  return {};
}

}  // namespace qv::columnar::detail
