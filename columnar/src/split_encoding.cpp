// A file's columns encoded in pieces on several threads, then joined into the file that one
// encoding of every column makes: each piece is a file of its own columns, whose column chunks
// are copied into the whole as it is (chunk_copy.h), row group by row group and column by
// column in schema order. The footer is built on the schema and the key-value metadata of the
// whole (taken from an encoding of no rows), so the joined bytes are those of encode_file.
#include <arrow/io/memory.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "chunk_copy.h"
#include "encoded_file.h"
#include "parquet_io.h"
#include "quarvelline/columnar/writer.h"

namespace qv::columnar {
namespace {

std::size_t rows_of(const ColumnValues& column) {
  return std::visit([](const auto& span) { return span.size(); }, column.values);
}

// A rough measure of a column's encoding work: a part that every column costs, whatever it
// holds (its writer, pages, statistics and footer entry: as much as some 64 KiB of values), and
// the bytes of its values.
std::uint64_t weight_of(const ColumnValues& column) {
  constexpr std::uint64_t kPerColumn = 64 << 10;
  return kPerColumn + std::visit(
                          [](const auto& span) -> std::uint64_t {
                            using V = typename std::remove_cvref_t<decltype(span)>::value_type;
                            if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
                              std::uint64_t bytes = 0;
                              for (const auto& text : span) bytes += text.size() + 4;
                              return bytes;
                            } else {
                              return span.size() * sizeof(V);
                            }
                          },
                          column.values);
}

// The column without its values: the same type, no rows.
ColumnValues empty_like(const ColumnValues& column) {
  ColumnValues empty;
  std::visit([&](const auto& span) { empty.values = std::remove_cvref_t<decltype(span)>(); }, column.values);
  return empty;
}

}  // namespace

struct SplitEncoding::Impl {
  std::filesystem::path path;
  Schema schema;
  std::span<const ColumnValues> columns;
  WriterOptions options;
  std::size_t rows = 0;
  // The columns of each piece in schema order, and where each column went (piece, place).
  struct Piece {
    Schema schema;
    std::vector<ColumnValues> columns;
    std::vector<std::size_t> of;  // the schema's column index of each
    std::optional<Result<EncodedFile>> encoded;
  };
  std::vector<Piece> pieces;
  std::vector<std::pair<std::size_t, std::size_t>> place;
  // The whole file without rows: its schema, writer and key-value metadata, for the footer of
  // the joined file. Made by the first piece's encode.
  std::optional<Result<EncodedFile>> frame;

  Result<EncodedFile> encode_frame() const {
    std::vector<ColumnValues> none;
    none.reserve(columns.size());
    for (const auto& column : columns) none.push_back(empty_like(column));
    return encode_file(path, schema, none, options);
  }

  ColumnarError error(std::string why) const {
    return ColumnarError(ErrorKind::data, fmt::format("Failed to write {}: {}", path.string(), why), path);
  }

  Result<EncodedFile> assemble();
};

SplitEncoding::SplitEncoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SplitEncoding::SplitEncoding(SplitEncoding&&) noexcept = default;
SplitEncoding& SplitEncoding::operator=(SplitEncoding&&) noexcept = default;
SplitEncoding::~SplitEncoding() = default;

Result<SplitEncoding> SplitEncoding::plan(const std::filesystem::path& path, Schema schema,
                                          std::span<const ColumnValues> columns, const WriterOptions& options,
                                          std::size_t pieces) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  if (columns.size() != schema.columns.size()) {
    return std::unexpected(impl->error(
        fmt::format("a batch holds {} columns for {} in the schema", columns.size(), schema.columns.size())));
  }
  if (schema.columns.empty()) return std::unexpected(impl->error("the schema has no columns"));
  impl->rows = rows_of(columns[0]);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (rows_of(columns[c]) != impl->rows) {
      return std::unexpected(impl->error(fmt::format("column {} holds {} rows where the batch has {}",
                                                     schema.columns[c].name, rows_of(columns[c]), impl->rows)));
    }
  }
  const std::size_t count = std::clamp<std::size_t>(pieces, 1, columns.size());
  // The heaviest columns first, each to the piece lightest so far.
  std::vector<std::size_t> order(columns.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::uint64_t> weights(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) weights[c] = weight_of(columns[c]);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
  // The first piece also encodes the whole file's frame when there are pieces to join.
  std::vector<std::uint64_t> load(count, 0);
  if (count > 1) load[0] = weight_of(ColumnValues{std::span<const std::int64_t>()});
  std::vector<std::size_t> owner(columns.size(), 0);
  for (const std::size_t c : order) {
    const auto lightest = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    owner[c] = lightest;
    load[lightest] += weights[c] + 1;
  }
  impl->pieces.resize(count);
  impl->place.resize(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    Impl::Piece& piece = impl->pieces[owner[c]];
    impl->place[c] = {owner[c], piece.of.size()};
    piece.schema.columns.push_back(schema.columns[c]);
    piece.columns.push_back(columns[c]);
    piece.of.push_back(c);
  }
  impl->schema = std::move(schema);
  impl->columns = columns;
  impl->options = options;
  return SplitEncoding(std::move(impl));
}

std::size_t SplitEncoding::pieces() const { return impl_->pieces.size(); }

Status SplitEncoding::encode(std::size_t piece) {
  auto& s = *impl_;
  if (piece >= s.pieces.size()) return std::unexpected(s.error(fmt::format("there is no piece {}", piece)));
  Impl::Piece& p = s.pieces[piece];
  if (p.encoded) return std::unexpected(s.error(fmt::format("piece {} was encoded already", piece)));
  try {
    p.encoded.emplace(encode_file(s.path, p.schema, p.columns, s.options));
    if (piece == 0 && s.pieces.size() > 1) s.frame.emplace(s.encode_frame());
  } catch (const std::exception& e) {
    p.encoded.emplace(std::unexpected(s.error(e.what())));
  }
  if (!*p.encoded) return std::unexpected(p.encoded->error());
  return {};
}

Result<EncodedFile> SplitEncoding::join() {
  auto& s = *impl_;
  for (std::size_t p = 0; p < s.pieces.size(); ++p) {
    if (!s.pieces[p].encoded) return std::unexpected(s.error(fmt::format("piece {} was not encoded", p)));
  }
  // The first failure in column order.
  for (std::size_t c = 0; c < s.place.size(); ++c) {
    const auto& encoded = *s.pieces[s.place[c].first].encoded;
    if (!encoded) return std::unexpected(encoded.error());
  }
  if (s.pieces.size() == 1) return **s.pieces[0].encoded;
  try {
    return s.assemble();
  } catch (const std::exception& e) {
    return std::unexpected(s.error(e.what()));
  }
}

Result<EncodedFile> SplitEncoding::Impl::assemble() {
  if (!frame) frame.emplace(encode_frame());
  const auto& whole = *frame;
  if (!whole) return std::unexpected(whole.error());
  if (rows == 0) return whole;
  const parquet::FileMetaData& whole_footer = *whole->impl().metadata;

  std::vector<const EncodedFile::Impl*> files;
  std::int64_t capacity = 0;
  for (const Piece& piece : pieces) {
    files.push_back(&(**piece.encoded).impl());
    capacity += files.back()->bytes->size();
  }
  const int groups = files[0]->metadata->num_row_groups();
  for (const auto* file : files) {
    if (file->metadata->num_row_groups() != groups) return std::unexpected(error("the pieces hold other row groups"));
    for (int g = 0; g < groups; ++g) {
      if (file->metadata->RowGroup(g)->num_rows() != files[0]->metadata->RowGroup(g)->num_rows()) {
        return std::unexpected(error("the pieces hold other row groups"));
      }
    }
  }
  parquet::WriterProperties::Builder properties;
  properties.memory_pool(detail::memory_pool());
  properties.created_by(whole_footer.created_by());
  properties.version(whole_footer.version());
  for (std::size_t c = 0; c < place.size(); ++c) {
    const auto [p, at] = place[c];
    properties.compression(whole_footer.schema()->Column(static_cast<int>(c))->path(),
                           files[p]->metadata->RowGroup(0)->ColumnChunk(static_cast<int>(at))->compression());
  }
  auto footer = parquet::FileMetaDataBuilder::Make(whole_footer.schema(), properties.build());

  auto made = arrow::io::BufferOutputStream::Create(capacity, detail::memory_pool());
  if (!made.ok()) return std::unexpected(error(made.status().message()));
  arrow::io::BufferOutputStream& out = **made;
  auto check = [&](const arrow::Status& status) -> Status {
    if (!status.ok()) return std::unexpected(error(status.message()));
    return {};
  };
  if (auto wrote = check(out.Write("PAR1", detail::kMagicSize)); !wrote) return std::unexpected(wrote.error());
  std::int64_t position = detail::kMagicSize;
  std::vector<detail::ChunkIndex> page_index;
  for (int g = 0; g < groups; ++g) {
    parquet::RowGroupMetaDataBuilder* group = footer->AppendRowGroup();
    group->set_num_rows(files[0]->metadata->RowGroup(g)->num_rows());
    std::int64_t total = 0;
    for (const auto* file : files) total += file->metadata->RowGroup(g)->total_byte_size();
    for (std::size_t c = 0; c < place.size(); ++c) {
      const auto [p, at] = place[c];
      const EncodedFile::Impl& file = *files[p];
      auto chunk = file.metadata->RowGroup(g)->ColumnChunk(static_cast<int>(at));
      const std::int64_t start = detail::chunk_start(*chunk);
      const std::int64_t length = chunk->total_compressed_size();
      if (start < detail::kMagicSize || length < 0 || start > file.bytes->size() - length) {
        return std::unexpected(error("a column chunk of a piece lies outside its file"));
      }
      const std::int64_t shift = position - start;
      page_index.push_back(detail::chunk_index(*chunk, *file.bytes, g, static_cast<std::int32_t>(c), shift));
      if (auto wrote = check(out.Write(file.bytes->data() + start, length)); !wrote) {
        return std::unexpected(wrote.error());
      }
      detail::copy_chunk(*group->NextColumnChunk(), *chunk, shift);
      position += length;
    }
    // Without an ordinal, as our writer leaves it.
    group->Finish(total);
  }
  if (auto wrote = check(detail::write_file_end(out, position, page_index, *footer, whole_footer.key_value_metadata()));
      !wrote) {
    return std::unexpected(wrote.error());
  }
  auto bytes = out.Finish();
  if (!bytes.ok()) return std::unexpected(error(bytes.status().message()));
  // The footer as a reader of the bytes finds it.
  const std::shared_ptr<arrow::Buffer>& file = *bytes;
  const std::uint8_t* tail = file->data() + file->size() - 8;
  const std::uint32_t length = static_cast<std::uint32_t>(tail[0]) | (static_cast<std::uint32_t>(tail[1]) << 8) |
                               (static_cast<std::uint32_t>(tail[2]) << 16) | (static_cast<std::uint32_t>(tail[3]) << 24);
  auto joined = std::make_shared<EncodedFile::Impl>();
  joined->metadata = parquet::FileMetaData::Make(tail - length, static_cast<std::int64_t>(length));
  joined->schema = schema;
  joined->rows = rows;
  joined->bytes = file;
  return EncodedFile(std::move(joined));
}

}  // namespace qv::columnar
