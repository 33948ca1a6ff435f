// A Parquet file assembled from the row groups of encoded files: their column chunks copied as
// they are (chunk_copy.h). As our writer does, the page index of every row group follows the
// last of them: first the column indexes, then the offset indexes. The footer is built when
// the file is sealed, of what each appended chunk's entry holds (chunk_copy.h's ChunkEntry):
// a file of many appends (a recording of a long run, each of its parts a row group) holds a few
// hundred bytes a column chunk meanwhile instead of the footer builder's objects, which take
// some 2 KB, for every recording of every run at once.
#include <arrow/io/memory.h>
#include <parquet/file_writer.h>
#include <parquet/index_location.h>
#include <parquet/page_index.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>

#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "chunk_copy.h"
#include "encoded_file.h"
#include "parquet_io.h"
#include "quarvelline/columnar/writer.h"

namespace qv::columnar {
using detail::chunk_start;
using detail::kMagicSize;

struct RowGroupFile::Impl {
  std::filesystem::path path;
  std::unique_ptr<detail::AtomicSink> sink;
  std::optional<Schema> schema;
  // The first file's footer: the schema the footer is built on, its writer and codecs.
  std::shared_ptr<parquet::FileMetaData> first;
  std::vector<parquet::Compression::type> codecs;
  parquet::WriterProperties::Builder properties;
  // Each row group appended: its rows, its size and its chunks' entries, moved into place.
  struct Group {
    std::int64_t rows = 0;
    std::int64_t total_byte_size = 0;
    std::vector<detail::ChunkEntry> chunks;
  };
  std::vector<Group> appended;
  // The page index of each chunk appended, serialized, until the seal writes it.
  using ChunkIndex = detail::ChunkIndex;
  std::vector<ChunkIndex> page_index;
  std::int64_t position = 0;
  std::uint64_t rows = 0;
  std::int32_t groups = 0;  // row groups appended
  bool failed = false;
  bool sealed = false;
  bool closed = false;

  ColumnarError error(std::string why) const {
    return ColumnarError(ErrorKind::data, fmt::format("Failed to write {}: {}", path.string(), why), path);
  }

  Status usable() const {
    if (closed || sealed) return std::unexpected(error("the file is already closed"));
    if (failed) return std::unexpected(error("an earlier write failed"));
    return {};
  }

  // The bytes [start, end) of `metadata`'s file that hold its row groups, checked to lie one
  // after the other, within `size`, with the codecs of this file.
  Result<std::pair<std::int64_t, std::int64_t>> layout(const parquet::FileMetaData& metadata, std::int64_t size) const {
    std::int64_t start = -1;
    std::int64_t end = -1;
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      auto group = metadata.RowGroup(g);
      if (group->num_columns() != static_cast<int>(codecs.size())) {
        return std::unexpected(error("the row groups appended have other columns than the file's"));
      }
      for (int c = 0; c < group->num_columns(); ++c) {
        auto chunk = group->ColumnChunk(c);
        if (chunk->compression() != codecs[static_cast<std::size_t>(c)]) {
          return std::unexpected(error("the row groups appended are compressed otherwise than the file's"));
        }
        const std::int64_t at = chunk_start(*chunk);
        if (start < 0) {
          start = at;
        } else if (at != end) {
          return std::unexpected(error("the column chunks appended do not follow each other"));
        }
        end = at + chunk->total_compressed_size();
        if (at < kMagicSize || chunk->total_compressed_size() < 0 || end > size) {
          return std::unexpected(error("a column chunk appended lies outside its file"));
        }
      }
    }
    if (start < 0) start = end = kMagicSize;
    return std::pair{start, end};
  }

  // The page index of one chunk of `bytes` (a file's), its pages moved by `shift`.
  ChunkIndex chunk_index(const parquet::ColumnChunkMetaData& chunk, const arrow::Buffer& bytes, std::int32_t group,
                         std::int32_t column, std::int64_t shift) const {
    return detail::chunk_index(chunk, bytes, group, column, shift);
  }

  // The entries of `group`'s chunks, their positions moved by `shift`.
  static Group group_of(const parquet::RowGroupMetaData& group, std::int64_t shift) {
    Group kept;
    kept.rows = group.num_rows();
    kept.total_byte_size = group.total_byte_size();
    kept.chunks.reserve(static_cast<std::size_t>(group.num_columns()));
    for (int c = 0; c < group.num_columns(); ++c) {
      detail::ChunkEntry entry = detail::chunk_entry(*group.ColumnChunk(c));
      if (entry.dictionary) entry.dictionary_page_offset += shift;
      if (entry.index_page) entry.index_page_offset += shift;
      entry.data_page_offset += shift;
      kept.chunks.push_back(std::move(entry));
    }
    return kept;
  }

  // The footer of every row group appended, in order.
  std::unique_ptr<parquet::FileMetaDataBuilder> build_footer() {
    auto footer = parquet::FileMetaDataBuilder::Make(first->schema(), properties.build());
    for (const Group& group : appended) {
      parquet::RowGroupMetaDataBuilder* built = footer->AppendRowGroup();
      built->set_num_rows(group.rows);
      for (const detail::ChunkEntry& chunk : group.chunks) detail::copy_chunk(*built->NextColumnChunk(), chunk, 0);
      // Without an ordinal, as our writer leaves it (only encrypted files need one).
      built->Finish(group.total_byte_size);
    }
    return footer;
  }
};

RowGroupFile::RowGroupFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowGroupFile::RowGroupFile(RowGroupFile&&) noexcept = default;
RowGroupFile& RowGroupFile::operator=(RowGroupFile&&) noexcept = default;
RowGroupFile::~RowGroupFile() = default;

Result<RowGroupFile> RowGroupFile::create(const std::filesystem::path& path, const WriterOptions& options) {
  auto sink = detail::AtomicSink::open_raw(path, options);
  if (!sink) return std::unexpected(sink.error());
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->sink = std::move(*sink);
  return RowGroupFile(std::move(impl));
}

const Schema* RowGroupFile::schema() const { return impl_->schema ? &*impl_->schema : nullptr; }
std::uint64_t RowGroupFile::rows() const { return impl_->rows; }
std::uint64_t RowGroupFile::bytes_written() const { return impl_->sink->bytes_written(); }
const std::filesystem::path& RowGroupFile::temporary_path() const { return impl_->sink->temporary_path(); }

Status RowGroupFile::append(const EncodedFile& file) {
  auto& s = *impl_;
  if (auto ok = s.usable(); !ok) return ok;
  const EncodedFile::Impl& encoded = file.impl();
  const parquet::FileMetaData& metadata = *encoded.metadata;
  try {
    const bool first = !s.schema;
    if (first) {
      if (metadata.num_row_groups() == 0) {
        return std::unexpected(s.error("the first file appended holds no row group"));
      }
      for (int c = 0; c < metadata.num_columns(); ++c) {
        s.codecs.push_back(metadata.RowGroup(0)->ColumnChunk(c)->compression());
      }
    } else if (encoded.schema != *s.schema) {
      return std::unexpected(s.error("the rows appended have another schema than the file's"));
    } else if (metadata.created_by() != s.first->created_by()) {
      return std::unexpected(s.error("the rows appended were encoded by another writer than the file's"));
    }
    auto range = s.layout(metadata, encoded.bytes->size());
    if (!range) {
      if (first) s.codecs.clear();
      return std::unexpected(range.error());
    }
    if (first) {
      s.properties.memory_pool(detail::memory_pool());
      s.properties.created_by(metadata.created_by());
      s.properties.version(metadata.version());
      for (int c = 0; c < metadata.num_columns(); ++c) {
        s.properties.compression(metadata.schema()->Column(c)->path(), s.codecs[static_cast<std::size_t>(c)]);
      }
      s.first = encoded.metadata;
      s.schema = encoded.schema;
      auto started = s.sink->raw([](arrow::io::OutputStream& out) { return out.Write("PAR1", kMagicSize); });
      if (!started) {
        s.failed = true;
        return started;
      }
      s.position = kMagicSize;
    }
    const auto [start, end] = *range;
    const std::int64_t shift = s.position - start;
    std::vector<Impl::ChunkIndex> indexes;
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      auto group = metadata.RowGroup(g);
      for (int c = 0; c < group->num_columns(); ++c) {
        indexes.push_back(s.chunk_index(*group->ColumnChunk(c), *encoded.bytes, s.groups + g, c, shift));
      }
    }
    auto copied = s.sink->raw([&](arrow::io::OutputStream& out) {
      return out.Write(encoded.bytes->data() + start, end - start);
    });
    if (!copied) {
      s.failed = true;
      return copied;
    }
    s.position += end - start;
    for (int g = 0; g < metadata.num_row_groups(); ++g) s.appended.push_back(Impl::group_of(*metadata.RowGroup(g), shift));
    s.groups += metadata.num_row_groups();
    s.page_index.insert(s.page_index.end(), std::make_move_iterator(indexes.begin()),
                        std::make_move_iterator(indexes.end()));
    s.rows += encoded.rows;
    return {};
  } catch (const std::exception& e) {
    s.failed = true;
    return std::unexpected(s.error(e.what()));
  }
}

Status RowGroupFile::seal() {
  auto& s = *impl_;
  if (auto ok = s.usable(); !ok) return ok;
  if (!s.schema) return std::unexpected(s.error("nothing was appended"));
  s.sealed = true;
  std::unique_ptr<parquet::FileMetaDataBuilder> footer;
  try {
    footer = s.build_footer();
  } catch (const std::exception& e) {
    s.failed = true;
    return std::unexpected(s.error(e.what()));
  }
  std::vector<Impl::Group>().swap(s.appended);
  auto wrote = s.sink->raw([&](arrow::io::OutputStream& out) {
    return detail::write_file_end(out, s.position, s.page_index, *footer, s.first->key_value_metadata());
  });
  if (wrote) wrote = s.sink->seal();
  if (!wrote) s.failed = true;
  return wrote;
}

Status RowGroupFile::close(files::Durability durability) {
  auto& s = *impl_;
  if (!(s.sealed && !s.closed && !s.failed)) {
    if (auto sealed = seal(); !sealed) return sealed;
  }
  s.closed = true;
  return s.sink->publish(durability);
}

}  // namespace qv::columnar
