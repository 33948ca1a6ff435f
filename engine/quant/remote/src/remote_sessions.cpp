// The registry of the remote sessions: how many are open, and the runtime that runs their
// duties between calls.
#include "session_state.h"

namespace qv::engine::quant::remote {

Status<> RemoteSessions::State::admit() {
  std::lock_guard lock(mutex);
  if (open >= limit) return fail("{} remote sessions are open, the most the engine runs at once", limit);
  ++open;
  return {};
}

void RemoteSessions::State::ended() {
  std::lock_guard lock(mutex);
  --open;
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
  return state_->open;
}

std::size_t RemoteSessions::join_all(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, within, [&] { return state_->open == 0; });
  return state_->open;
}

}  // namespace qv::engine::quant::remote
