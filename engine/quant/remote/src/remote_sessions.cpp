// The registry of the remote sessions: how many are open, and the runtime that runs their
// duties between calls.
#include "session_state.h"

namespace qv::engine::quant::remote {

// The limit check and the insertion happen under one lock, so two callers racing for the last
// place cannot both get it. With a limit of 2 and two sessions open, the third is refused until
// ended() erases a key.
Result<std::uint64_t> RemoteSessions::State::admit(std::function<void()> abandon) {
  std::lock_guard lock(mutex);
  if (abandoned) return fail("the engine is shutting down");
  if (open.size() >= limit) return fail("{} remote sessions are open, the most the engine runs at once", limit);
  const std::uint64_t key = next_key++;
  open.emplace(key, std::move(abandon));
  return key;
}

void RemoteSessions::State::ended(std::uint64_t key) {
  std::lock_guard lock(mutex);
  open.erase(key);
  changed.notify_all();
}

RemoteSessions::RemoteSessions(async::Runtime& runtime, std::size_t limit) : state_(std::make_shared<State>()) {
  state_->limit = limit;
  state_->executor = runtime.executor();
  state_->pool = &runtime.blocking();
}

RemoteSessions::~RemoteSessions() = default;

std::size_t RemoteSessions::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

std::size_t RemoteSessions::join_all(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  // The wait gives up the mutex, which lets ended() erase and notify meanwhile; a timeout shows as
  // a count above 0.
  state_->changed.wait_for(lock, within, [&] { return state_->open.empty(); });
  return state_->open.size();
}

void RemoteSessions::abandon() {
  // The callbacks are copied under the lock and run after it is released: one that led to ended()
  // on this thread would otherwise lock the same mutex twice.
  std::vector<std::function<void()>> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    for (auto& [key, abandon] : state_->open) left.push_back(abandon);
  }
  for (const auto& abandon : left) abandon();
}

}  // namespace qv::engine::quant::remote
