// The threads of the remote sessions: started, counted and joined in one place.
#include "quarvelline/engine/quant/remote/remote_client.h"

#include <pthread.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace qv::engine::quant::remote {

// Shared by the registry and its threads, so that a thread still closing its session when the
// registry goes keeps what it reports to.
struct SessionThreads::State {
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  std::size_t limit = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Entry> threads;

  void reap_locked() {
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->done) {
        if (it->thread.joinable()) it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
};

SessionThreads::SessionThreads(std::size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

SessionThreads::~SessionThreads() {
  std::lock_guard lock(state_->mutex);
  state_->reap_locked();
  for (State::Entry& e : state_->threads) {
    if (e.thread.joinable()) e.thread.detach();
  }
}

Status<> SessionThreads::start(std::string name, std::move_only_function<void()> body) {
  std::lock_guard lock(state_->mutex);
  state_->reap_locked();
  if (state_->threads.size() >= state_->limit) {
    return fail("{} remote sessions are open, the most the engine runs at once", state_->limit);
  }
  State::Entry& entry = state_->threads.emplace_back();
  State::Entry* at = &entry;
  try {
    entry.thread = std::thread([state = state_, at, name = std::move(name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
      body = nullptr;  // what the session owned goes before it counts as ended
      std::lock_guard done_lock(state->mutex);
      at->done = true;
      state->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    state_->threads.pop_back();
    return fail("{}", e.what());
  }
  return {};
}

std::size_t SessionThreads::running() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const State::Entry& e : state_->threads) n += e.done ? 0 : 1;
  return n;
}

std::size_t SessionThreads::join_all(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, within, [&] {
    for (const State::Entry& e : state_->threads) {
      if (!e.done) return false;
    }
    return true;
  });
  state_->reap_locked();
  return state_->threads.size();
}


}  // namespace qv::engine::quant::remote
