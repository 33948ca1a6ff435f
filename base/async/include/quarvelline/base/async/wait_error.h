#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "quarvelline/base/error_table.h"

namespace qv::async {

enum class WaitErrorKind : std::uint8_t { closed, cancelled, timed_out, lagged, empty, full };

// Why a wait, a receive or a send did not deliver. `lagged` carries the number of
// broadcast events the receiver lost; the other kinds carry nothing.
class WaitError : public TabledError<WaitError, WaitErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::closed, "channel closed"},
      Form{Kind::cancelled, "wait cancelled"},
      Form{Kind::timed_out, "wait timed out"},
      Form{Kind::lagged, "receiver lagged behind by {} events"},
      Form{Kind::empty, "channel empty"},
      Form{Kind::full, "channel full"},
  };

  static WaitError closed() { return {of<Kind::closed>}; }
  static WaitError cancelled() { return {of<Kind::cancelled>}; }
  static WaitError timed_out() { return {of<Kind::timed_out>}; }
  static WaitError lagged(std::uint64_t missed) {
    WaitError e{of<Kind::lagged>, missed};
    e.missed_ = missed;
    return e;
  }
  static WaitError empty() { return {of<Kind::empty>}; }
  static WaitError full() { return {of<Kind::full>}; }

  // Events lost by a lagging broadcast receiver; 0 for every other kind.
  std::uint64_t missed() const noexcept { return missed_; }

  bool is_closed() const noexcept { return kind() == Kind::closed; }
  bool is_cancelled() const noexcept { return kind() == Kind::cancelled; }
  bool is_timed_out() const noexcept { return kind() == Kind::timed_out; }
  bool is_lagged() const noexcept { return kind() == Kind::lagged; }

  friend bool operator==(const WaitError&, const WaitError&) = default;

 private:
  using TabledError::TabledError;

  std::uint64_t missed_ = 0;
};

}  // namespace qv::async
