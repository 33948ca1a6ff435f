/*
 * Measures on a background thread how quickly the engine answers a health request. The test's
 * thread and the prober's share the phase, its count, the stop flag and the kept probes, all under
 * mutex_. probed_ tells waiters that a probe ended, and wake_ cuts the pause between probes short
 * on a stop.
 */
#include "support/prober.h"

#include <algorithm>

#include "quarvelline/testing/raw_client.h"

namespace qv::testing::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The thread starts once every member it reads is in place.
Prober::Prober(std::uint16_t port, milliseconds limit) : port_(port), limit_(limit) {
  thread_ = std::thread([this] { run(); });
}

void Prober::enter(std::string phase) {
  std::lock_guard lock(mutex_);
  phase_ = std::move(phase);
  in_phase_ = 0;
}

bool Prober::probed(std::size_t n) const {
  std::lock_guard lock(mutex_);
  return in_phase_ >= n || stopped_;
}

void Prober::await_probes(std::size_t n) const {
  std::unique_lock lock(mutex_);
  probed_.wait(lock, [&] { return in_phase_ >= n || stopped_; });
}

void Prober::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  // Waits for a probe in flight to end. The check lets a test call stop itself before the
  // destructor does so again.
  if (thread_.joinable()) thread_.join();
}

std::vector<Prober::Probe> Prober::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

void Prober::run() {
  auto next = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    const std::string phase = phase_;
    lock.unlock();
    Probe p = probe();
    p.phase = phase;
    lock.lock();
    // A probe that began in "start" and ended after enter("attack") is kept under "start" and not
    // counted for "attack".
    if (p.phase == phase_) ++in_phase_;
    probes_.push_back(std::move(p));
    probed_.notify_all();
    // A probe of 200 ms is followed by the next at 500 ms; one of 1300 ms by the next at once,
    // with no burst to catch up.
    next = std::max(next + 500ms, Clock::now());
    wake_.wait_until(lock, next, [this] { return stopped_; });
  }
}

Prober::Probe Prober::probe() const {
  const auto start = Clock::now();
  const auto deadline = start + limit_;
  Probe p;
  RawClient client(port_, limit_);
  if (client.connected() && client.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const auto got = client.read_to_close(std::max(left, 1ms));
    p.status = got.bytes.substr(0, got.bytes.find("\r\n"));
    p.answered = got.closed && got.bytes.starts_with("HTTP/1.1 200 ");
  }
  const auto end = Clock::now();
  p.wait = std::chrono::duration_cast<milliseconds>(end - start);
  p.answered = p.answered && end <= deadline;
  return p;
}

}  // namespace qv::testing::e2e
