/*
 * Turns rows or whole columns into Parquet through Arrow, either into a file that appears when it
 * is published or into a buffer in memory. Rows collect in Arrow builders until a row group is
 * full, while column batches are checked in full and then wrapped in Arrow arrays, mostly without
 * copying; both end in one sink. Arrow schemas and writer properties are cached by file shape and
 * shared between writers. A writer must be sealed before it is published, and after a failed write
 * it refuses more data. The in-memory path stops at the seal and takes the bytes, which can be
 * written to a path later.
 */
#include "quarvelline/columnar/writer.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/utf8.h>

#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "encoded_file.h"
#include "parquet_io.h"
#include "quarvelline/base/files.h"

namespace qv::columnar {
namespace {

// Made once, under this library's own guard: Arrow's type singletons are created lazily
// inside the prebuilt library, where a thread sanitizer cannot see their first use ordered.
std::shared_ptr<arrow::DataType> arrow_type(ColumnType type) {
  // The order here must match the indices in the switch below. Initialisation of a function-local
  // static is thread-safe, which is the guard meant above.
  static const std::array<std::shared_ptr<arrow::DataType>, 5> types{
      arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), arrow::float64(), arrow::int64(), arrow::uint64(),
      arrow::utf8()};
  switch (type) {
    case ColumnType::timestamp_ms: return types[0];
    case ColumnType::float64: return types[1];
    case ColumnType::int64: return types[2];
    case ColumnType::uint64: return types[3];
    case ColumnType::utf8: return types[4];
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new type is left out.
  return arrow::null();
}

// Arrow needs its UTF-8 tables set up before ValidateUTF8 runs, and call_once makes that happen
// once even when several threads validate their first text together.
bool valid_utf8(std::string_view text) {
  static std::once_flag once;
  std::call_once(once, [] { arrow::util::InitializeUTF8(); });
  return arrow::util::ValidateUTF8(text);
}

// Names the held alternative for error messages. The numbers follow the order of alternatives in
// Value, so reordering that variant would make the messages wrong without a compile error.
std::string_view value_kind(const Value& value) {
  switch (value.index()) {
    case 0: return "null";
    case 1: return "a 64-bit integer";
    case 2: return "an unsigned 64-bit integer";
    case 3: return "a 64-bit float";
    default: return "text";
  }
}

// Exact match of alternatives, with no conversion: a signed integer is refused for a uint64 column
// even when it is positive. Null is not handled here, so append_row deals with it first.
bool value_fits(const Value& value, ColumnType type) {
  switch (type) {
    case ColumnType::timestamp_ms:
    case ColumnType::int64: return std::holds_alternative<std::int64_t>(value);
    case ColumnType::uint64: return std::holds_alternative<std::uint64_t>(value);
    case ColumnType::float64: return std::holds_alternative<double>(value);
    case ColumnType::utf8: return std::holds_alternative<std::string_view>(value);
  }
  return false;
}

// The batch counterpart of value_fits, going by the position of the span type in the variant.
// Timestamps share the int64 span, and text may come in either of two span types, 3 or 4, which
// text_at tells apart.
bool values_fit(const ColumnValues& column, ColumnType type) {
  switch (type) {
    case ColumnType::timestamp_ms:
    case ColumnType::int64: return column.values.index() == 0;
    case ColumnType::uint64: return column.values.index() == 1;
    case ColumnType::float64: return column.values.index() == 2;
    case ColumnType::utf8: return column.values.index() == 3 || column.values.index() == 4;
  }
  return false;
}

std::size_t values_size(const ColumnValues& column) {
  return std::visit([](const auto& span) { return span.size(); }, column.values);
}

// Only for columns whose values are at index 3 or 4; with another alternative std::get<4> throws.
// Callers check the column type or the index first.
std::string_view text_at(const ColumnValues& column, std::size_t i) {
  if (column.values.index() == 3) return std::get<3>(column.values)[i];
  return std::get<4>(column.values)[i];
}

}  // namespace

// The writer's state, shared by the row path, the batch path and encode_file. Its builders, the
// arrays from build and the fields of arrow_schema must agree column by column, in schema order.
struct ParquetWriter::Impl {
  std::filesystem::path path;
  Schema schema;
  // Comes from the cached set-up, so it may be shared with other writers of the same shape and is
  // not to be changed.
  std::shared_ptr<arrow::Schema> arrow_schema;
  std::unique_ptr<detail::AtomicSink> sink;
  // Empty until the first append_row, then one builder per column.
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
  // Per column: handed to the encoder as dictionary indices (its arrow field is a dictionary
  // of texts, which the file stores as the text column it is). Empty: none is.
  std::vector<bool> coded;
  // Rows at which append_row flushes, and the upper bound for a group in write_row_groups.
  std::size_t max_rows = 0;
  // Rows held in the builders and not yet handed to the sink.
  std::size_t pending = 0;
  // Rows accepted so far, pending ones included, so it also serves as the zero-based number of the
  // next row in error messages.
  std::uint64_t rows = 0;
  // Set once Arrow or the sink fails and not cleared again: the columns or the output may then be
  // incomplete. Refused input leaves it alone, so the caller can go on with other rows.
  bool failed = false;
  bool sealed = false;
  bool closed = false;

  ColumnarError error(std::string message) const { return ColumnarError(ErrorKind::data, std::move(message), path); }

  // The gate that append_row, write_batch and seal pass first. The closed state is tested before
  // the failed one, so a writer that failed while sealing reports that it is closed.
  Status usable() const {
    if (closed || sealed) {
      return std::unexpected(error(fmt::format("Failed to write {}: the file is already closed", path.string())));
    }
    if (failed) return std::unexpected(error(fmt::format("Failed to write {}: an earlier write failed", path.string())));
    return {};
  }

  // Marks the writer unusable as well as making the error. Functions with another result type call
  // this and take .error() from it, so that the mark is still set.
  Status fail_with(const arrow::Status& status) {
    failed = true;
    return std::unexpected(error(fmt::format("Failed to write {}: {}", path.string(), status.message())));
  }

  // Turns the pending rows into one record batch and hands it to the sink. Finish resets a
  // builder, so the same builders take the next rows. If one of them fails, the columns no longer
  // hold equal numbers of rows, which is why the writer is marked failed.
  Status flush_rows() {
    // Also covers a writer that got only whole columns, whose builders were never made.
    if (pending == 0) return {};
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    arrays.reserve(builders.size());
    for (auto& builder : builders) {
      std::shared_ptr<arrow::Array> array;
      if (auto status = builder->Finish(&array); !status.ok()) return fail_with(status);
      arrays.push_back(std::move(array));
    }
    auto batch = arrow::RecordBatch::Make(arrow_schema, static_cast<std::int64_t>(pending), std::move(arrays));
    pending = 0;
    if (auto written = sink->write(*batch); !written) {
      failed = true;
      return written;
    }
    return {};
  }

  // Makes the Arrow array of one batch column of `n` rows. Expects write_batch to have checked
  // types, sizes, codes and UTF-8 already, and reads the spans without checking again. Fixed-width
  // values and codes stay in the caller's memory, so the array must not outlive the call that
  // passed them in.
  Result<std::shared_ptr<arrow::Array>> build(const ColumnValues& column, std::size_t c, std::size_t n) {
    const auto type = arrow_schema->field(static_cast<int>(c))->type();
    std::shared_ptr<arrow::Buffer> bitmap;
    std::int64_t nulls = 0;
    // No validity flags means that no row is null, and the array then goes without a bitmap.
    if (!column.valid.empty()) {
      auto allocated = arrow::AllocateEmptyBitmap(static_cast<std::int64_t>(n), detail::memory_pool());
      if (!allocated.ok()) return std::unexpected(fail_with(allocated.status()).error());
      bitmap = std::move(*allocated);
      // The bitmap starts zeroed, so only valid rows need a bit. Flags {1, 0, 1} set bits 0 and 2
      // and leave nulls at 1.
      for (std::size_t i = 0; i < n; ++i) {
        if (column.valid[i] != 0) {
          arrow::bit_util::SetBit(bitmap->mutable_data(), static_cast<std::int64_t>(i));
        } else {
          ++nulls;
        }
      }
      // Flags that mark no null are dropped, so the array looks the same as one given without
      // flags.
      if (nulls == 0) bitmap.reset();
    }
    // Must come before the type test below: a coded column is utf8 in the schema, but its arrow
    // field is a dictionary, which a plain string array would not match.
    if (!coded.empty() && coded[c]) return build_coded(column, n, std::move(bitmap), nulls);
    if (schema.columns[c].type != ColumnType::utf8) {
      // The caller's values are encoded before write_columns returns, so they are used in place.
      const auto* bytes = std::visit(
          [](const auto& span) { return reinterpret_cast<const std::uint8_t*>(span.data()); }, column.values);
      // The types that get here (timestamps, int64, uint64 and float64) are all 8 bytes wide, so
      // one size serves them: 3 rows make 24 bytes. A narrower column type would need its own
      // width. The Buffer does not own the memory.
      auto values = std::make_shared<arrow::Buffer>(bytes, static_cast<std::int64_t>(n * sizeof(std::int64_t)));
      return arrow::MakeArray(arrow::ArrayData::Make(type, static_cast<std::int64_t>(n), {bitmap, values}, nulls));
    }
    arrow::StringBuilder builder(detail::memory_pool());
    // Summed in 64 bits so that the sum itself cannot wrap before the test. Text in null rows is
    // counted too, though it is not appended, so the total is an upper bound on what the builder
    // needs.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += text_at(column, i).size();
    // Arrow's utf8 arrays use 32-bit offsets, so 2147483647 bytes is the most one array can hold.
    // The writer is not marked failed, because the sink has received nothing of this batch yet.
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(error(fmt::format("Failed to write {}: column {} holds more than 2 GiB of text in one batch",
                                               path.string(), schema.columns[c].name)));
    }
    // Both reservations must succeed before the loop: UnsafeAppend and UnsafeAppendNull do not
    // check capacity and would write past the buffers otherwise.
    auto status = builder.Reserve(static_cast<std::int64_t>(n));
    if (status.ok()) status = builder.ReserveData(static_cast<std::int64_t>(total));
    for (std::size_t i = 0; i < n && status.ok(); ++i) {
      if (column.valid.empty() || column.valid[i] != 0) {
        builder.UnsafeAppend(text_at(column, i));
      } else {
        builder.UnsafeAppendNull();
      }
    }
    std::shared_ptr<arrow::Array> array;
    if (status.ok()) status = builder.Finish(&array);
    if (!status.ok()) return std::unexpected(fail_with(status).error());
    return array;
  }

  // A coded text column: its rows' codes used in place as the indices, its few texts copied.
  Result<std::shared_ptr<arrow::Array>> build_coded(const ColumnValues& column, std::size_t n,
                                                    std::shared_ptr<arrow::Buffer> bitmap, std::int64_t nulls) {
    // The texts are appended in dictionary order, so position i here is what code i means. With
    // texts {"a", "b"}, codes {1, 0, 1} read as b, a, b.
    arrow::StringBuilder texts(detail::memory_pool());
    auto status = texts.Reserve(static_cast<std::int64_t>(column.dictionary.size()));
    for (std::size_t i = 0; i < column.dictionary.size() && status.ok(); ++i) status = texts.Append(column.dictionary[i]);
    std::shared_ptr<arrow::Array> dictionary;
    if (status.ok()) status = texts.Finish(&dictionary);
    if (!status.ok()) return std::unexpected(fail_with(status).error());
    // The code of a null row is passed along unchecked; the cleared bit in the bitmap keeps it
    // from being looked up.
    auto codes = std::make_shared<arrow::Buffer>(reinterpret_cast<const std::uint8_t*>(column.codes.data()),
                                                 static_cast<std::int64_t>(n * sizeof(std::int32_t)));
    auto indices = arrow::MakeArray(
        arrow::ArrayData::Make(arrow::int32(), static_cast<std::int64_t>(n), {std::move(bitmap), std::move(codes)}, nulls));
    return std::static_pointer_cast<arrow::Array>(
        std::make_shared<arrow::DictionaryArray>(coded_type(), std::move(indices), std::move(dictionary)));
  }

  // Used both for the field in setup_for and for the array in build_coded, so the batch and its
  // schema have the same type.
  static const std::shared_ptr<arrow::DataType>& coded_type() {
    static const std::shared_ptr<arrow::DataType> type = arrow::dictionary(arrow::int32(), arrow::utf8());
    return type;
  }
};

ParquetWriter::ParquetWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParquetWriter::ParquetWriter(ParquetWriter&&) noexcept = default;
ParquetWriter& ParquetWriter::operator=(ParquetWriter&&) noexcept = default;
ParquetWriter::~ParquetWriter() = default;

namespace {

// The shape of a file, as a key of the set-ups made so far: each column's name, type,
// nullability, encoding, whether it is distinct and whether it comes as codes, then the options
// the writer's properties are made of.
std::string shape_key(const Schema& schema, const WriterOptions& options, const std::vector<bool>& coded) {
  std::string key;
  for (std::size_t c = 0; c < schema.columns.size(); ++c) {
    const auto& column = schema.columns[c];
    // The length before the name keeps keys apart when a name contains the separators: a column
    // "a|1" starts with "3:a|1|", and one named "a" with "1:a|". The bounds test lets an empty
    // `coded` stand for no coded columns.
    key += fmt::format("{}:{}|{}{}{}{}{};", column.name.size(), column.name, static_cast<int>(column.type),
                       column.nullable ? 'n' : 'r', column.distinct ? 'd' : 'f', static_cast<int>(column.encoding),
                       c < coded.size() && coded[c] ? 'c' : 'v');
  }
  // has_value is written beside the level because an unset level and an explicit 0 would otherwise
  // give the same key.
  key += fmt::format("#{}|{}|{}|{}|{}", options.max_row_group_rows, options.zstd_level.has_value(),
                     options.zstd_level.value_or(0), static_cast<int>(options.codec),
                     static_cast<int>(options.statistics));
  return key;
}

// The set-ups of the shapes written so far. A process writes files of a few dozen shapes (each
// journal's, each instance's indicator series); should it write more, the set-ups are dropped
// and made again.
class WriterSetups {
 public:
  // Returns a shared pointer copied under the lock, so a set-up in use survives a clear() by
  // another thread. Null means that the shape is not held.
  std::shared_ptr<const detail::WriterSetup> find(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto found = setups_.find(key);
    return found == setups_.end() ? nullptr : found->second;
  }
  void keep(std::string key, std::shared_ptr<const detail::WriterSetup> setup) {
    std::lock_guard guard(mutex_);
    // Runs before the insertion, so the map does not grow past kMaxShapes. Writers that hold a
    // dropped set-up keep it alive themselves.
    if (setups_.size() >= kMaxShapes) setups_.clear();
    // When two threads made the same shape at once, emplace keeps the first; the second thread
    // goes on with its own equal set-up.
    setups_.emplace(std::move(key), std::move(setup));
  }

 private:
  static constexpr std::size_t kMaxShapes = 512;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const detail::WriterSetup>> setups_;
};

WriterSetups& writer_setups() {
  // Never destroyed: writers may still be made while the program's statics are destroyed.
  static WriterSetups* const setups = new WriterSetups();
  return *setups;
}

// The set-up of files of `schema`, checked (the checks depend on the schema alone, so a shape
// found among those made has passed them).
Result<std::shared_ptr<const detail::WriterSetup>> setup_for(const std::filesystem::path& path, const Schema& schema,
                                                             const WriterOptions& options,
                                                             const std::vector<bool>& coded) {
  auto refuse = [&](std::string why) {
    return std::unexpected(
        ColumnarError(ErrorKind::data, fmt::format("Failed to write {}: {}", path.string(), why), path));
  };
  // Tested ahead of the lookup. write_batch relies on it when it reads columns[0] without a test
  // of its own.
  if (schema.columns.empty()) return refuse("the schema has no columns");
  std::string key = shape_key(schema, options, coded);
  // The lock is not held between this lookup and keep(), so making a set-up does not block writers
  // of other shapes.
  if (auto found = writer_setups().find(key)) return found;
  // Holds views of the names in `schema`, which outlives this set, so no name is copied.
  std::set<std::string_view> names;
  std::vector<std::shared_ptr<arrow::Field>> fields;
  detail::ColumnEncodings encodings;
  for (std::size_t c = 0; c < schema.columns.size(); ++c) {
    const auto& column = schema.columns[c];
    if (column.name.empty()) return refuse("a column has no name");
    if (!valid_utf8(column.name)) return refuse("a column name is not UTF-8");
    if (!names.insert(column.name).second) return refuse(fmt::format("column {} is named twice", column.name));
    const bool as_codes = c < coded.size() && coded[c];
    fields.push_back(arrow::field(column.name, as_codes ? ParquetWriter::Impl::coded_type() : arrow_type(column.type),
                                  column.nullable));
    // Text columns ask for dictionary encoding unless they are marked distinct, where values would
    // hardly repeat and a dictionary would save nothing.
    if (column.type == ColumnType::utf8 && !column.distinct) encodings.dictionary.push_back(column.name);
    if (column.encoding != Encoding::plain) {
      const bool integers = column.type == ColumnType::int64 || column.type == ColumnType::uint64 ||
                            column.type == ColumnType::timestamp_ms;
      // Delta takes the integer types and timestamps, and any other encoding than plain takes
      // float64 only. Delta on a float64 column is refused, and so is every non-plain encoding on
      // a text column.
      const bool fits = column.encoding == Encoding::delta ? integers : column.type == ColumnType::float64;
      if (!fits) {
        return refuse(fmt::format("column {} holds {} values, which the {} encoding does not take", column.name,
                                  column_type_name(column.type), encoding_name(column.encoding)));
      }
      encodings.other.emplace_back(column.name, column.encoding);
    }
  }
  auto setup = detail::make_writer_setup(path, arrow::schema(std::move(fields)), options, encodings);
  if (!setup) return std::unexpected(setup.error());
  // Only a finished set-up is kept, so a refused schema is checked again, and refused again, the
  // next time.
  writer_setups().keep(std::move(key), *setup);
  return setup;
}

// A writer to `path`, or, with a capacity, into memory.
Result<std::unique_ptr<ParquetWriter::Impl>> make_writer(const std::filesystem::path& path, Schema schema,
                                                         const WriterOptions& options,
                                                         std::optional<std::int64_t> in_memory,
                                                         std::vector<bool> coded = {}) {
  // Uses `schema` and `coded` before they are moved into the writer below; moving either one
  // earlier would give the set-up an empty shape.
  auto setup = setup_for(path, schema, options, coded);
  if (!setup) return std::unexpected(setup.error());
  auto impl = std::make_unique<ParquetWriter::Impl>();
  impl->path = path;
  impl->arrow_schema = (*setup)->schema;
  impl->coded = std::move(coded);
  impl->max_rows = options.max_row_group_rows;
  auto sink = in_memory ? detail::AtomicSink::open_in_memory(path, *setup, *in_memory)
                        : detail::AtomicSink::open(path, *setup, options);
  if (!sink) return std::unexpected(sink.error());
  impl->sink = std::move(*sink);
  impl->schema = std::move(schema);
  return impl;
}

}  // namespace

// No coded columns are passed, so a writer made here takes text as utf8 values. append_row depends
// on that for its string builders.
Result<ParquetWriter> ParquetWriter::create(const std::filesystem::path& path, Schema schema,
                                            const WriterOptions& options) {
  auto impl = make_writer(path, std::move(schema), options, std::nullopt);
  if (!impl) return std::unexpected(impl.error());
  return ParquetWriter(std::move(*impl));
}

const Schema& ParquetWriter::schema() const { return impl_->schema; }
const std::filesystem::path& ParquetWriter::path() const { return impl_->path; }
std::uint64_t ParquetWriter::rows() const { return impl_->rows; }
std::uint64_t ParquetWriter::bytes_written() const { return impl_->sink->bytes_written(); }
const std::filesystem::path& ParquetWriter::temporary_path() const { return impl_->sink->temporary_path(); }

// Works in two passes, checking the row and then appending it. A refusal in the first pass changes
// no column and leaves the writer usable; an Arrow failure in the second may leave some columns
// one value longer, so it marks the writer failed.
Status ParquetWriter::append_row(std::span<const Value> row) {
  auto& s = *impl_;
  if (auto ok = s.usable(); !ok) return ok;
  if (s.builders.empty()) {
    // Made for the first row: a writer given whole columns never needs them.
    for (const auto& field : s.arrow_schema->fields()) {
      auto builder = arrow::MakeBuilder(field->type(), detail::memory_pool());
      // A failure here leaves a partly filled list of builders, which the failed mark keeps from
      // being used later.
      if (!builder.ok()) return s.fail_with(builder.status());
      s.builders.push_back(std::move(*builder));
    }
  }
  const auto& columns = s.schema.columns;
  if (row.size() != columns.size()) {
    return std::unexpected(s.error(fmt::format("Failed to write {}: a row holds {} values for {} columns", s.path.string(),
                                               row.size(), columns.size())));
  }
  // Check the whole row first so that a refused row leaves the columns aligned.
  for (std::size_t c = 0; c < row.size(); ++c) {
    const auto& value = row[c];
    if (std::holds_alternative<std::monostate>(value)) {
      if (!columns[c].nullable) {
        return std::unexpected(s.error(fmt::format("null value in column {} at row {}", columns[c].name, s.rows)));
      }
      continue;
    }
    if (!value_fits(value, columns[c].type)) {
      return std::unexpected(s.error(fmt::format("Failed to write {}: column {} holds {} values, not {}",
                                                 s.path.string(), columns[c].name, column_type_name(columns[c].type),
                                                 value_kind(value))));
    }
    if (const auto* text = std::get_if<std::string_view>(&value); text != nullptr && !valid_utf8(*text)) {
      return std::unexpected(s.error(fmt::format("Failed to write {}: the text in column {} at row {} is not UTF-8",
                                                 s.path.string(), columns[c].name, s.rows)));
    }
  }
  for (std::size_t c = 0; c < row.size(); ++c) {
    auto* builder = s.builders[c].get();
    const auto& value = row[c];
    arrow::Status status;
    if (std::holds_alternative<std::monostate>(value)) {
      status = builder->AppendNull();
    } else {
      // The casts hold because the builders were made from the fields that arrow_type chose for
      // these same column types, and value_fits has shown that std::get finds its alternative.
      switch (columns[c].type) {
        case ColumnType::timestamp_ms:
          status = static_cast<arrow::TimestampBuilder*>(builder)->Append(std::get<std::int64_t>(value));
          break;
        case ColumnType::int64:
          status = static_cast<arrow::Int64Builder*>(builder)->Append(std::get<std::int64_t>(value));
          break;
        case ColumnType::uint64:
          status = static_cast<arrow::UInt64Builder*>(builder)->Append(std::get<std::uint64_t>(value));
          break;
        case ColumnType::float64:
          status = static_cast<arrow::DoubleBuilder*>(builder)->Append(std::get<double>(value));
          break;
        case ColumnType::utf8:
          status = static_cast<arrow::StringBuilder*>(builder)->Append(std::get<std::string_view>(value));
          break;
      }
    }
    if (!status.ok()) return s.fail_with(status);
  }
  ++s.pending;
  // Counted before the flush, as the row is in the builders by now.
  ++s.rows;
  // With max_rows 3, the third row makes pending 3 and sends the three out together; the next row
  // starts from 0.
  if (s.pending >= s.max_rows) return s.flush_rows();
  return {};
}

namespace {

// A batch of write_columns (`own_groups` false) or of write_row_groups (true).
Status write_batch(ParquetWriter::Impl& s, std::span<const ColumnValues> columns, bool own_groups) {
  if (auto ok = s.usable(); !ok) return ok;
  const auto& schema = s.schema.columns;
  if (columns.size() != schema.size()) {
    return std::unexpected(s.error(fmt::format("Failed to write {}: a batch holds {} columns for {} in the schema",
                                               s.path.string(), columns.size(), schema.size())));
  }
  // The first column sets the row count that the others must match.
  const std::size_t n = values_size(columns[0]);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& column = columns[c];
    if (!values_fit(column, schema[c].type)) {
      return std::unexpected(s.error(fmt::format("Failed to write {}: column {} holds {} values", s.path.string(),
                                                 schema[c].name, column_type_name(schema[c].type))));
    }
    // This must pass before the loops below, which index values and flags up to n.
    if (values_size(column) != n || (!column.valid.empty() && column.valid.size() != n)) {
      return std::unexpected(s.error(fmt::format("Failed to write {}: column {} holds {} rows where the batch has {}",
                                                 s.path.string(), schema[c].name, values_size(column), n)));
    }
    if (!column.valid.empty() && !schema[c].nullable) {
      for (std::size_t i = 0; i < n; ++i) {
        if (column.valid[i] == 0) {
          // s.rows already counts the rows taken before this batch: after 10 rows, the third row
          // of the batch is reported as row 12.
          return std::unexpected(s.error(fmt::format("null value in column {} at row {}", schema[c].name, s.rows + i)));
        }
      }
    }
    if (!s.coded.empty() && s.coded[c]) {
      // Each row's text is one of the dictionary's: checking those checks every row.
      for (std::size_t i = 0; i < n; ++i) {
        // Codes are read up to n without a size test here; encode_file marks a column as coded
        // only when it has exactly one code per row. Null rows may carry any code.
        if ((column.valid.empty() || column.valid[i] != 0) &&
            (column.codes[i] < 0 || static_cast<std::size_t>(column.codes[i]) >= column.dictionary.size())) {
          return std::unexpected(s.error(fmt::format("Failed to write {}: the code in column {} at row {} names no text",
                                                     s.path.string(), schema[c].name, s.rows + i)));
        }
      }
      for (const std::string_view text : column.dictionary) {
        if (!valid_utf8(text)) {
          return std::unexpected(s.error(fmt::format("Failed to write {}: a text of column {} is not UTF-8",
                                                     s.path.string(), schema[c].name)));
        }
      }
    } else if (schema[c].type == ColumnType::utf8) {
      for (std::size_t i = 0; i < n; ++i) {
        if ((column.valid.empty() || column.valid[i] != 0) && !valid_utf8(text_at(column, i))) {
          return std::unexpected(s.error(fmt::format("Failed to write {}: the text in column {} at row {} is not UTF-8",
                                                     s.path.string(), schema[c].name, s.rows + i)));
        }
      }
    }
  }
  // Rows given earlier through append_row must reach the sink first to keep the file in order.
  // This happens even when the batch itself is empty.
  if (auto flushed = s.flush_rows(); !flushed) return flushed;
  if (n == 0) return {};
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    auto array = s.build(columns[c], c, n);
    if (!array) return std::unexpected(array.error());
    arrays.push_back(std::move(*array));
  }
  auto batch = arrow::RecordBatch::Make(s.arrow_schema, static_cast<std::int64_t>(n), std::move(arrays));
  // Caps a very large max_rows at 2147483647, which also keeps the cast to a signed type from
  // turning negative.
  const auto rows_per_group =
      static_cast<std::int64_t>(std::min<std::size_t>(s.max_rows, std::numeric_limits<std::int32_t>::max()));
  auto written = own_groups ? s.sink->write_row_groups(std::move(batch), rows_per_group) : s.sink->write(*batch);
  if (!written) {
    s.failed = true;
    return written;
  }
  // Added only after the sink took the batch, and after the checks, whose messages use the old
  // count.
  s.rows += n;
  return {};
}

}  // namespace

Status ParquetWriter::write_columns(std::span<const ColumnValues> columns) {
  return write_batch(*impl_, columns, false);
}

Status ParquetWriter::write_row_groups(std::span<const ColumnValues> columns) {
  return write_batch(*impl_, columns, true);
}

// Seals if that has not been done, then publishes. Until publish is called, nothing here asks the
// sink to put the file in place.
Status ParquetWriter::close() {
  auto& s = *impl_;
  // After an earlier seal(), usable() would refuse a second one, so this goes straight to
  // publishing.
  if (s.sealed && !s.closed) {
    // Set before publishing, so a further close() falls through to seal() and is told that the
    // file is already closed.
    s.closed = true;
    return s.sink->publish();
  }
  if (auto sealed = seal(); !sealed) return sealed;
  s.closed = true;
  return s.sink->publish();
}

// Sends out the last pending rows, which may be fewer than max_rows, and ends the file without
// publishing it. encode_file stops at this point to take the bytes.
Status ParquetWriter::seal() {
  auto& s = *impl_;
  if (auto ok = s.usable(); !ok) return ok;
  if (auto flushed = s.flush_rows(); !flushed) return flushed;
  // Set ahead of the sink's own seal so that no more rows are accepted, whether or not that
  // succeeds.
  s.sealed = true;
  if (auto sealed = s.sink->seal(); !sealed) {
    s.failed = true;
    return sealed;
  }
  return {};
}

// Writes one batch as a whole file. If the write fails, the writer is destroyed without close(),
// so publish is not called.
Status write_file(const std::filesystem::path& path, Schema schema, std::span<const ColumnValues> columns,
                  const WriterOptions& options) {
  auto writer = ParquetWriter::create(path, std::move(schema), options);
  if (!writer) return std::unexpected(writer.error());
  if (auto written = writer->write_row_groups(columns); !written) return written;
  return writer->close();
}

const Schema& EncodedFile::schema() const { return impl_->schema; }
std::uint64_t EncodedFile::rows() const { return impl_->rows; }
// A view into the buffer held by impl_, not a copy: it must not be used after that buffer is gone.
std::string_view EncodedFile::bytes() const {
  return std::string_view(reinterpret_cast<const char*>(impl_->bytes->data()),
                          static_cast<std::size_t>(impl_->bytes->size()));
}

// Runs the usual writer on a memory sink, then takes its bytes once it is sealed. The path goes
// into error messages and to the sink, but the result is a buffer, which write_encoded can store.
Result<EncodedFile> encode_file(const std::filesystem::path& path, Schema schema, std::span<const ColumnValues> columns,
                                const WriterOptions& options) {
  // Room for the values as they are, which an encoded file seldom exceeds: the buffer is
  // mapped, and what the encoding leaves untouched costs nothing.
  std::int64_t capacity = 64 << 10;
  for (const auto& column : columns) {
    const std::size_t n = values_size(column);
    // Adds n + n/8 bytes per column to the values themselves. A column of 800 integers adds 800 +
    // 100 + 6400 = 7300 bytes to the starting 65536.
    capacity += static_cast<std::int64_t>(n + n / 8);
    if (column.values.index() == 3 || column.values.index() == 4) {
      for (std::size_t i = 0; i < n; ++i) capacity += static_cast<std::int64_t>(text_at(column, i).size() + 4);
    } else {
      capacity += static_cast<std::int64_t>(n * sizeof(std::int64_t));
    }
  }
  // Text columns that name their few values go to the encoder as dictionary indices when the
  // batch is one row group (each row group's dictionary holds the texts of its own rows, which
  // a dictionary shared by several groups would not).
  std::vector<bool> coded(columns.size(), false);
  bool any_coded = false;
  // Stops at the shorter of the two lists, since their lengths have not been compared yet;
  // write_batch refuses a mismatch later.
  for (std::size_t c = 0; c < columns.size() && c < schema.columns.size(); ++c) {
    const auto& column = columns[c];
    const std::size_t n = values_size(column);
    // A column that misses one of these conditions is written from its text values instead, with
    // the codes ignored. The values must be present in either case, because write_batch takes the
    // row count from them. The test on codes.size() is what lets build_coded and write_batch read
    // n codes.
    coded[c] = schema.columns[c].type == ColumnType::utf8 && !schema.columns[c].distinct &&
               !column.dictionary.empty() && column.codes.size() == n && n <= options.max_row_group_rows &&
               values_size(columns[0]) == n;
    any_coded = any_coded || coded[c];
  }
  // An empty vector is how the writer knows that no column is coded.
  if (!any_coded) coded.clear();
  auto impl = make_writer(path, std::move(schema), options, capacity, std::move(coded));
  if (!impl) return std::unexpected(impl.error());
  ParquetWriter writer(std::move(*impl));
  if (auto written = writer.write_row_groups(columns); !written) return std::unexpected(written.error());
  // Sealed and not closed, as there is no file to publish. This has to come before take_encoded,
  // since it flushes the rows and ends the file.
  if (auto sealed = writer.seal(); !sealed) return std::unexpected(sealed.error());
  auto& s = *writer.impl_;
  auto encoded = s.sink->take_encoded();
  if (!encoded) return std::unexpected(encoded.error());
  auto out = std::make_shared<EncodedFile::Impl>();
  // Copied, because the writer still owns its schema; the bytes and metadata are moved out of the
  // taken result.
  out->schema = s.schema;
  out->rows = s.rows;
  out->bytes = std::move(encoded->bytes);
  out->metadata = std::move(encoded->metadata);
  return EncodedFile(std::move(out));
}

// Stores the bytes as they were encoded, so only the file system and the sync setting of `options`
// matter here. A failure is reported as an io error, unlike the data errors for refused input.
Status write_encoded(const std::filesystem::path& path, const EncodedFile& file, const WriterOptions& options) {
  auto fs = detail::file_system_of(options, path);
  if (!fs) return std::unexpected(fs.error());
  auto written = files::write_atomic(**fs, path, file.bytes(),
                                     options.sync ? files::Durability::synced : files::Durability::unsynced);
  if (!written) return std::unexpected(ColumnarError(ErrorKind::io, written.error().message(), path));
  return {};
}

}  // namespace qv::columnar
