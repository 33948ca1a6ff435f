#include "quarvelline/engine/quant/data/ohlc_stream.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quarvelline/base/log.h"

namespace qv::engine::quant::data {
namespace {

constexpr log::Target kLog("DATASET");

Result<CandleBuffer, engine::data::repository::DataSourceError> read_file(const CandleChunk& chunk, CandleBuffer buffer,
                                                       std::uint64_t room, compute::ComputeArena* arena) {
  // A buffer that has room for every chunk of the plan is never grown again (months differ in
  // length), so later reads find its pages already in place.
  BinaryDataSet::reserve(buffer, std::max(room, chunk.row_count));
  if (auto read = BinaryDataSet::read_candles_into(chunk, buffer, arena); !read) {
    kLog.error("Failed to read rows {}..{} of {}: {}", chunk.first_row, chunk.first_row + chunk.row_count,
               chunk.path.string(), read.error().debug());
    return std::unexpected(read.error());
  }
  return buffer;
}

}  // namespace

OhlcStream::OhlcStream(OhlcStream&&) noexcept = default;
OhlcStream& OhlcStream::operator=(OhlcStream&&) noexcept = default;
OhlcStream::~OhlcStream() = default;

OhlcStream::StartedRead OhlcStream::read_ahead(CandleChunk chunk, async::BlockingPool& blocking,
                                               compute::ComputeArena* arena) {
  auto job = blocking.spawn_first([chunk, arena]() { return read_file(chunk, CandleBuffer{}, chunk.row_count, arena); });
  return StartedRead{std::move(chunk), std::move(job)};
}

void OhlcStream::install(std::vector<CandleChunk> chunks, std::uint64_t planned, async::BlockingPool* blocking,
                         compute::ComputeArena* arena, std::optional<StartedRead> first) {
  chunks_ = std::move(chunks);
  planned_ = planned;
  buffer_ = {};
  spare_ = {};
  cursor_ = 0;
  handed_out_ = 0;
  next_chunk_ = 0;
  longest_chunk_ = 0;
  for (const CandleChunk& chunk : chunks_) longest_chunk_ = std::max(longest_chunk_, chunk.row_count);
  pending_.reset();
  blocking_ = blocking;
  arena_ = arena;
  if (first && !chunks_.empty() && first->chunk.path == chunks_.front().path &&
      first->chunk.first_row == chunks_.front().first_row && first->chunk.row_count == chunks_.front().row_count) {
    pending_ = std::move(first->job);
    next_chunk_ = 1;
  }
}

void OhlcStream::prefetch_next_file() {
  if (next_chunk_ >= chunks_.size() || blocking_ == nullptr) return;
  // A file is closed once the reads move on to the next one; its footer stays planned.
  if (next_chunk_ > 0) {
    const auto& previous = chunks_[next_chunk_ - 1];
    if (previous.footer && previous.footer != chunks_[next_chunk_].footer) previous.footer->release();
  }
  CandleChunk chunk = chunks_[next_chunk_];
  ++next_chunk_;
  pending_.reset();
  pending_ = blocking_->spawn_first(
      [chunk = std::move(chunk), buffer = std::move(spare_), room = longest_chunk_, arena = arena_]() mutable {
        return read_file(chunk, std::move(buffer), room, arena);
      });
  spare_ = {};
}

boost::asio::awaitable<Result<bool, AdapterError>> OhlcStream::next() {
  while (true) {
    std::optional<async::BlockingJob<ReadResult>> read = std::move(pending_);
    pending_.reset();
    if (!read) {
      prefetch_next_file();
      read = std::move(pending_);
      pending_.reset();
    }
    if (!read) co_return false;
    auto joined = co_await read->join();
    if (!joined) {
      co_return std::unexpected(AdapterError::read(fmt::format("Chunk reader task failed: {}", joined.error().message())));
    }
    if (!*joined) {
      co_return std::unexpected(
          AdapterError::read(fmt::format("Failed to read candle chunk: {}", joined->error().message())));
    }
    // The candles handed out so far are done with: their buffers go to the next read.
    spare_ = std::move(buffer_);
    buffer_ = std::move(**joined);
    cursor_ = 0;
    if (!spare_.candles.empty() && !buffer_.candles.empty() &&
        buffer_.candles.front().open_time < spare_.candles.back().open_time) {
      kLog.warn("open_time is not ascending in {}; its candles reach the run out of time order.",
                buffer_.path.string());
    }
    prefetch_next_file();
    if (buffer_.candles.empty()) continue;
    co_return true;
  }
}

}  // namespace qv::engine::quant::data
