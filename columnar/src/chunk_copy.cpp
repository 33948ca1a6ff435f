/*
 * Carries the metadata of an encoded column chunk over to another file in which its bytes lie
 * `shift` further on. chunk_entry gathers what the source footer says with its offsets unchanged,
 * copy_chunk enters that into the new footer with the offsets moved, and chunk_index does the same
 * for the page indexes. write_file_end comes last, after the chunks: it writes the gathered
 * indexes, records where they landed and ends the file with the footer.
 */
#include "chunk_copy.h"

#include <arrow/io/memory.h>
#include <parquet/file_writer.h>
#include <parquet/page_index.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>

#include <map>
#include <stdexcept>

#include "parquet_io.h"

namespace qv::columnar::detail {

std::int64_t chunk_start(const parquet::ColumnChunkMetaData& chunk) {
  std::int64_t start = chunk.data_page_offset();
  // A dictionary page usually precedes the data pages: with it at 4 and the first data page at
  // 900, the chunk starts at 4. A data offset of 0 counts as unset and gives way to the
  // dictionary's.
  if (chunk.has_dictionary_page() && chunk.dictionary_page_offset() > 0) {
    start = start == 0 ? chunk.dictionary_page_offset() : std::min(start, chunk.dictionary_page_offset());
  }
  return start;
}

ChunkIndex chunk_index(const parquet::ColumnChunkMetaData& chunk, const arrow::Buffer& bytes, std::int32_t group,
                       std::int32_t column, std::int64_t shift) {
  ChunkIndex index{parquet::ColumnChunkId{group, column}, std::nullopt, std::nullopt};
  auto within = [&](const parquet::IndexLocation& at) {
    // `bytes` is the whole source file, as the offsets count from its start. Subtracting the
    // length, instead of adding it to the offset, keeps a huge offset from overflowing the check.
    if (at.offset < kMagicSize || at.length < 0 || at.offset > bytes.size() - at.length) {
      throw std::runtime_error("a page index appended lies outside its file");
    }
    return bytes.data() + at.offset;
  };
  // The column index holds bounds and null counts per page but no file positions, so its bytes are
  // copied unchanged.
  if (auto at = chunk.GetColumnIndexLocation()) {
    index.column_index.emplace(reinterpret_cast<const char*>(within(*at)), static_cast<std::size_t>(at->length));
  }
  // The offset index holds absolute page positions, so it is decoded, rebuilt page by page and
  // serialized again. Sizes of unencoded text may be absent, and are then passed on as absent.
  if (auto at = chunk.GetOffsetIndexLocation()) {
    auto offsets = parquet::OffsetIndex::Make(within(*at), at->length, parquet::default_reader_properties());
    auto moved = parquet::OffsetIndexBuilder::Make();
    const auto& pages = offsets->page_locations();
    const auto& unencoded = offsets->unencoded_byte_array_data_bytes();
    for (std::size_t p = 0; p < pages.size(); ++p) {
      moved->AddPage(pages[p].offset, pages[p].compressed_page_size, pages[p].first_row_index,
                     p < unencoded.size() ? std::optional<std::int64_t>(unencoded[p]) : std::nullopt);
    }
    // Finish adds the shift to the page offsets: with a shift of 1000, a page at 4 is recorded at
    // 1004.
    moved->Finish(shift);
    auto out = arrow::io::BufferOutputStream::Create(256, memory_pool());
    if (!out.ok()) throw std::runtime_error(out.status().message());
    moved->WriteTo(out->get());
    auto serialized = (*out)->Finish();
    if (!serialized.ok()) throw std::runtime_error(serialized.status().message());
    index.offset_index.emplace((*serialized)->ToString());
  }
  return index;
}

ChunkEntry chunk_entry(const parquet::ColumnChunkMetaData& chunk) {
  ChunkEntry entry;
  if (chunk.is_stats_set()) {
    if (auto stats = chunk.encoded_statistics()) entry.statistics = *stats;
  }
  if (auto sizes = chunk.size_statistics()) entry.sizes = *sizes;
  entry.pages = chunk.encoding_stats();
  entry.num_values = chunk.num_values();
  entry.dictionary = chunk.has_dictionary_page();
  entry.dictionary_page_offset = chunk.dictionary_page_offset();
  entry.index_page = chunk.has_index_page();
  entry.index_page_offset = chunk.index_page_offset();
  entry.data_page_offset = chunk.data_page_offset();
  entry.compressed = chunk.total_compressed_size();
  entry.uncompressed = chunk.total_uncompressed_size();
  return entry;
}

void copy_chunk(parquet::ColumnChunkMetaDataBuilder& column, const ChunkEntry& chunk, std::int64_t shift) {
  if (chunk.statistics) {
    // The footer does not say it, but a writer also sets the deprecated bounds of a column
    // of signed order, as ours did.
    parquet::EncodedStatistics signed_stats = *chunk.statistics;
    signed_stats.set_is_signed(column.descr()->sort_order() == parquet::SortOrder::SIGNED);
    column.SetStatistics(signed_stats);
  }
  if (chunk.sizes) column.SetSizeStatistics(*chunk.sizes);
  std::map<parquet::Encoding::type, std::int32_t> dictionary_pages;
  std::map<parquet::Encoding::type, std::int32_t> data_pages;
  for (const auto& pages : chunk.pages) {
    // Entries are summed by encoding, because data pages of different page types can share one and
    // would otherwise overwrite each other's count.
    auto& counted = pages.page_type == parquet::PageType::DICTIONARY_PAGE ? dictionary_pages : data_pages;
    counted[pages.encoding] += pages.count;
  }
  const bool dictionary = chunk.dictionary;
  // PLAIN data pages beside a dictionary mean that the writer gave up on the dictionary partway
  // through the chunk.
  const bool fell_back = dictionary && data_pages.contains(parquet::Encoding::PLAIN);
  // Absent pages keep their markers, 0 for the dictionary and -1 for the index page; shifting
  // those would make them look like real positions.
  column.Finish(chunk.num_values, dictionary ? chunk.dictionary_page_offset + shift : 0,
                chunk.index_page ? chunk.index_page_offset + shift : -1, chunk.data_page_offset + shift,
                chunk.compressed, chunk.uncompressed, dictionary, fell_back, dictionary_pages, data_pages);
}

arrow::Status write_file_end(arrow::io::OutputStream& out, std::int64_t& position,
                             const std::vector<ChunkIndex>& page_index, parquet::FileMetaDataBuilder& footer,
                             const std::shared_ptr<const arrow::KeyValueMetadata>& key_values) {
  // The indexes go out gathered, some 64 KiB a write, and the footer with the last of them: a
  // file of a long recording holds thousands of column chunks, two small entries each.
  constexpr std::size_t kWriteBytes = std::size_t{64} << 10;
  std::string gathered;
  auto send = [&]() -> arrow::Status {
    if (gathered.empty()) return arrow::Status::OK();
    auto status = out.Write(gathered.data(), static_cast<std::int64_t>(gathered.size()));
    gathered.clear();
    return status;
  };
  parquet::IndexLocations column_indexes;
  parquet::IndexLocations offset_indexes;
  auto put = [&](const std::string& bytes, parquet::ColumnChunkId chunk, parquet::IndexLocations& into) {
    // The location is fixed before the bytes are sent, so `position` must enter as the offset of
    // the next byte of `out`. From 5000, entries of 40 and 60 bytes are recorded at 5000 and 5040,
    // leaving 5100.
    into.emplace_back(chunk, parquet::IndexLocation{position, static_cast<std::int32_t>(bytes.size())});
    position += static_cast<std::int64_t>(bytes.size());
    gathered += bytes;
    return gathered.size() >= kWriteBytes ? send() : arrow::Status::OK();
  };
  for (const auto& index : page_index) {
    if (!index.column_index) continue;
    ARROW_RETURN_NOT_OK(put(*index.column_index, index.chunk, column_indexes));
  }
  for (const auto& index : page_index) {
    if (!index.offset_index) continue;
    ARROW_RETURN_NOT_OK(put(*index.offset_index, index.chunk, offset_indexes));
  }
  // The locations must be set before Finish, which builds the metadata that readers find the
  // indexes through.
  footer.SetIndexLocations(parquet::IndexKind::kColumnIndex, column_indexes);
  footer.SetIndexLocations(parquet::IndexKind::kOffsetIndex, offset_indexes);
  auto metadata = footer.Finish(key_values);
  ARROW_ASSIGN_OR_RAISE(auto tail, arrow::io::BufferOutputStream::Create(4096, memory_pool()));
  // Serialized into memory first, so that the footer, its length and the closing magic join the
  // remaining indexes in one write. `position` is not moved past them and ends at the footer's
  // start.
  parquet::WriteFileMetaData(*metadata, tail.get());
  ARROW_ASSIGN_OR_RAISE(auto bytes, tail->Finish());
  gathered.append(reinterpret_cast<const char*>(bytes->data()), static_cast<std::size_t>(bytes->size()));
  return send();
}

}  // namespace qv::columnar::detail
