#pragma once

#include <expected>
#include <utility>
#include <variant>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/select.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/async/wait_error.h"
#include "quarvelline/base/error.h"

namespace qv::async {

namespace detail {

// `op` against a sleep until `deadline`; a finished `op` gives its result as a `Result`.
template <class Result, class Op>
boost::asio::awaitable<Result> race_deadline(Timers& timers, Timers::TimePoint deadline, Op op) {
  auto first = co_await select_biased(std::move(op), timers.sleep_until(deadline));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  const WaitStatus& slept = std::get<1>(first);
  if (!slept) co_return std::unexpected(slept.error());
  co_return std::unexpected(WaitError::timed_out());
}

}  // namespace detail

// Runs `op` until `deadline` on `timers`: past it `op` is cancelled (and its
// registration released) and the result is `timed_out`; `cancelled` when the waiting
// task is cancelled first. A wait that already fails with WaitError keeps its own
// error; any other result comes back as the value.
template <class T>
boost::asio::awaitable<Result<T, WaitError>> with_deadline(Timers& timers, Timers::TimePoint deadline,
                                                                  boost::asio::awaitable<Result<T, WaitError>> op) {
  return detail::race_deadline<Result<T, WaitError>>(timers, deadline, std::move(op));
}

template <class T>
boost::asio::awaitable<Result<T, WaitError>> with_deadline(Timers& timers, Timers::TimePoint deadline,
                                                                  boost::asio::awaitable<T> op) {
  return detail::race_deadline<Result<T, WaitError>>(timers, deadline, std::move(op));
}

template <class T>
auto with_timeout(Timers& timers, Timers::Duration timeout, boost::asio::awaitable<T> op) {
  return with_deadline(timers, timers.deadline_after(timeout), std::move(op));
}

}  // namespace qv::async
