// Column chunks copied byte for byte from one encoded file into another: a Parquet file's
// pages carry no positions of their own, only the footer says where each column chunk starts
// and the page index where each page does. So a chunk is copied as it is, its footer entry and
// its pages' offsets rebuilt with every position moved by where the copy landed, and its column
// index (bounds of each page, no positions) copied too. Shared by the files assembled from row
// groups and the files joined from column pieces.
#pragma once

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <parquet/index_location.h>
#include <parquet/metadata.h>
#include <parquet/size_statistics.h>
#include <parquet/statistics.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::columnar::detail {

constexpr std::int64_t kMagicSize = 4;

// Where a column chunk starts: at its dictionary page when it has one.
std::int64_t chunk_start(const parquet::ColumnChunkMetaData& chunk);

// The page index of one chunk, serialized, until the file's end writes it.
struct ChunkIndex {
  parquet::ColumnChunkId chunk;
  std::optional<std::string> column_index;
  std::optional<std::string> offset_index;
};

// The page index of `chunk` of `bytes` (its file's), placed as chunk `column` of row group
// `group`, its pages moved by `shift`. Throws std::runtime_error when an index lies outside
// the file.
ChunkIndex chunk_index(const parquet::ColumnChunkMetaData& chunk, const arrow::Buffer& bytes, std::int32_t group,
                       std::int32_t column, std::int64_t shift);

// What a column chunk's footer entry holds, taken out of its file's footer: a few hundred bytes,
// where the footer's own objects take some 2 KB.
struct ChunkEntry {
  std::optional<parquet::EncodedStatistics> statistics;
  std::optional<parquet::SizeStatistics> sizes;
  std::vector<parquet::PageEncodingStats> pages;
  std::int64_t num_values = 0;
  std::int64_t dictionary_page_offset = 0;
  std::int64_t index_page_offset = 0;
  std::int64_t data_page_offset = 0;
  std::int64_t compressed = 0;
  std::int64_t uncompressed = 0;
  bool dictionary = false;
  bool index_page = false;
};
ChunkEntry chunk_entry(const parquet::ColumnChunkMetaData& chunk);

// The footer entry `chunk` into `column`, its positions moved by `shift`.
void copy_chunk(parquet::ColumnChunkMetaDataBuilder& column, const ChunkEntry& chunk, std::int64_t shift);
inline void copy_chunk(parquet::ColumnChunkMetaDataBuilder& column, const parquet::ColumnChunkMetaData& chunk,
                       std::int64_t shift) {
  copy_chunk(column, chunk_entry(chunk), shift);
}

// What follows the last row group at `position` (which it moves along): the column indexes,
// then the offset indexes, as our writer places them, their locations in `footer`, then the
// footer itself with `key_values`.
arrow::Status write_file_end(arrow::io::OutputStream& out, std::int64_t& position,
                             const std::vector<ChunkIndex>& page_index, parquet::FileMetaDataBuilder& footer,
                             const std::shared_ptr<const arrow::KeyValueMetadata>& key_values);

}  // namespace qv::columnar::detail
