// A prober that asks the running engine for /v1/health every half second on a thread of its
// own, for the tests that hold the engine under attack or load and want it to stay answering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing::e2e {

// Asks /v1/health every half second. A probe waits at most `limit` for its whole answer,
// connecting included; each is kept with the phase it fell in.
class Prober {
 public:
  struct Probe {
    std::string phase;
    std::chrono::milliseconds wait{};
    bool answered = false;
    std::string status;
  };

  Prober(std::uint16_t port, std::chrono::milliseconds limit);
  ~Prober() { stop(); }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Labels the probes from now on.
  void enter(std::string phase);
  // Whether `n` probes of the current phase have ended.
  bool probed(std::size_t n) const;
  // Waits until they have.
  void await_probes(std::size_t n) const;
  void stop();
  std::vector<Probe> probes() const;

 private:
  void run();
  Probe probe() const;

  std::uint16_t port_;
  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  mutable std::condition_variable probed_;
  std::string phase_ = "start";
  std::size_t in_phase_ = 0;
  bool stopped_ = false;
  std::vector<Probe> probes_;
  std::thread thread_;
};

}  // namespace qv::testing::e2e
