#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/journal/recording_error.h"
#include "quarvelline/engine/core/journal/recordings_end.h"
#include "quarvelline/engine/core/journal/stream_slot.h"

namespace qv::engine::core::journal {

// How many of a recorder's part writes may be unfinished at once: running on the blocking pool
// (in_flight) and waiting their turn (queued), each holding a buffer of rows; and how many rows
// a part holds (the recorders that fill a row a step; a journal is told its own). A count alone
// names the places on the pool, with the default queue and rows.
struct WriteBounds {
  static constexpr std::size_t kDefaultInFlight = 3;
  static constexpr std::size_t kDefaultQueued = 5;
  std::size_t in_flight = kDefaultInFlight;
  std::size_t queued = kDefaultQueued;
  std::size_t rows = kPartRows;

  constexpr WriteBounds(std::size_t running = kDefaultInFlight, std::size_t waiting = kDefaultQueued)  // NOLINT
      : in_flight(running), queued(waiting) {}
  // The same places, parts of `part_rows` rows (at least one).
  constexpr WriteBounds with_rows(std::size_t part_rows) const {
    WriteBounds bounds = *this;
    bounds.rows = part_rows == 0 ? 1 : part_rows;
    return bounds;
  }

  // The bounds of each of `recorders` recorders that fill a row every step of one run: they
  // share kRunPlaces places, so that a run of many instances (a parameter sweep) does not hold
  // as many buffers again per instance; each keeps two at least (one running, one waiting,
  // which its own thread writes when it comes back with the next), and a run of one or two
  // keeps the defaults.
  static constexpr std::size_t kRunPlaces = 16;
  static constexpr WriteBounds shared_by(std::size_t recorders) {
    const std::size_t places = recorders == 0 ? kRunPlaces : kRunPlaces / recorders;
    if (places >= kDefaultInFlight + kDefaultQueued) return WriteBounds{};
    if (places <= 2) return WriteBounds(1, 1);
    return WriteBounds(1, places - 1);
  }
  friend constexpr bool operator==(const WriteBounds&, const WriteBounds&) = default;
};

class WriteWatch;

// Part writes of one recorder on the blocking pool, at most `max_in_flight` of them running there
// at a time and up to `max_queued` more waiting their turn: a recorder hands a full buffer over
// and goes on without waiting, unless the pool has fallen so far behind that every place is
// taken; then it writes the oldest waiting part itself before it hands over another, so its
// memory stays bounded (the buffer being filled plus max_in_flight + max_queued buffers being
// written) and its thread encodes instead of waiting. The waiting
// writes do not occupy the pool: a write that finishes takes up the next one on its thread.
class PartWrites {
 public:
  static constexpr std::size_t kDefaultInFlight = WriteBounds::kDefaultInFlight;
  static constexpr std::size_t kDefaultQueued = WriteBounds::kDefaultQueued;
  using Job = std::move_only_function<Status()>;

  explicit PartWrites(async::BlockingPool& pool, std::size_t max_in_flight = kDefaultInFlight,
                      std::size_t max_queued = kDefaultQueued);
  PartWrites(PartWrites&&) noexcept;
  PartWrites& operator=(PartWrites&&) noexcept;
  // Writes still running or waiting finish on their own.
  ~PartWrites();

  // Hands `job` to the pool; with max_in_flight + max_queued writes unfinished (unless
  // hurried), first runs the oldest write still waiting on the caller's own thread, or, when
  // every unfinished write is already running, blocks the caller until one of them has
  // finished. The failure of a write finished here is kept for drain().
  void start(Job job);
  // Awaits every write in start order, and only then answers the first failure (a kept one
  // first): no write is still running once it returns. A write that did not run or threw is a
  // `join` failure.
  boost::asio::awaitable<Status> drain();
  // Awaits every write as drain() does, and keeps the first failure for the next drain too:
  // a recorder that looks at its writes along the run still answers the failure at its end.
  boost::asio::awaitable<Status> settle();
  // The recorder's run is about to wait for its writes (its end or its pause): the queue workers
  // started from now on go ahead of the writes of the runs still going
  // (BlockingPool::spawn_first), and the parts handed over from now on (the last one) do not
  // wait for room, so that a run's last part of one recording is not held up behind the
  // writes of another (its memory is a buffer over the bound). Call it before the last parts
  // are handed over.
  void hurry();
  // Whether hurry() was called: the parts handed over from now on are waited for.
  bool hurried() const { return urgent_; }

  // Writes started and not yet awaited.
  std::size_t pending() const { return entries_.size(); }
  // Every write started so far, and a failure already met, to be waited for elsewhere.
  WriteWatch watch() const;

  struct Slot;
  struct WriteQueue;

 private:
  void settle_finished();
  // Takes the oldest write not yet taken up by a queue worker and runs it here; false if none.
  bool run_oldest_waiting();
  void keep(Status outcome);

  async::BlockingPool* pool_;
  std::size_t max_in_flight_;
  std::size_t max_pending_;
  std::shared_ptr<WriteQueue> queue_;
  // The jobs that run the waiting writes one after the other, until none is left.
  std::deque<async::BlockingJob<void>> workers_;
  std::deque<std::shared_ptr<Slot>> entries_;
  std::optional<RecordingError> kept_;
  bool urgent_ = false;
};

// The writes a recorder had started at one moment (a checkpoint of its run), waited for on
// another thread while the recorder goes on: the recorder's own drain still answers them.
class WriteWatch {
 public:
  // Blocks until every one of them has ended: the first failure among them (a failure the
  // recorder had met before first), else success.
  Status wait() const;

 private:
  friend class PartWrites;
  std::vector<std::shared_ptr<PartWrites::Slot>> slots_;
  std::optional<RecordingError> failed_;
};

// Asks for the cache line some way past the end of a buffer that is filled row by row, so that
// the row written there a few steps later finds its line at hand: a recycled buffer's lines were
// last in another core's cache (the part write's), and a run with many recorders fills too many
// buffers at once for the hardware to fetch their lines ahead of the writes. A prefetch past the
// buffer's room touches nothing.
template <class T>
inline void prefetch_ahead(const std::vector<T>& buffer) {
  constexpr std::size_t kAheadBytes = 512;
  __builtin_prefetch(reinterpret_cast<const char*>(buffer.data() + buffer.size()) + kAheadBytes, 1);
}

// Buffers of written parts come back here, so a recorder refills memory it already touched
// instead of fresh pages every 10,000 rows. Shared with the part writes; thread-safe.
template <class T>
class Recycler {
 public:
  // Buffers of room for `rows` rows (a part's).
  explicit Recycler(std::size_t rows = kPartRows) : room_(rows) {}

  // An empty buffer with room for a part's rows.
  std::vector<T> take() {
    {
      std::lock_guard guard(mutex_);
      if (!free_.empty()) {
        std::vector<T> buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    std::vector<T> buffer;
    buffer.reserve(room_);
    return buffer;
  }
  void give(std::vector<T>&& buffer) {
    buffer.clear();
    std::lock_guard guard(mutex_);
    if (free_.size() < kKeep) free_.push_back(std::move(buffer));
  }
  // The recorder is done: the buffers kept here and `current`, its own, are freed on `pool`,
  // not on the thread that the run's results wait for (a journal's buffers of 10,000 rows are
  // megabytes each, whose pages take a while to hand back). Later takes start afresh.
  void let_go(async::BlockingPool& pool, std::vector<T>&& current) {
    std::vector<std::vector<T>> kept;
    {
      std::lock_guard guard(mutex_);
      kept.swap(free_);
    }
    kept.push_back(std::move(current));
    (void)pool.spawn([kept = std::move(kept)]() mutable { std::vector<std::vector<T>>().swap(kept); });
  }

 private:
  static constexpr std::size_t kKeep = 64;  // a recorder holds at most nine buffers per column
  std::size_t room_;
  std::mutex mutex_;
  std::vector<std::vector<T>> free_;
};

// What `PartSeries::plan` found at the end of a run.
struct FinishPlan {
  enum class Kind : std::uint8_t {
    nothing,         // neither a final file nor a part: nothing to write
    already_merged,  // the final file exists and this recorder wrote no part since
    append,          // the final file exists and this recorder wrote parts: merge them into it
    merge,           // parts only: merge them into the final file
  };
  Kind kind = Kind::nothing;
  // Files to merge in order (for `append`, the final file first).
  std::vector<std::filesystem::path> sources;
  // Parts to remove after a successful merge.
  std::vector<std::filesystem::path> parts;
  // Seal files to remove with them: every row they hold is in the merged file.
  std::vector<std::filesystem::path> seals;
};

// The part-file bookkeeping every recorder shares: its final file, the number of its next part
// (continuing after the parts on disk when it was created), the parts it wrote itself and its
// writes in flight.
class PartSeries {
 public:
  // Parts, merges and removals go through `fs`, which must outlive the series and its writes.
  PartSeries(std::filesystem::path final_path, async::BlockingPool& pool, WriteBounds bounds,
             files::FileSystem& fs);

  const std::filesystem::path& final_path() const { return final_path_; }
  async::BlockingPool& pool() const { return *pool_; }
  // Rows per part (WriteBounds::rows): a recorder that fills a row a step hands its buffer
  // over when it holds this many.
  std::size_t part_rows() const { return part_rows_; }
  std::uint64_t next_part() const { return next_part_; }
  // Parts this series started (written, failed or in flight).
  std::uint64_t parts_started() const { return next_part_ - first_part_; }

  // Hands the next part to the pool: `write` runs there with the series' file system and the
  // part's path.
  void start_part(std::move_only_function<Status(files::FileSystem&, const std::filesystem::path&)> write);
  // The same with the part's slot in the merged stream (an idle slot when the series streams
  // nothing), for the writes that append their rows to it.
  using StreamedWrite = std::move_only_function<Status(files::FileSystem&, const std::filesystem::path&, StreamSlot&)>;
  void start_part(StreamedWrite write);

  // From now on the parts are also streamed into the final file, when this series starts the
  // recording (no part and no final file on disk); otherwise nothing changes. What the stream
  // has written is synced along the run whenever `sync_every` bytes more are in it (0: only
  // at the end), off the run's thread: the device's flush takes time in proportion to the
  // bytes written since the last one, which the end of the run would otherwise wait for whole.
  static constexpr std::uint64_t kStreamSyncBytes = std::uint64_t{2} << 20;
  void stream_into_final(std::uint64_t sync_every = kStreamSyncBytes);
  boost::asio::awaitable<Status> drain() { return writes_.drain(); }
  // See PartWrites::hurry.
  void hurry() { writes_.hurry(); }
  // The recording ends (its finish, not a pause): hurries the writes, and the part handed over
  // next, its last, goes only into the merged stream when there is one; its file is written
  // only if the end has to merge the parts after all (merge, or write_held_part).
  void finishing();
  // The end failed before its merge: writes the last part's file if the stream held it instead,
  // so that the rows are on disk as parts for a later recovery.
  boost::asio::awaitable<Status> write_held_part();
  // Where a part handed over now may share out its own encoding: the compute arena whose work
  // the calling thread runs (a backtest's), once the series is hurried (the run waits for its
  // last parts); none otherwise.
  compute::ComputeArena* helpers() const { return writes_.hurried() ? compute::ComputeArena::current() : nullptr; }
  // Checkpoints of the run, which a run that the engine does not live to end is brought back
  // to: at each the recorder seals the rows it holds that no part or seal file holds yet.
  // The recorder counts the rows it hands over with each part (rows_handed: its rows in parts
  // written or being written).
  void handed(std::size_t rows) { rows_handed_ += rows; }
  std::uint64_t rows_handed() const { return rows_handed_; }
  // Writes rows the recorder holds for the next part, from its row `offset` of that part on, as
  // a seal file (seal_file_path): `write` writes them to the path it is given, on the pool
  // beside the part writes.
  void start_seal(std::uint64_t offset,
                  std::move_only_function<Status(files::FileSystem&, const std::filesystem::path&)> write);
  // Every write started so far (parts and seals).
  WriteWatch watch() const { return writes_.watch(); }
  // The seal files of parts handed over since they were written (and those an earlier run of
  // the recording left): once the writes started so far have ended, a part holds their rows.
  std::vector<std::filesystem::path> take_superseded_seals();

  // Drains, then makes the parts this series wrote durable (each part's contents, then their
  // folder's names), for a state that is about to say they exist: the parts are written
  // without syncs of their own. The seal files go then: the parts hold every row.
  boost::asio::awaitable<Status> park();
  // Along a run that may last for days (a live run): awaits the parts started so far, then
  // makes durable those this series wrote since its last checkpoint (as park() does), so that
  // a run the engine does not live to end finds them at the next start. A failed write is also
  // answered at the end of the run; a part that is not there (its write failed) is passed over.
  boost::asio::awaitable<Status> checkpoint();

  // At the end of the run, once every part is started: the merged stream's footer and sync
  // are written on the pool as soon as the last part's rows are in it, beside the writes of
  // the last part files; merge() then only has to move it into place.
  void seal_stream();
  // What the end of the run has to do: the final file if it is on disk now, the parts that
  // were on disk when the series was created and the parts it wrote since (each written, else
  // its drain failed). The run's folder holds every recording's parts and nothing but the
  // series adds or removes its own, so the folder is not listed again at the end.
  FinishPlan plan() const;
  // Runs a plan's merge and part removal on the pool: the parts that could not be removed, or
  // the merge's failure (then nothing was removed). A plan that merges exactly the parts the
  // merged stream holds closes the stream instead (and merges the parts should that fail).
  boost::asio::awaitable<Result<std::vector<RemovalFailure>, RecordingError>> merge(FinishPlan plan,
                                                                                          std::string_view kind_word);
  // From now on the end of the recording (merge) moves the final file written along the run
  // into place without a sync of its folder and leaves its parts to `end`, which removes them
  // once that folder is synced for every recording of the run at once.
  void leave_end_to(std::shared_ptr<RecordingsEnd> end) { end_ = std::move(end); }

 private:
  std::filesystem::path final_path_;
  async::BlockingPool* pool_;
  files::FileSystem* fs_;
  std::size_t part_rows_;
  std::uint64_t first_part_ = 0;
  std::uint64_t next_part_ = 0;
  std::uint64_t synced_to_ = 0;  // the parts below it are durable (the first not yet synced)
  bool finishing_ = false;
  std::vector<PartFile> found_;  // on disk when the series was created, by number
  std::uint64_t rows_handed_ = 0;
  std::vector<SealFile> seals_;  // written (or found) and not yet superseded or removed
  PartWrites writes_;
  std::shared_ptr<MergedStream> stream_;
  std::shared_ptr<RecordingsEnd> end_;

  // Syncs the parts from synced_to_ on, then their folder, on the pool; passes over a part
  // that is not there when asked to.
  boost::asio::awaitable<Status> sync_parts(bool pass_over_missing);
};

}  // namespace qv::engine::core::journal
