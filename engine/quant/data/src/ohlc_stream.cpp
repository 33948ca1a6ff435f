#include "quarvelline/engine/quant/data/ohlc_stream.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

// Whether a read's thread has taken it, has left it, or its owner withdrew it first.
struct OhlcStream::Read::Claim {
  enum class Stage : std::uint8_t { queued, running, ended, withdrawn };
  std::mutex mutex;
  std::condition_variable left;
  Stage stage = Stage::queued;

  // The read's thread takes it: false when it was withdrawn.
  bool take() {
    std::lock_guard guard(mutex);
    if (stage == Stage::withdrawn) return false;
    stage = Stage::running;
    return true;
  }
  void end() {
    {
      std::lock_guard guard(mutex);
      stage = Stage::ended;
    }
    left.notify_all();
  }
  void withdraw_or_wait() {
    std::unique_lock lock(mutex);
    if (stage == Stage::queued) {
      stage = Stage::withdrawn;
      return;
    }
    left.wait(lock, [this] { return stage != Stage::running; });
  }
};

OhlcStream::Read& OhlcStream::Read::operator=(Read&& other) noexcept {
  if (this != &other) {
    reset();
    claim_ = std::move(other.claim_);
    job_ = std::move(other.job_);
  }
  return *this;
}

OhlcStream::Read::~Read() { reset(); }

void OhlcStream::Read::reset() noexcept {
  if (claim_) claim_->withdraw_or_wait();
  claim_.reset();
  job_.reset();
}

OhlcStream::Read OhlcStream::start_read(async::BlockingPool& blocking, CandleChunk chunk, CandleBuffer buffer,
                                        std::uint64_t room, compute::ComputeArena* arena) {
  Read read;
  read.claim_ = std::make_shared<Read::Claim>();
  read.job_ = std::make_unique<async::BlockingJob<ReadResult>>(blocking.spawn_first(
      [claim = read.claim_, chunk = std::move(chunk), buffer = std::move(buffer), room, arena]() mutable -> ReadResult {
        if (!claim->take()) {
          return std::unexpected(engine::data::repository::DataSourceError::task_join("The read was withdrawn"));
        }
        // The chunk (and with it, maybe, the last hold on its file) is let go before the owner
        // learns that the read has ended.
        struct Ending {
          Read::Claim& claim;
          ~Ending() { claim.end(); }
        } ending{*claim};
        const CandleChunk own = std::move(chunk);
        return read_file(own, std::move(buffer), room, arena);
      }));
  return read;
}

OhlcStream::OhlcStream(OhlcStream&&) noexcept = default;
OhlcStream& OhlcStream::operator=(OhlcStream&&) noexcept = default;
OhlcStream::~OhlcStream() = default;

OhlcStream::StartedRead OhlcStream::read_ahead(CandleChunk chunk, async::BlockingPool& blocking,
                                               compute::ComputeArena* arena) {
  Read read = start_read(blocking, chunk, CandleBuffer{}, chunk.row_count, arena);
  return StartedRead{std::move(chunk), std::move(read)};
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
  pending_ = start_read(*blocking_, std::move(chunk), std::move(spare_), longest_chunk_, arena_);
  spare_ = {};
}

boost::asio::awaitable<Result<bool, AdapterError>> OhlcStream::next() {
  while (true) {
    Read read = std::move(pending_);
    if (!read) {
      prefetch_next_file();
      read = std::move(pending_);
    }
    if (!read) co_return false;
    auto joined = co_await read.join();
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
    if (!spare_.empty() && !buffer_.empty() &&
        buffer_.candle(0).open_time < spare_.candle(spare_.size() - 1).open_time) {
      kLog.warn("open_time is not ascending in {}; its candles reach the run out of time order.",
                buffer_.path().string());
    }
    prefetch_next_file();
    if (buffer_.empty()) continue;
    co_return true;
  }
}

}  // namespace qv::engine::quant::data
