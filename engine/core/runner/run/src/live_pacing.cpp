#include "quarvelline/base/async/select.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "run.h"
#include "warm_up.h"

namespace qv::engine::core::runner::run {

using records::RunnerError;

std::map<Uuid, sdk::market::TickerId> Run::source_tickers() const {
  std::map<Uuid, sdk::market::TickerId> tickers;
  for (const auto& [id, source] : ctx_.data_sources) tickers.emplace(id, source.ticker);
  return tickers;
}

// A run that follows a live feed starts with its indicators fed from the store; a run that
// replays history has no warm-up and leaves the statuses as they were.
boost::asio::awaitable<void> Run::warm_up_indicators() {
  std::vector<WarmUpSeries> series;
  for (auto& [id, source] : ctx_.data_sources) {
    if (source.source.live()) series.push_back(WarmUpSeries{id, source.ticker, source.interval});
  }
  if (series.empty()) co_return;
  const Instant end = ctx_.history_end.value_or(Instant(services_.clock->now_utc()));
  const quant::data::DataServices data = services_.sources.data;
  const std::optional<std::string> credentials = ctx_.caller_credentials;
  const quant::data::DataEventSink progress = progress_sink();
  WarmUpReader read = [data, credentials, progress](const WarmUpSeries& s, std::int64_t count,
                                                    Instant until) -> boost::asio::awaitable<Result<std::vector<sdk::quant::OHLC>, std::string>> {
    auto reading = quant::data::DataSet::prepare_for_warm_up(data, credentials, progress, s.ticker, s.interval, count,
                                                              until);
    co_return co_await std::move(reading);
  };
  auto warming = warm_up(ctx_.algorithms, series, source_tickers(), end, read, prefix_,
                         [this](std::string message) { publish(RunEvent::Update{std::move(message)}); });
  std::map<AlgorithmInstanceId, WarmUpStatus> statuses = co_await std::move(warming);
  ctx_.warm_up = statuses;
  if (services_.live_history) {
    auto guard = services_.live_history->write();
    if (!guard->poisoned) guard->warm_up = std::move(statuses);
  }
}

boost::asio::awaitable<Status<RunnerError>> Run::wait_for_tick() {
  const std::int64_t now = services_.clock->now_utc().time_since_epoch().count();
  const std::int64_t tick = pacing_->next_start(pacing_->floor(now));
  const std::int64_t wait = std::max<std::int64_t>(0, tick + 2000 - now);
  async::Timers& timers = *services_.timers;  // a live run has them (run_execution)
  if (control_open_) {
    auto sleeping = timers.sleep_for(std::chrono::milliseconds(wait));
    auto changing = control_.changed();
    auto selecting = async::select(*random_, std::move(sleeping), std::move(changing));
    auto outcome = co_await std::move(selecting);
    if (outcome.index() == 1) {
      const async::WaitStatus& changed = std::get<1>(outcome);
      // Without writers only the timer can end a wait.
      if (!changed && changed.error().is_closed()) control_open_ = false;
      if (!changed && !changed.error().is_closed()) co_return std::unexpected(RunnerError::cancelled());
      co_return Status<RunnerError>{};
    }
    if (!std::get<0>(outcome)) co_return std::unexpected(RunnerError::cancelled());
  } else {
    auto sleeping = timers.sleep_for(std::chrono::milliseconds(wait));
    if (auto slept = co_await std::move(sleeping); !slept) co_return std::unexpected(RunnerError::cancelled());
  }
  ticked_ = true;
  last_tick_ms_ = tick;
  co_return Status<RunnerError>{};
}

boost::asio::awaitable<void> Run::write_parts_if_due() {
  constexpr std::int64_t kEveryMs = 3'600'000;
  if (ctx_.steps_completed == steps_at_parts_) co_return;  // nothing recorded since
  const std::int64_t now = services_.clock->now_utc().time_since_epoch().count();
  if (parts_written_ms_ && now - *parts_written_ms_ < kEveryMs) co_return;
  parts_written_ms_ = now;
  steps_at_parts_ = ctx_.steps_completed;
  if (auto failure = co_await recorders_.checkpoint()) {
    // The run goes on; a write that failed fails the run's end as well.
    kExec.error("{}: Failed to write the recorded rows as parts after {} steps: {}", prefix_, ctx_.steps_completed,
                failure->message());
    co_return;
  }
  // The parts are durable: so is the checkpoint that counts their rows, which a run the engine
  // does not live to end is brought back to.
  records::RunCheckpoint checkpoint = checkpoint_at(ctx_.steps_completed);
  checkpoint.recordings = recorders_.recorded_rows();
  auto writing = services_.blocking->spawn_waiting(
      [fs = services_.file_system, folder = records::run_directory(services_.storage, ctx_.runner_id, ctx_.run_id),
       checkpoint = std::move(checkpoint)] {
        return records::save_run_checkpoint(*fs, checkpoint, folder, files::Durability::synced);
      });
  if (auto written = co_await writing.join(); !written || !*written) {
    kExec.error("{}: Failed to write the checkpoint after {} steps: {}", prefix_, ctx_.steps_completed,
                !written ? written.error().message() : written->error().message());
    co_return;
  }
  kExec.info("{}: Recorded rows written as parts after {} steps", prefix_, ctx_.steps_completed);
}

void Run::record_feeds() {
  for (const CandleFeed::Slot& slot : feed_.slots()) {
    if (slot.taken != nullptr) recorders_.feed(slot.id).record(*slot.taken);
  }
}

boost::asio::awaitable<void> Run::publish_step() {
  LiveStep step = std::move(*step_event_);
  step_event_.reset();
  if (services_.live_history) {
    // The history's copy is made before the lock: the lock is held for the push alone.
    LiveStep kept = step;
    auto guard = services_.live_history->write();
    // A history whose recording broke half-way is skipped.
    if (!guard->poisoned) guard->push(std::move(kept));
  }
  publish_body(RunEvent::Step{std::move(step)});
  co_return;
}

boost::asio::awaitable<void> Run::record_live_events() {
  if (!services_.live_history || (live_orders_.empty() && live_accounts_.empty())) co_return;
  {
    auto guard = services_.live_history->write();
    if (!guard->poisoned) {
      for (broker::OrderEvent& e : live_orders_) guard->order_events.push_back(std::move(e));
      for (broker::AccountEvent& e : live_accounts_) guard->account_events.push_back(std::move(e));
    }
  }
  live_orders_.clear();
  live_accounts_.clear();
}

}  // namespace qv::engine::core::runner::run
