#pragma once

#include <cstdint>
#include <string>

namespace qv::async {

// Why a wait, a receive or a send did not deliver. `lagged` carries the number of
// broadcast events the receiver lost; the other kinds carry nothing.
class WaitError {
 public:
  enum class Kind : std::uint8_t { closed, cancelled, timed_out, lagged, empty, full };

  static WaitError closed() { return WaitError(Kind::closed, 0); }
  static WaitError cancelled() { return WaitError(Kind::cancelled, 0); }
  static WaitError timed_out() { return WaitError(Kind::timed_out, 0); }
  static WaitError lagged(std::uint64_t missed) { return WaitError(Kind::lagged, missed); }
  static WaitError empty() { return WaitError(Kind::empty, 0); }
  static WaitError full() { return WaitError(Kind::full, 0); }

  Kind kind() const noexcept { return kind_; }
  // Events lost by a lagging broadcast receiver; 0 for every other kind.
  std::uint64_t missed() const noexcept { return missed_; }

  bool is_closed() const noexcept { return kind_ == Kind::closed; }
  bool is_cancelled() const noexcept { return kind_ == Kind::cancelled; }
  bool is_timed_out() const noexcept { return kind_ == Kind::timed_out; }
  bool is_lagged() const noexcept { return kind_ == Kind::lagged; }

  std::string message() const;

  friend bool operator==(const WaitError&, const WaitError&) = default;

 private:
  WaitError(Kind kind, std::uint64_t missed) : kind_(kind), missed_(missed) {}

  Kind kind_;
  std::uint64_t missed_;
};

}  // namespace qv::async
