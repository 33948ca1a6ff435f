#include "quarvelline/engine/core/journal/algorithm_journal.h"

#include <exception>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "finish.h"
#include "journal_frames.h"
#include "quarvelline/base/log.h"

namespace qv::engine::core::journal {
namespace {

constexpr log::Target kLog("JOURNAL");

template <class Writer, class Done>
boost::asio::awaitable<void> finish_into(Writer& writer, std::optional<Done>& out) {
  out.emplace(co_await writer.finish());
}

// The three finishes launched at once on `strand`, and the wait for them there.
boost::asio::awaitable<void> three_on(boost::asio::any_io_executor strand, boost::asio::awaitable<void> a,
                                      boost::asio::awaitable<void> b, boost::asio::awaitable<void> c) {
  auto [order, ea, eb, ec] = co_await boost::asio::experimental::make_parallel_group(
                                 boost::asio::co_spawn(strand, std::move(a), boost::asio::deferred),
                                 boost::asio::co_spawn(strand, std::move(b), boost::asio::deferred),
                                 boost::asio::co_spawn(strand, std::move(c), boost::asio::deferred))
                                 .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  for (const std::exception_ptr& error : {ea, eb, ec}) {
    if (error) std::rethrow_exception(error);
  }
}

// Runs the three finishes at once: each merges on the blocking pool, so the journal's end costs
// its longest merge rather than the sum. They and the wait share a strand of this coroutine's
// executor: on an executor of several threads the group's launch and a finish's end would
// otherwise touch the group's state from two threads at once. A cancellation of the waiting
// coroutine is not handed on to them (they end by themselves, and the wait then ends
// cancelled): Asio hands a cancellation into another executor as a pointer into the spawned
// work's state, which the work's end may free before the pointer is used.
boost::asio::awaitable<void> all_three(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b,
                                       boost::asio::awaitable<void> c) {
  boost::asio::any_io_executor strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_await boost::asio::co_spawn(strand, three_on(strand, std::move(a), std::move(b), std::move(c)),
                                 boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                     boost::asio::use_awaitable));
}

}  // namespace

std::filesystem::path algorithm_file_path(const std::filesystem::path& storage, const Uuid& runner_id,
                                          const Uuid& run_id, const Uuid& algorithm_id) {
  return storage / "runners" / runner_id.to_string() / run_id.to_string() / (algorithm_id.to_string() + ".parquet");
}

std::filesystem::path journal_path(const std::filesystem::path& algorithm_file, std::string_view kind) {
  std::filesystem::path path = algorithm_file;
  path.replace_extension(fmt::format("{}.parquet", kind));
  return path;
}

template <class Row>
JournalWriter<Row>::JournalWriter(std::string label, const std::filesystem::path& algorithm_file,
                                  std::uint64_t first_seq, async::BlockingPool& pool, WriteBounds bounds,
                                  files::FileSystem& fs, std::size_t part_rows, std::shared_ptr<Recycler<Row>> buffers)
    : label_(std::move(label)),
      part_rows_(part_rows == 0 ? 1 : part_rows),
      recycler_(buffers ? std::move(buffers) : std::make_shared<Recycler<Row>>(part_rows_)),
      next_seq_(first_seq),
      series_(journal_path(algorithm_file, journal_kind<Row>()), pool, bounds, fs) {
  rows_ = std::make_shared<std::vector<Row>>(recycler_->take());
  series_.stream_into_final();
}

template <class Row>
void JournalWriter<Row>::flush_part() {
  if (rows_->empty()) return;
  std::shared_ptr<std::vector<Row>> rows = std::move(rows_);
  rows_ = std::make_shared<std::vector<Row>>(recycler_->take());
  sealed_ = 0;
  series_.handed(rows->size());
  series_.start_part([rows = std::move(rows), recycler = recycler_, label = label_, helpers = series_.helpers()](
                          files::FileSystem& fs, const std::filesystem::path& part, StreamSlot& slot) mutable -> Status {
    const detail::Frame frame = detail::journal_frame(std::span<const Row>(*rows));
    auto written = frame.write_part(fs, part, slot, helpers);
    // A seal write still reading the rows lets the buffer go when it is done.
    if (rows.use_count() == 1) recycler->give(std::move(*rows));
    if (!written) {
      kLog.error("{}: Error saving {} journal chunk: {}", label, journal_kind<Row>(), written.error().message());
    }
    return written;
  });
}

template <class Row>
void JournalWriter<Row>::seal() {
  if (sealed_ >= rows_->size()) return;
  const std::uint64_t offset = sealed_;
  // The rows are read where they are: they stay put while the run appends after them.
  const std::span<const Row> rows(rows_->data() + sealed_, rows_->size() - sealed_);
  sealed_ = rows_->size();
  series_.start_seal(offset, [buffer = rows_, rows, label = label_](files::FileSystem& fs,
                                                                   const std::filesystem::path& seal) -> Status {
    auto written = detail::journal_frame(rows).write(fs, seal);
    if (!written) {
      kLog.error("{}: Error saving {} journal chunk: {}", label, journal_kind<Row>(), written.error().message());
    }
    return written;
  });
}

template <class Row>
boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> JournalWriter<Row>::finish() {
  constexpr std::string_view kind = journal_kind<Row>();
  series_.finishing();
  flush_part();
  const std::string path = series_.final_path().string();
  detail::FinishVoice voice;
  voice.nothing = [&] { kLog.info("{}: {} journal recorded no rows; nothing to write.", label_, kind); };
  voice.already_merged = [&] { kLog.warn("{}: {} journal was already merged into {}.", label_, kind, path); };
  voice.appending = voice.already_merged;
  voice.merging = [&](std::size_t parts) {
    kLog.info("{}: Merging {} {} journal chunk(s) into {}", label_, parts, kind, path);
  };
  voice.not_removed = [&](const RemovalFailure& failure) {
    kLog.warn("{}: Failed to remove {} journal chunk {}: {}", label_, kind, failure.path.string(),
              failure.error.message());
  };
  auto finished = co_await detail::finish_series(series_, "journal", std::move(voice));
  recycler_->let_go(series_.pool(), std::move(*rows_));
  co_return finished;
}

template <class Row>
boost::asio::awaitable<Result<std::uint64_t, RecordingError>> JournalWriter<Row>::park() {
  series_.hurry();
  flush_part();
  if (auto parked = co_await series_.park(); !parked) co_return std::unexpected(std::move(parked.error()));
  kLog.info("{}: {} journal parked at seq {}.", label_, journal_kind<Row>(), next_seq_);
  co_return next_seq_;
}

template <class Row>
boost::asio::awaitable<Status> JournalWriter<Row>::checkpoint() {
  flush_part();
  co_return co_await series_.checkpoint();
}

template class JournalWriter<DecisionRecord>;
template class JournalWriter<OrderEvent>;
template class JournalWriter<AccountEvent>;

AlgorithmJournal::AlgorithmJournal(std::string label, const std::filesystem::path& algorithm_file,
                                   JournalSequences sequences, async::BlockingPool& pool, files::FileSystem& fs,
                                   std::size_t part_rows, const std::shared_ptr<JournalBuffers>& buffers)
    : decisions(label, algorithm_file, sequences.decisions, pool, PartWrites::kDefaultInFlight, fs, part_rows,
                buffers ? buffers->decisions : nullptr),
      orders(label, algorithm_file, sequences.orders, pool, PartWrites::kDefaultInFlight, fs, part_rows,
             buffers ? buffers->orders : nullptr),
      account(std::move(label), algorithm_file, sequences.account, pool, PartWrites::kDefaultInFlight, fs, part_rows,
              buffers ? buffers->account : nullptr) {}

AlgorithmJournal AlgorithmJournal::open(const std::filesystem::path& storage, const Uuid& runner_id,
                                        const Uuid& run_id, const Uuid& algorithm_id, JournalSequences sequences,
                                        async::BlockingPool& pool, files::FileSystem& fs, std::size_t part_rows,
                                        const std::shared_ptr<JournalBuffers>& buffers) {
  auto label = fmt::format("{}/{}/{}", runner_id.to_string(), run_id.to_string(), algorithm_id.to_string());
  // Buffers of another room than this journal's parts would grow past it, under the rows a
  // seal write reads in place.
  const bool shared = buffers && buffers->rows == part_rows;
  return AlgorithmJournal(std::move(label), algorithm_file_path(storage, runner_id, run_id, algorithm_id), sequences,
                          pool, fs, part_rows, shared ? buffers : nullptr);
}

boost::asio::awaitable<Result<AlgorithmJournal::Paths, RecordingError>> AlgorithmJournal::finish() {
  using Done = Result<std::filesystem::path, RecordingError>;
  std::optional<Done> d;
  std::optional<Done> o;
  std::optional<Done> a;
  // Every journal is finished whatever the others do; the first failure in the order
  // decisions, orders, account is the one reported.
  auto finishing = all_three(finish_into(decisions, d), finish_into(orders, o), finish_into(account, a));
  co_await std::move(finishing);
  if (!*d) co_return std::unexpected(std::move(d->error()));
  if (!*o) co_return std::unexpected(std::move(o->error()));
  if (!*a) co_return std::unexpected(std::move(a->error()));
  co_return Paths{std::move(**d), std::move(**o), std::move(**a)};
}

boost::asio::awaitable<Result<JournalSequences, RecordingError>> AlgorithmJournal::park() {
  auto d = co_await decisions.park();
  auto o = co_await orders.park();
  auto a = co_await account.park();
  if (!d) co_return std::unexpected(std::move(d.error()));
  if (!o) co_return std::unexpected(std::move(o.error()));
  if (!a) co_return std::unexpected(std::move(a.error()));
  co_return JournalSequences{*d, *o, *a};
}

boost::asio::awaitable<Status> AlgorithmJournal::checkpoint() {
  decisions.flush_part();
  orders.flush_part();
  account.flush_part();
  Status d = co_await decisions.checkpoint();
  Status o = co_await orders.checkpoint();
  Status a = co_await account.checkpoint();
  if (!d) co_return d;
  if (!o) co_return o;
  co_return a;
}

}  // namespace qv::engine::core::journal
