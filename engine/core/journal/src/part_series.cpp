#include "quarvelline/engine/core/journal/part_series.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>

namespace qv::engine::core::journal {

// Where a write's outcome waits: for the blocking wait at the bound and for drain().
struct PartWrites::Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> outcome;

  void set(Status value) {
    {
      std::lock_guard guard(mutex);
      if (outcome) return;
      outcome = std::move(value);
    }
    changed.notify_all();
  }
  bool finished() {
    std::lock_guard guard(mutex);
    return outcome.has_value();
  }
  Status wait() {
    std::unique_lock guard(mutex);
    changed.wait(guard, [this] { return outcome.has_value(); });
    return *outcome;
  }
};

// The writes handed over and not yet taken up by a queue worker, and the number of queue workers.
struct PartWrites::WriteQueue {
  std::mutex mutex;
  std::deque<std::pair<Job, std::shared_ptr<Slot>>> waiting;
  std::size_t running = 0;
};

namespace {

using WriteQueue = PartWrites::WriteQueue;
using Slot = PartWrites::Slot;

// One write, its outcome into its slot whether it returned or threw.
void run_write(PartWrites::Job& job, Slot& slot) {
  Status outcome;
  try {
    outcome = job();
  } catch (const std::exception& e) {
    outcome = std::unexpected(RecordingError::join(e.what()));
  } catch (...) {
    outcome = std::unexpected(RecordingError::join("the part write ended on an unknown exception"));
  }
  job = nullptr;
  slot.set(std::move(outcome));
}

// The function the pool runs: the waiting writes in turn until none is left. A queue worker the pool
// drops before it ran (the pool was stopped) fails the writes still waiting.
struct QueueWorker {
  std::shared_ptr<WriteQueue> queue;

  explicit QueueWorker(std::shared_ptr<WriteQueue> q) : queue(std::move(q)) {}
  QueueWorker(QueueWorker&&) noexcept = default;
  QueueWorker(const QueueWorker&) = delete;
  ~QueueWorker() {
    if (!queue) return;
    std::deque<std::pair<PartWrites::Job, std::shared_ptr<Slot>>> dropped;
    {
      std::lock_guard guard(queue->mutex);
      --queue->running;
      dropped.swap(queue->waiting);
    }
    for (auto& [job, slot] : dropped) {
      job = nullptr;
      slot->set(std::unexpected(RecordingError::join("the part write was dropped before it ran")));
    }
  }

  void operator()() {
    auto own = std::move(queue);
    for (;;) {
      std::pair<PartWrites::Job, std::shared_ptr<Slot>> next;
      {
        std::lock_guard guard(own->mutex);
        if (own->waiting.empty()) {
          --own->running;
          return;
        }
        next = std::move(own->waiting.front());
        own->waiting.pop_front();
      }
      run_write(next.first, *next.second);
    }
  }
};

}  // namespace

// A part whose rows went into the stream and whose file was not written.
struct HeldPart {
  std::filesystem::path path;
  columnar::EncodedFile part;
};

namespace {

// Writes a held part's file, as the part's own write would have (unsynced).
Status write_held(files::FileSystem& fs, const HeldPart& held) {
  columnar::WriterOptions options;
  options.file_system = &fs;
  options.sync = false;
  if (auto written = columnar::write_encoded(held.path, held.part, options); !written) {
    return std::unexpected(recording_error(written.error()));
  }
  return {};
}

}  // namespace

class MergedStream : public std::enable_shared_from_this<MergedStream> {
 public:
  MergedStream(std::filesystem::path final_path, files::FileSystem& fs, async::BlockingPool& pool,
               std::uint64_t sync_every)
      : final_path_(std::move(final_path)), fs_(&fs), pool_(&pool), sync_every_(sync_every) {}

  // Part `turn`'s rows, after those of every part before it; then, once sync_every bytes more
  // than at the last sync are in the file, their sync (outside the lock of the appends, which
  // go on meanwhile).
  // Whether the rows are in the stream.
  bool append(std::uint64_t turn, const columnar::EncodedFile& part) {
    bool appended = false;
    if (auto due = append_rows(turn, part, appended)) sync_written(*due);
    return appended;
  }

  // The bytes of the last part, whose file was not written (StreamSlot::hold).
  void hold(std::filesystem::path path, const columnar::EncodedFile& part) {
    std::lock_guard guard(mutex_);
    held_.emplace(HeldPart{std::move(path), part});
  }
  std::optional<HeldPart> take_held() {
    std::lock_guard guard(mutex_);
    auto held = std::move(held_);
    held_.reset();
    return held;
  }

  // A part that will not be appended: the stream can no longer become the final file.
  void skip() {
    std::lock_guard guard(mutex_);
    give_up();
  }

  // The stream will hold parts 0 to parts - 1 and no more: once the last of them is in, its
  // footer is written and the file synced on the pool, still under its temporary name, while
  // the last part files may still be being written; close() then only moves it into place.
  // It never waits for an append being encoded (the finishing recorder's caller goes on to the
  // other recorders' finishes).
  void seal_at(std::uint64_t parts) {
    std::lock_guard guard(mutex_);
    if (broken_ || seal_requested_) return;
    seal_requested_ = true;
    seal_at_ = parts;
    if (writer_ && next_turn_ == parts && !appending_) start_seal();
  }

  // The seal on the pool, if one was started: to be awaited before close().
  std::optional<async::BlockingJob<void>> take_sealing() {
    std::lock_guard guard(mutex_);
    auto sealing = std::move(sealing_);
    sealing_.reset();
    return sealing;
  }

  // Whether the stream holds parts 0 to parts - 1, every write having been awaited.
  bool holds(std::uint64_t parts) {
    std::lock_guard guard(mutex_);
    return !broken_ && writer_.has_value() && next_turn_ == parts;
  }

  // Moves the file into place (footer, fsync, rename, fsync of the folder; only the last two
  // once sealed; `contents`: without the folder's sync). Once only.
  bool close(files::Durability durability) {
    std::lock_guard syncing(sync_mutex_);
    std::unique_lock guard(mutex_);
    turn_changed_.wait(guard, [&] { return !appending_; });
    if (broken_ || !writer_) return false;
    const bool closed = writer_->close(durability).has_value();
    give_up();
    return closed;
  }

 private:
  // The append under the stream's lock. Answers the temporary file's name when the bytes
  // written since the last sync are due for one.
  std::optional<std::filesystem::path> append_rows(std::uint64_t turn, const columnar::EncodedFile& part,
                                                   bool& rows_in) {
    std::unique_lock guard(mutex_);
    turn_changed_.wait(guard, [&] { return broken_ || next_turn_ == turn; });
    if (broken_) return std::nullopt;
    if (!writer_) {
      // The first part's rows come before its file, which would otherwise make the folder.
      if (final_path_.has_parent_path() && !fs_->create_directories(final_path_.parent_path())) {
        give_up();
        return std::nullopt;
      }
      columnar::WriterOptions options;
      options.file_system = fs_;
      auto created = columnar::RowGroupFile::create(final_path_, options);
      if (!created) {
        give_up();
        return std::nullopt;
      }
      writer_.emplace(std::move(*created));
    }
    if (seal_requested_ && next_turn_ >= seal_at_) {
      give_up();  // rows past the end that was announced
      return std::nullopt;
    }
    // Each part is a row group of its own, sent to the file as it comes: the bytes reach the
    // file along the run instead of waiting in memory for a larger group to fill. It is copied
    // outside the lock: the turn is this part's until it passes it on, so nothing else writes
    // meanwhile, while the end can be announced or the stream given up without waiting for
    // the write. A part of another schema than the file's is refused: the merge takes over.
    appending_ = true;
    guard.unlock();
    const bool appended = writer_->append(part).has_value();
    guard.lock();
    appending_ = false;
    if (!appended || broken_) {
      give_up();
      return std::nullopt;
    }
    ++next_turn_;
    rows_in = true;
    turn_changed_.notify_all();
    if (seal_requested_ && next_turn_ == seal_at_) {
      start_seal();
      return std::nullopt;
    }
    const std::uint64_t written = writer_->bytes_written();
    if (sync_every_ == 0 || written - sync_due_at_ < sync_every_) return std::nullopt;
    sync_due_at_ = written;
    return writer_->temporary_path();
  }

  // Syncs the temporary file through a descriptor of its own (the writer goes on with the next
  // appends meanwhile), so that the seal's sync has only the bytes written since. One sync at
  // a time; none once the seal has begun, which syncs the whole file itself. A failed sync
  // ends the stream: the end of the run merges the parts instead.
  void sync_written(const std::filesystem::path& temporary) {
    std::lock_guard syncing(sync_mutex_);
    {
      std::lock_guard guard(mutex_);
      if (broken_ || sealing_started_) return;
    }
    auto synced = fs_->sync_file(temporary);
    if (!synced) {
      std::lock_guard guard(mutex_);
      give_up();
    }
  }

  // The seal is the footer's write and the file's sync: it waits for the device, on a thread
  // of its own.
  void start_seal() {
    sealing_started_ = true;
    sealing_ = pool_->spawn_waiting([self = shared_from_this()] {
      std::lock_guard syncing(self->sync_mutex_);
      std::unique_lock guard(self->mutex_);
      self->turn_changed_.wait(guard, [&] { return !self->appending_; });
      if (self->broken_ || !self->writer_) return;
      if (!self->writer_->seal()) self->give_up();
    });
  }

  // The writer goes, and with it its temporary file; an append being encoded lets it go once
  // it is done.
  void give_up() {
    broken_ = true;
    if (!appending_) writer_.reset();
    turn_changed_.notify_all();
  }

  // Taken before mutex_ by whoever needs both; held through a sync, which must not overlap the
  // seal or the close (nor another sync).
  std::mutex sync_mutex_;
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::filesystem::path final_path_;
  files::FileSystem* fs_;
  async::BlockingPool* pool_;
  std::uint64_t sync_every_;
  std::uint64_t sync_due_at_ = 0;  // the file's size when its last sync was asked for
  std::uint64_t next_turn_ = 0;
  bool broken_ = false;
  bool appending_ = false;  // a part's rows are being copied into the file, outside the lock
  bool seal_requested_ = false;
  bool sealing_started_ = false;
  std::uint64_t seal_at_ = 0;
  std::optional<async::BlockingJob<void>> sealing_;
  std::optional<columnar::RowGroupFile> writer_;
  std::optional<HeldPart> held_;
};

StreamSlot::~StreamSlot() {
  if (stream_ && !done_) stream_->skip();
}

void StreamSlot::withdraw() {
  if (!stream_) return;
  done_ = true;
  stream_->skip();
}

bool StreamSlot::append(const columnar::EncodedFile& part) {
  if (!stream_ || done_) return false;
  done_ = true;
  return stream_->append(turn_, part);
}

void StreamSlot::hold(const std::filesystem::path& part_path, const columnar::EncodedFile& part) {
  if (stream_) stream_->hold(part_path, part);
}

PartWrites::PartWrites(async::BlockingPool& pool, std::size_t max_in_flight, std::size_t max_queued)
    : pool_(&pool),
      max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight),
      max_pending_(max_in_flight_ + max_queued),
      queue_(std::make_shared<WriteQueue>()) {}
PartWrites::PartWrites(PartWrites&&) noexcept = default;
PartWrites& PartWrites::operator=(PartWrites&&) noexcept = default;
PartWrites::~PartWrites() = default;

void PartWrites::keep(Status outcome) {
  if (!outcome && !kept_) kept_ = std::move(outcome.error());
}

void PartWrites::settle_finished() {
  // Writes may finish out of start order (the caller runs one while older ones are still on
  // the pool): every finished one is settled, its failure kept in start order among them.
  std::erase_if(entries_, [this](const std::shared_ptr<Slot>& slot) {
    if (!slot->finished()) return false;
    keep(slot->wait());
    return true;
  });
  while (!workers_.empty() && workers_.front().is_finished()) workers_.pop_front();
}

bool PartWrites::run_oldest_waiting() {
  std::pair<Job, std::shared_ptr<Slot>> oldest;
  {
    std::lock_guard guard(queue_->mutex);
    if (queue_->waiting.empty()) return false;
    oldest = std::move(queue_->waiting.front());
    queue_->waiting.pop_front();
  }
  run_write(oldest.first, *oldest.second);
  return true;
}

void PartWrites::start(Job job) {
  settle_finished();
  // Every place taken: rather than sit idle until the oldest write ends, the caller takes up
  // the oldest write still waiting for a queue worker and runs it itself (every write before
  // it is running or done, so a stream's turns go on), and waits only when none is waiting.
  while (!urgent_ && entries_.size() >= max_pending_) {
    if (!run_oldest_waiting()) (void)entries_.front()->wait();
    settle_finished();
  }
  auto slot = std::make_shared<Slot>();
  entries_.push_back(slot);
  bool another = false;
  {
    std::lock_guard guard(queue_->mutex);
    queue_->waiting.emplace_back(std::move(job), std::move(slot));
    if (queue_->running < max_in_flight_) {
      ++queue_->running;
      another = true;
    }
  }
  if (another) workers_.push_back(urgent_ ? pool_->spawn_first(QueueWorker(queue_)) : pool_->spawn(QueueWorker(queue_)));
}

void PartWrites::hurry() { urgent_ = true; }

WriteWatch PartWrites::watch() const {
  WriteWatch watch;
  watch.slots_.assign(entries_.begin(), entries_.end());
  watch.failed_ = kept_;
  return watch;
}

Status WriteWatch::wait() const {
  std::optional<RecordingError> first = failed_;
  for (const auto& slot : slots_) {
    if (Status outcome = slot->wait(); !outcome && !first) first = std::move(outcome.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

boost::asio::awaitable<Status> PartWrites::settle() {
  Status drained = co_await drain();
  keep(drained);
  co_return drained;
}

boost::asio::awaitable<Status> PartWrites::drain() {
  // Every write is awaited, whatever failed before it: a drain that returned early would leave
  // writes running on the recorder's file system and folder after its caller moved on (a
  // retried finish listing the parts, a run's folder being removed, the recorder gone).
  std::optional<RecordingError> first = std::move(kept_);
  kept_.reset();
  auto note = [&first](RecordingError error) {
    if (!first) first = std::move(error);
  };
  while (!entries_.empty()) {
    std::shared_ptr<Slot> slot = std::move(entries_.front());
    entries_.pop_front();
    // Once every queue worker has ended, every write has run or was failed by a dropped one.
    while (!slot->finished() && !workers_.empty()) {
      async::BlockingJob<void> worker = std::move(workers_.front());
      workers_.pop_front();
      auto joined = co_await worker.join();
      if (!joined) note(RecordingError::join(joined.error().message()));
    }
    if (!slot->finished()) {
      note(RecordingError::join("the part write ended with no outcome"));
      continue;
    }
    if (Status outcome = slot->wait(); !outcome) note(std::move(outcome.error()));
  }
  workers_.clear();
  if (first) co_return std::unexpected(std::move(*first));
  co_return Status{};
}

PartSeries::PartSeries(std::filesystem::path final_path, async::BlockingPool& pool, WriteBounds bounds,
                       files::FileSystem& fs)
    : final_path_(std::move(final_path)),
      pool_(&pool),
      fs_(&fs),
      part_rows_(bounds.rows == 0 ? 1 : bounds.rows),
      writes_(pool, bounds.in_flight, bounds.queued) {
  RecordingPieces pieces = list_recording_pieces(*fs_, final_path_);
  found_ = std::move(pieces.parts);
  seals_ = std::move(pieces.seals);
  first_part_ = next_part_number(found_);
  next_part_ = first_part_;
  synced_to_ = first_part_;
}

void PartSeries::start_part(std::move_only_function<Status(files::FileSystem&, const std::filesystem::path&)> write) {
  start_part(StreamedWrite([write = std::move(write)](files::FileSystem& fs, const std::filesystem::path& part,
                                                      StreamSlot&) mutable { return write(fs, part); }));
}

void PartSeries::start_part(StreamedWrite write) {
  auto path = part_file_path(final_path_, next_part_);
  StreamSlot slot = stream_ ? StreamSlot(stream_, next_part_ - first_part_, finishing_) : StreamSlot();
  finishing_ = false;  // one last part
  ++next_part_;
  writes_.start([fs = fs_, path = std::move(path), write = std::move(write), slot = std::move(slot)]() mutable {
    return write(*fs, path, slot);
  });
}

void PartSeries::start_seal(std::uint64_t offset,
                            std::move_only_function<Status(files::FileSystem&, const std::filesystem::path&)> write) {
  auto path = seal_file_path(final_path_, next_part_, offset);
  seals_.push_back(SealFile{next_part_, offset, path});
  writes_.start([fs = fs_, path = std::move(path), write = std::move(write)]() mutable { return write(*fs, path); });
}

std::vector<std::filesystem::path> PartSeries::take_superseded_seals() {
  std::vector<std::filesystem::path> superseded;
  std::erase_if(seals_, [&](SealFile& seal) {
    if (seal.part >= next_part_) return false;
    superseded.push_back(std::move(seal.path));
    return true;
  });
  return superseded;
}

boost::asio::awaitable<Status> PartSeries::park() {
  if (auto drained = co_await writes_.drain(); !drained) co_return drained;
  Status synced = co_await sync_parts(false);
  if (!synced || seals_.empty()) co_return synced;
  std::vector<std::filesystem::path> seals;
  for (SealFile& seal : seals_) seals.push_back(std::move(seal.path));
  seals_.clear();
  // A seal file that stays is harmless: the parts hold its rows, and the resumed run's
  // recorder takes it up with the parts.
  auto removing = pool_->spawn_waiting([fs = fs_, seals = std::move(seals)] { (void)remove_parts(*fs, seals); });
  (void)co_await removing.join();
  co_return synced;
}

boost::asio::awaitable<Status> PartSeries::checkpoint() {
  Status settled = co_await writes_.settle();
  Status synced = co_await sync_parts(true);
  co_return settled ? synced : settled;
}

boost::asio::awaitable<Status> PartSeries::sync_parts(bool pass_over_missing) {
  const std::uint64_t first = synced_to_;
  const std::uint64_t end = next_part_;
  if (first == end) co_return Status{};
  auto job = pool_->spawn_waiting([fs = fs_, final_path = final_path_, first, end, pass_over_missing]() -> Status {
    Status outcome;
    for (std::uint64_t n = first; n < end; ++n) {
      const auto part = part_file_path(final_path, n);
      if (pass_over_missing) {
        if (auto there = files::exists(*fs, part); there && !*there) continue;
      }
      if (auto synced = fs->sync_file(part); !synced && outcome) {
        outcome = std::unexpected(RecordingError::io(synced.error().message()));
      }
    }
    if (auto synced = fs->sync_directory(final_path.parent_path()); !synced && outcome) {
      outcome = std::unexpected(RecordingError::io(synced.error().message()));
    }
    return outcome;
  });
  auto joined = co_await job.join();
  if (!joined) co_return std::unexpected(RecordingError::join(joined.error().message()));
  // Parts whose sync failed are tried again by the next checkpoint or the park.
  if (*joined) synced_to_ = end;
  co_return std::move(*joined);
}

void PartSeries::stream_into_final(std::uint64_t sync_every) {
  if (stream_ || first_part_ != 0 || next_part_ != 0) return;
  if (auto there = files::exists(*fs_, final_path_); !there || *there) return;
  stream_ = std::make_shared<MergedStream>(final_path_, *fs_, *pool_, sync_every);
}

void PartSeries::finishing() {
  writes_.hurry();
  finishing_ = true;
}

boost::asio::awaitable<Status> PartSeries::write_held_part() {
  if (!stream_) co_return Status{};
  std::optional<HeldPart> held = stream_->take_held();
  if (!held) co_return Status{};
  auto job = pool_->spawn_first([fs = fs_, held = std::move(*held)] { return write_held(*fs, held); });
  auto joined = co_await job.join();
  if (!joined) co_return std::unexpected(RecordingError::join(joined.error().message()));
  co_return std::move(*joined);
}

void PartSeries::seal_stream() {
  if (stream_) stream_->seal_at(next_part_ - first_part_);
}

FinishPlan PartSeries::plan() const {
  FinishPlan plan;
  const auto there = files::exists(*fs_, final_path_);
  const bool merged = there && *there;
  // The parts written by this series follow those found on disk (their numbers are higher).
  std::vector<std::filesystem::path> own;
  own.reserve(next_part_ - first_part_);
  for (std::uint64_t n = first_part_; n < next_part_; ++n) own.push_back(part_file_path(final_path_, n));
  for (const SealFile& seal : seals_) plan.seals.push_back(seal.path);
  if (merged) {
    plan.parts = std::move(own);
    if (plan.parts.empty()) {
      plan.kind = FinishPlan::Kind::already_merged;
      return plan;
    }
    plan.kind = FinishPlan::Kind::append;
    plan.sources.push_back(final_path_);
    plan.sources.insert(plan.sources.end(), plan.parts.begin(), plan.parts.end());
    return plan;
  }
  plan.parts.reserve(found_.size() + own.size());
  for (const PartFile& part : found_) plan.parts.push_back(part.path);
  plan.parts.insert(plan.parts.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  if (plan.parts.empty()) return plan;
  plan.kind = FinishPlan::Kind::merge;
  plan.sources = plan.parts;
  return plan;
}

boost::asio::awaitable<Result<std::vector<RemovalFailure>, RecordingError>> PartSeries::merge(
    FinishPlan plan, std::string_view kind_word) {
  // The stream is this plan's merge when it holds exactly the parts to merge, all of them
  // written by this series from its first part on.
  std::shared_ptr<MergedStream> stream = std::move(stream_);
  std::optional<HeldPart> held;
  if (stream) {
    // The seal must be over before the stream is closed or merged around.
    if (auto sealing = stream->take_sealing()) (void)co_await sealing->join();
    held = stream->take_held();
    bool same = plan.kind == FinishPlan::Kind::merge && first_part_ == 0 && plan.parts.size() == next_part_ &&
                plan.sources == plan.parts && stream->holds(next_part_);
    for (std::uint64_t n = 0; same && n < next_part_; ++n) same = plan.parts[n] == part_file_path(final_path_, n);
    if (!same) stream.reset();
  }
  std::vector<std::filesystem::path> parts = std::move(plan.parts);
  // The run waits for the end of its recordings: these jobs go ahead of the part writes of the
  // runs still going. Moving the sealed stream into place (a rename and its folder's sync) and
  // removing the parts (whose pages may still be under writeback) wait for the device, on
  // threads of their own; a merge of the parts is encoding work, on the pool's threads.
  // A held part's file is written only when the parts are merged after all.
  std::optional<std::filesystem::path> held_path;
  if (held) held_path = held->path;
  // A run that syncs the folders of its recordings once for all of them takes the parts over.
  const files::Durability durability = end_ ? files::Durability::contents : files::Durability::synced;
  auto finish = [fs = fs_, final_path = final_path_, sources = std::move(plan.sources), kind = std::string(kind_word),
                 stream, held = std::move(held), durability]() mutable -> Result<bool, RecordingError> {
    const bool streamed = stream && stream->close(durability);
    stream.reset();
    if (streamed) return held.has_value();
    if (held) {
      if (auto written = write_held(*fs, *held); !written) return std::unexpected(std::move(written.error()));
    }
    if (auto merged = merge_part_files(*fs, final_path, sources, kind); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
    return false;
  };
  auto job = stream ? pool_->spawn_waiting(std::move(finish)) : pool_->spawn_first(std::move(finish));
  stream.reset();
  auto joined = co_await job.join();
  if (!joined) co_return std::unexpected(RecordingError::join(joined.error().message()));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  // The last part's file was never written.
  if (**joined && held_path) std::erase(parts, *held_path);
  parts.insert(parts.end(), std::make_move_iterator(plan.seals.begin()), std::make_move_iterator(plan.seals.end()));
  seals_.clear();
  if (end_) {
    end_->published(final_path_, std::move(parts));
    co_return std::vector<RemovalFailure>{};
  }
  co_return co_await remove_merged_parts(*pool_, *fs_, std::move(parts));
}

}  // namespace qv::engine::core::journal
