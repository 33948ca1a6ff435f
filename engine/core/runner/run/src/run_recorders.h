#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/journal/broker_timeline.h"
#include "quarvelline/engine/core/journal/feed_record.h"
#include "quarvelline/engine/core/journal/indicator_timeline.h"
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"

namespace qv::engine::core::runner::run {

// The recordings of one run, by instance: each opened at its first record, merged into its
// files when the run ends (finish) or left in parts for the resumed run (park). Holds what a
// resumed run takes up again per instance (journal sequences, timeline baseline). Not
// synchronised: a caller that opens recorders from several threads locks around the opening.
class RunRecorders {
 public:
  // What the pause hands on per instance: the timelines' baselines and the journals' sequences.
  struct Parked {
    std::map<AlgorithmInstanceId, std::optional<double>> baselines;
    std::map<AlgorithmInstanceId, journal::JournalSequences> sequences;
    std::map<std::string, std::uint64_t> recordings;  // the rows each recording holds (recorded_rows)
  };

  // The prefix names the run in log lines ("<runner>/<run>"). `services` outlives the recorders.
  RunRecorders(const ExecutionContext& context, const RunServices& services, std::string prefix)
      : ctx_(context), services_(services), prefix_(std::move(prefix)) {}

  // What the paused run had recorded, taken up before the first recorder opens.
  void take_up(const RunState& state);
  // The rows the paused run's recordings hold, by recording (RunCheckpoint::recordings).
  void take_up_rows(std::map<std::string, std::uint64_t> rows) { rows_before_ = std::move(rows); }
  // The rows every recording holds now (those from before the pause, and those given to its
  // recorders since, in parts, seal files or buffered), by its file in the run's folder.
  std::map<std::string, std::uint64_t> recorded_rows() const;

  // A checkpoint of the run: every recorder seals the rows it holds that no part or seal file
  // holds yet, and once those writes and every part write started before them have ended,
  // `record` (the run's steps and results here) is written with recorded_rows() as the run's
  // checkpoint.json, on the blocking pool while the run goes on; the seal files whose rows a
  // part holds by then go after it. A failed write leaves the last checkpoint as it was.
  // false: the last checkpoint is still being written, and nothing was sealed.
  bool seal(records::RunCheckpoint record);
  // Awaits the checkpoint being written, if any.
  boost::asio::awaitable<void> settle_checkpoint();
  // After finish(): the rows every recording held at the end.
  const std::map<std::string, std::uint64_t>& ended_rows() const { return ended_rows_; }

  journal::AlgorithmJournal& journal(const AlgorithmInstanceId& id);
  journal::BrokerTimeline& timeline(const AlgorithmInstanceId& account);
  journal::IndicatorTimeline& indicators(const AlgorithmInstanceId& id, AlgorithmInstance& instance);
  journal::FeedRecord& feed(const Uuid& source);

  // The baseline the paused run's timeline of `id` had (none: none, or a fresh instance).
  std::optional<double> saved_baseline(const AlgorithmInstanceId& id) const {
    auto it = saved_.find(id);
    return it == saved_.end() ? std::nullopt : it->second.baseline;
  }
  bool has_saved(const AlgorithmInstanceId& id) const { return saved_.contains(id); }
  journal::JournalSequences saved_sequences(const AlgorithmInstanceId& id) const {
    auto it = saved_.find(id);
    return it == saved_.end() ? journal::JournalSequences{} : it->second.sequences;
  }

  // Merges every recording (timelines, journals and indicator series at once on the blocking
  // pool, then the feeds) and logs each outcome in that order; the first failure, if any.
  boost::asio::awaitable<std::optional<records::RunnerError>> finish();
  // Writes what is buffered and leaves every part for the resumed run. Every recorder is
  // parked before the first failure is reported.
  boost::asio::awaitable<Result<Parked, records::RunnerError>> park();
  // Along a live run: every recorder's buffered rows are written as parts (all at once on the
  // blocking pool), and every part written so far is awaited and synced; the recorders go on
  // recording. The first failure, if any: a failed write is answered again when the run ends.
  boost::asio::awaitable<std::optional<records::RunnerError>> checkpoint();

 private:
  struct Saved {
    std::optional<double> baseline;
    journal::JournalSequences sequences;
  };

  // The places for part writes of each recorder: the timeline and the indicator series of every
  // instance fill a row each step, and share the run's places; their parts are sized to the
  // run's steps (a short run's last parts are small).
  journal::WriteBounds write_bounds() const {
    return journal::WriteBounds::shared_by(2 * ctx_.algorithms.size())
        .with_rows(journal::part_rows_for_steps(ctx_.steps_total));
  }
  // A journal's rows per part: those of the run's steps, fewer in a run of many instances.
  std::size_t journal_part_rows() const {
    return std::min(journal::AlgorithmJournal::part_rows_for(ctx_.algorithms.size()),
                    journal::journal_part_rows_for_steps(ctx_.steps_total));
  }

  // A new recorder in `recorders` under `key`: its own arguments, then the blocking pool, the
  // bound on its part writes and the file system, which every recorder takes last.
  template <class Map, class... Args>
  typename Map::iterator opened(Map& recorders, const typename Map::key_type& key, Args&&... args) {
    return recorders
        .try_emplace(key, std::forward<Args>(args)..., *services_.blocking, write_bounds(), *services_.file_system)
        .first;
  }

  // A recording's file as checkpoint.json names it: its path in the run's folder.
  std::string recording_name(const std::filesystem::path& path) const;

  const ExecutionContext& ctx_;
  const RunServices& services_;
  std::string prefix_;
  std::map<AlgorithmInstanceId, Saved> saved_;
  std::map<std::string, std::uint64_t> rows_before_;
  std::map<std::string, std::uint64_t> ended_rows_;
  std::optional<async::BlockingJob<void>> checkpointing_;  // the last checkpoint's record being written
  std::map<AlgorithmInstanceId, journal::BrokerTimeline> timelines_;
  std::map<AlgorithmInstanceId, journal::AlgorithmJournal> journals_;
  std::shared_ptr<journal::JournalBuffers> journal_buffers_;  // the buffers of every journal's parts
  std::map<AlgorithmInstanceId, journal::IndicatorTimeline> indicators_;
  std::map<Uuid, journal::FeedRecord> feeds_;  // live runs: what each source delivered
};

}  // namespace qv::engine::core::runner::run
