#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"
#include "quarvelline/engine/data/repository/data_source_error.h"
#include "quarvelline/engine/quant/data/adapter_error.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::quant::data {

// The reading state of a historical source: the planned chunks, the decoded candles of the
// current chunk, and at most one chunk read in flight on the blocking pool. A read reaches the
// files through the file system its plan was made with, which the stream does not own: the
// stream never ends, and never drops a read, while that read may still run, so that its caller
// may take the file system away as soon as the stream is gone.
class OhlcStream {
 public:
  using ReadResult = Result<CandleBuffer, engine::data::repository::DataSourceError>;

  // A chunk's read on the blocking pool that never outlives its handle: dropping the handle (or
  // putting another read in its place) withdraws the read when no thread has taken it yet, and
  // otherwise waits for it to end.
  class Read {
   public:
    Read() = default;
    Read(Read&& other) noexcept = default;
    Read& operator=(Read&& other) noexcept;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read();

    explicit operator bool() const { return job_ != nullptr; }
    // The read's candles; the read must be held.
    boost::asio::awaitable<Result<ReadResult, async::JoinError>> join() const { return job_->join(); }
    // Withdraws the read or waits for it; holds none after.
    void reset() noexcept;

   private:
    friend class OhlcStream;
    struct Claim;
    std::shared_ptr<Claim> claim_;
    std::unique_ptr<async::BlockingJob<ReadResult>> job_;
  };

  // The read of a plan's first chunk, started before the rest of the plan is known.
  struct StartedRead {
    CandleChunk chunk;
    Read job;
  };

  OhlcStream() = default;
  OhlcStream(OhlcStream&&) noexcept;
  OhlcStream& operator=(OhlcStream&&) noexcept;
  ~OhlcStream();

  // Starts reading `chunk` on `blocking` ahead of the others, for install(); its columns are
  // decoded on `arena` (on the reading thread without one).
  static StartedRead read_ahead(CandleChunk chunk, async::BlockingPool& blocking, compute::ComputeArena* arena);

  // Replaces the plan and empties everything else. Reads run on `blocking`, their columns
  // decoded on `arena` (on the reading thread without one). A read started
  // with read_ahead stands for the plan's first chunk when it reads the same rows of the same
  // file; otherwise it is withdrawn or waited for, and its candles are never used.
  void install(std::vector<CandleChunk> chunks, std::uint64_t planned, async::BlockingPool* blocking,
               compute::ComputeArena* arena, std::optional<StartedRead> first = std::nullopt);

  std::uint64_t planned() const { return planned_; }
  std::uint64_t handed_out() const { return handed_out_; }
  std::size_t chunk_count() const { return chunks_.size(); }
  std::size_t next_chunk() const { return next_chunk_; }
  bool read_pending() const { return static_cast<bool>(pending_); }

  // The next buffered candle; never waits, never reads a file.
  std::optional<sdk::quant::OHLC> pop_candle() {
    if (cursor_ >= buffer_.size()) return std::nullopt;
    ++handed_out_;
    return buffer_.candle(cursor_++);
  }
  // The same candle made in `held` (none when no candle is buffered).
  const sdk::quant::OHLC* take_candle(sdk::quant::OHLC& held) {
    if (cursor_ >= buffer_.size()) return nullptr;
    ++handed_out_;
    buffer_.candle_into(cursor_++, held);
    return &held;
  }
  // Installs the next chunk's candles (true) or reports that every chunk was handed out
  // (false, and again on every later call).
  boost::asio::awaitable<Result<bool, AdapterError>> next();

 private:
  void prefetch_next_file();
  static Read start_read(async::BlockingPool& blocking, CandleChunk chunk, CandleBuffer buffer, std::uint64_t room,
                         compute::ComputeArena* arena);

  std::vector<CandleChunk> chunks_;
  // The columns of the candles being handed out, and those of the previous chunk, which the
  // next read on the pool fills again.
  CandleBuffer buffer_;
  CandleBuffer spare_;
  std::uint64_t planned_ = 0;
  std::uint64_t cursor_ = 0;
  std::uint64_t handed_out_ = 0;
  std::uint64_t next_chunk_ = 0;
  // The rows of the plan's longest chunk: the room each buffer is given once.
  std::uint64_t longest_chunk_ = 0;
  Read pending_;
  async::BlockingPool* blocking_ = nullptr;
  compute::ComputeArena* arena_ = nullptr;
};

}  // namespace qv::engine::quant::data
