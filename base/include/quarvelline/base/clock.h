#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// The time source every component is handed; no component reads the real clock itself.
// Tests pass a ManualClock and move it by hand.
struct Clock {
  virtual ~Clock() = default;
  virtual UtcMillis now_utc() const = 0;
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  UtcMillis now_utc() const override;
  std::chrono::steady_clock::time_point now_steady() const override;

  // One shared instance for the program's entry point to hand out.
  static const SystemClock& instance();
};

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcMillis start = UtcMillis{}) : utc_(start) {}

  UtcMillis now_utc() const override { return utc_; }
  std::chrono::steady_clock::time_point now_steady() const override { return steady_; }

  void advance(std::chrono::milliseconds by) {
    utc_ += by;
    steady_ += by;
  }
  void set_utc(UtcMillis at) { utc_ = at; }

 private:
  UtcMillis utc_;
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace qv
