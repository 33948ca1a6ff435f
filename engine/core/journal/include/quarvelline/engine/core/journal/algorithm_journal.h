#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/journal/journal_files.h"
#include "quarvelline/engine/core/journal/part_series.h"
#include "quarvelline/engine/core/journal/records.h"

namespace qv::engine::core::journal {

// One journal of one algorithm instance: stamps each row with the next sequence number,
// buffers `part_rows` rows (10,000 unless told) and writes each full buffer as a part file on
// the blocking pool; at the
// end of the run merges the parts into the journal file (finish) or leaves them for the
// resumed run (park). Used from the run's task only.
template <class Row>
class JournalWriter {
 public:
  // The buffers of its parts come from `buffers` and go back there once written (a recycler of
  // its own when none is given: one shared with other journals must make buffers of room for
  // `part_rows` rows).
  JournalWriter(std::string label, const std::filesystem::path& algorithm_file_path, std::uint64_t first_seq,
                async::BlockingPool& pool, WriteBounds bounds,
                files::FileSystem& fs, std::size_t part_rows = kPartRows,
                std::shared_ptr<Recycler<Row>> buffers = nullptr);

  // Never fails; blocks only when two earlier parts are still being written.
  void record(Row row) {
    row.seq = next_seq_++;
    rows_->push_back(std::move(row));
    if (rows_->size() >= part_rows_) flush_part();
  }
  // Starts the write of the buffered rows as the next part, if there are any.
  void flush_part();
  // A checkpoint of the run: the rows buffered since the last part or seal, if any, written as
  // a seal file (PartSeries::start_seal).
  void seal();
  // The rows given to this writer: in parts (written or being written) and buffered.
  std::uint64_t rows_recorded() const { return series_.rows_handed() + rows_->size(); }
  PartSeries& series() { return series_; }

  // End of the run: writes the last part, awaits every write, merges the parts into the
  // journal file and removes them. Answers the journal's path (also when nothing was written).
  boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> finish();
  // Pause: writes the last part and awaits every write; the parts stay. Answers the next
  // sequence number.
  boost::asio::awaitable<Result<std::uint64_t, RecordingError>> park();
  // Along a live run: writes the buffered rows as the next part and awaits every part written
  // so far, synced (PartSeries::checkpoint).
  boost::asio::awaitable<Status> checkpoint();

  const std::filesystem::path& path() const { return series_.final_path(); }
  std::uint64_t next_seq() const { return next_seq_; }
  std::uint64_t next_part() const { return series_.next_part(); }

 private:
  std::string label_;
  std::size_t part_rows_;
  std::shared_ptr<Recycler<Row>> recycler_;
  // The buffer, shared with the seal writes that read its rows in place: the rows they read
  // stay as they are while later ones are appended (the buffer never grows past its room), and
  // a buffer goes back to the recycler only once no seal write holds it.
  std::shared_ptr<std::vector<Row>> rows_;
  std::size_t sealed_ = 0;  // the buffered rows that a seal file holds
  std::uint64_t next_seq_;
  PartSeries series_;
};

// The buffers of journal parts that the journals of one run share, one recycler a kind of row:
// a journal fills a part slowly (an order's events, a decision now and then), so a buffer of its
// own waiting for its next part would lie idle most of the run, for each of a sweep's hundred
// instances; shared, a written part's buffer goes to whichever journal of the run fills a part
// next.
struct JournalBuffers {
  explicit JournalBuffers(std::size_t part_rows)
      : decisions(std::make_shared<Recycler<DecisionRecord>>(part_rows)),
        orders(std::make_shared<Recycler<OrderEvent>>(part_rows)),
        account(std::make_shared<Recycler<AccountEvent>>(part_rows)),
        rows(part_rows) {}
  std::shared_ptr<Recycler<DecisionRecord>> decisions;
  std::shared_ptr<Recycler<OrderEvent>> orders;
  std::shared_ptr<Recycler<AccountEvent>> account;
  std::size_t rows;  // a part's, the room of every buffer
};

// The three journals of one algorithm instance.
class AlgorithmJournal {
 public:
  // Lists the parts on disk (so numbering continues) and touches nothing else. The journals
  // write through `fs`, which must outlive them. Their buffers come from `buffers` when given
  // (whose rows per part are then the journals').
  static AlgorithmJournal open(const std::filesystem::path& storage, const Uuid& runner_id, const Uuid& run_id,
                               const Uuid& algorithm_id, JournalSequences sequences, async::BlockingPool& pool,
                               files::FileSystem& fs, std::size_t part_rows = kPartRows,
                               const std::shared_ptr<JournalBuffers>& buffers = nullptr);

  // The rows of a journal part for a run of `instances` instances: a journal's rows are large
  // (an order event holds some 400 bytes), and every instance fills a buffer of each of its
  // three journals, so a run of many instances (a parameter sweep) writes smaller parts
  // instead of holding as many megabytes again per instance. Ten or fewer keep kPartRows.
  static constexpr std::size_t kFewestPartRows = journal::kFewestPartRows;
  static constexpr std::size_t part_rows_for(std::size_t instances) {
    constexpr std::size_t kShared = 10 * kPartRows;
    const std::size_t rows = instances == 0 ? kPartRows : kShared / instances;
    return rows >= kPartRows ? kPartRows : rows <= kFewestPartRows ? kFewestPartRows : rows;
  }

  struct Paths {
    std::filesystem::path decisions;
    std::filesystem::path orders;
    std::filesystem::path account;
  };
  // Finishes the decisions, orders and account journals in this order, each whatever the
  // others gave; the first failure in that order, or the three paths.
  boost::asio::awaitable<Result<Paths, RecordingError>> finish();
  // Parks the three journals in the same order; the first failure, or the next sequence numbers.
  boost::asio::awaitable<Result<JournalSequences, RecordingError>> park();
  // The three journals' checkpoints, their parts written at once; the first failure in the
  // order decisions, orders, account.
  boost::asio::awaitable<Status> checkpoint();
  // Seals the three journals (JournalWriter::seal).
  void seal() {
    decisions.seal();
    orders.seal();
    account.seal();
  }

  JournalWriter<DecisionRecord> decisions;
  JournalWriter<OrderEvent> orders;
  JournalWriter<AccountEvent> account;

 private:
  AlgorithmJournal(std::string label, const std::filesystem::path& algorithm_file, JournalSequences sequences,
                   async::BlockingPool& pool, files::FileSystem& fs, std::size_t part_rows,
                   const std::shared_ptr<JournalBuffers>& buffers);
};

extern template class JournalWriter<DecisionRecord>;
extern template class JournalWriter<OrderEvent>;
extern template class JournalWriter<AccountEvent>;

}  // namespace qv::engine::core::journal
