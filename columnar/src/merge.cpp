/*
 * Joins several Parquet files into one by decoding each source a row group at a time and encoding
 * its rows again into a single sink. The first source sets the schema and the encodings of the
 * result; each later one that is opened must have the same layout. Rows go from open_source
 * through copy_rows into the sink, which is committed after the last source, so an error on the
 * way returns before anything is committed.
 */
#include "quarvelline/columnar/merge.h"

#include <arrow/api.h>
#include <parquet/arrow/reader.h>

#include <algorithm>

#include <fmt/format.h>

#include "parquet_io.h"

namespace qv::columnar {
namespace {

// The columns as a merge compares them: names, types and nullability, without metadata.
std::shared_ptr<arrow::Schema> bare(const arrow::Schema& schema) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  fields.reserve(static_cast<std::size_t>(schema.num_fields()));
  for (const auto& field : schema.fields()) fields.push_back(arrow::field(field->name(), field->type(), field->nullable()));
  return arrow::schema(std::move(fields));
}

// Compares by position, so the same columns in another order do not match. copy_rows puts a
// source's columns under the first source's schema by position alone, and relies on this check
// having passed.
bool same_layout(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto& x = *a.field(i);
    const auto& y = *b.field(i);
    if (x.name() != y.name() || x.nullable() != y.nullable() || !x.type()->Equals(*y.type())) return false;
  }
  return true;
}

// The reader allocates from the pools held by `file`. Members are destroyed in reverse order, so
// `file` must stay declared before `reader`.
struct Source {
  detail::OpenedFile file;
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::shared_ptr<arrow::Schema> schema;
};

Result<Source> open_source(files::FileSystem& fs, const std::filesystem::path& path) {
  auto opened = detail::open_checked(&fs, path, std::nullopt, OpenOptions{}, nullptr);
  if (!opened) return std::unexpected(opened.error());
  Source source;
  try {
    // The pool lives on the heap behind `pools`, so this pointer still holds after `opened` is
    // moved into the source below.
    auto* pool = opened->pools->pool();
    // No pre-buffering: it reads ahead on Arrow's I/O threads, whose buffers can outlive the
    // file's memory pool when the source is dropped (a use after free). The merge reads one
    // row group after the other anyway.
    parquet::ArrowReaderProperties properties;
    properties.set_pre_buffer(false);
    // The Parquet reader moves into the Arrow one here, so `file.reader` of the finished source is
    // empty and reading goes through `source.reader`.
    auto reader = parquet::arrow::FileReader::Make(pool, std::move(opened->reader), properties);
    if (!reader.ok()) return std::unexpected(detail::from_status(path, reader.status(), ErrorKind::data));
    source.reader = std::move(*reader);
    std::shared_ptr<arrow::Schema> schema;
    if (auto status = source.reader->GetSchema(&schema); !status.ok()) {
      return std::unexpected(detail::from_status(path, status, ErrorKind::data));
    }
    source.schema = bare(*schema);
  } catch (const std::exception& e) {
    return std::unexpected(detail::data_error(path, fmt::format("Failed to read {}: {}", path.string(), e.what())));
  }
  source.file = std::move(*opened);
  return source;
}

// The encodings the merged file is written with: text through a dictionary, and the delta and
// split encodings where the first source's first row group has them, so that a merge keeps
// what the writer of its sources chose.
detail::ColumnEncodings encodings_of(const Source& first) {
  detail::ColumnEncodings encodings;
  for (const auto& field : first.schema->fields()) {
    // Text gets a dictionary whatever the source used for it.
    if (field->type()->id() == arrow::Type::STRING || field->type()->id() == arrow::Type::LARGE_STRING) {
      encodings.dictionary.push_back(field->name());
    }
  }
  const auto& metadata = *first.file.footer->metadata;
  if (metadata.num_row_groups() == 0) return encodings;
  const auto group = metadata.RowGroup(0);
  for (int c = 0; c < group->num_columns(); ++c) {
    const auto chunk = group->ColumnChunk(c);
    const auto& used = chunk->encodings();
    const auto has = [&](parquet::Encoding::type e) { return std::find(used.begin(), used.end(), e) != used.end(); };
    const std::string name = metadata.schema()->Column(c)->path()->ToDotString();
    // A chunk that lists both encodings gets two entries; make_writer_setup applies them in order,
    // so the split encoding stays.
    if (has(parquet::Encoding::DELTA_BINARY_PACKED)) encodings.other.emplace_back(name, Encoding::delta);
    if (has(parquet::Encoding::BYTE_STREAM_SPLIT)) encodings.other.emplace_back(name, Encoding::split);
  }
  return encodings;
}

// Streams the row groups of `source` into `sink`, one row group in memory at a time, until
// `room` rows are written (the last group cut short).
Result<std::uint64_t> copy_rows(Source& source, const std::shared_ptr<arrow::Schema>& schema, detail::AtomicSink& sink,
                                std::uint64_t room) {
  const auto& path = source.file.path;
  std::uint64_t rows = 0;
  try {
    const int groups = source.reader->num_row_groups();
    // With room for 150 rows and groups of 100, the first group is written whole, the second is
    // cut to 50 and a third is not read.
    for (int g = 0; g < groups && rows < room; ++g) {
      auto table = source.reader->ReadRowGroup(g);
      if (!table.ok()) return std::unexpected(detail::from_status(path, table.status(), ErrorKind::data));
      auto combined = (*table)->CombineChunksToBatch();
      if (!combined.ok()) return std::unexpected(detail::from_status(path, combined.status(), ErrorKind::data));
      // The same column arrays under the writer's schema: no value is converted, so the types must
      // match already.
      auto batch = arrow::RecordBatch::Make(schema, (*combined)->num_rows(), (*combined)->columns());
      if (static_cast<std::uint64_t>(batch->num_rows()) > room - rows) {
        batch = batch->Slice(0, static_cast<std::int64_t>(room - rows));
      }
      if (auto written = sink.write(*batch); !written) return std::unexpected(written.error());
      rows += static_cast<std::uint64_t>(batch->num_rows());
    }
  } catch (const std::exception& e) {
    return std::unexpected(detail::data_error(path, fmt::format("Failed to read {}: {}", path.string(), e.what())));
  }
  return rows;
}

}  // namespace

Result<std::uint64_t> merge_files(const std::filesystem::path& target, std::span<const std::filesystem::path> sources,
                                  std::string_view kind_word, const WriterOptions& options,
                                  const std::function<void(std::size_t)>& progress, std::uint64_t max_rows) {
  // Without sources no target is created. A `max_rows` of 0 is different: the first source is
  // still opened and a file with its schema and no rows is committed.
  if (sources.empty()) return std::uint64_t{0};
  auto chosen = detail::file_system_of(options, target);
  if (!chosen) return std::unexpected(chosen.error());
  files::FileSystem& fs = **chosen;
  auto first = open_source(fs, sources[0]);
  if (!first) return std::unexpected(first.error());
  const auto schema = first->schema;
  auto setup = detail::make_writer_setup(target, schema, options, encodings_of(*first));
  if (!setup) return std::unexpected(setup.error());
  auto sink = detail::AtomicSink::open(target, std::move(*setup), options);
  if (!sink) return std::unexpected(sink.error());
  auto rows = copy_rows(*first, schema, **sink, max_rows);
  if (!rows) return std::unexpected(rows.error());
  std::uint64_t total = *rows;
  // The first source's reader is done with; its schema lives on through the shared pointer.
  first->reader.reset();
  if (progress) progress(1);
  // Once `max_rows` is reached the remaining sources are neither opened nor compared, and
  // `progress` is not called for them.
  for (std::size_t i = 1; i < sources.size() && total < max_rows; ++i) {
    auto next = open_source(fs, sources[i]);
    if (!next) return std::unexpected(next.error());
    if (!same_layout(*schema, *next->schema)) {
      return std::unexpected(ColumnarError(ErrorKind::layout,
                                           fmt::format("{} chunk {} does not match the layout of {}", kind_word,
                                                       sources[i].string(), sources[0].string()),
                                           sources[i]));
    }
    // The loop condition keeps `total` below `max_rows`, so this unsigned difference cannot wrap.
    auto copied = copy_rows(*next, schema, **sink, max_rows - total);
    if (!copied) return std::unexpected(copied.error());
    total += *copied;
    if (progress) progress(i + 1);
  }
  if (auto committed = (*sink)->commit(); !committed) return std::unexpected(committed.error());
  return total;
}

}  // namespace qv::columnar
