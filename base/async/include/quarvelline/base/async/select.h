#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "quarvelline/base/async/asio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "quarvelline/base/random.h"

namespace qv::async {

// Waits for the first of two or three waits and cancels the others (waiting until they
// have wound down). The result holds the winner's value at the winner's index.
//
// A losing branch that had already finished is thrown away with its result, so hand it
// waits that consume nothing: ready(), changed(), a sleep. Then take the item from the
// winner (try_recv, borrow_and_update) after the select.
//
// Run the branches of one select on one strand (a task of Runtime::spawn is).

namespace detail {

template <std::size_t I, class V, class T>
boost::asio::awaitable<void> tagged(boost::asio::awaitable<T> op, std::optional<V>* out) {
  out->emplace(std::in_place_index<I>, co_await std::move(op));
}

// Launches the branches in `order` (a permutation of their indexes) and returns the
// value of the first to finish; the others are cancelled and waited for.
template <class V, std::size_t... I, class... Ts>
boost::asio::awaitable<V> first_of(std::array<std::size_t, sizeof...(Ts)> order, std::index_sequence<I...>,
                                   boost::asio::awaitable<Ts>... ops) {
  constexpr std::size_t count = sizeof...(Ts);
  std::array<std::optional<V>, count> results;
  std::array<boost::asio::awaitable<void>, count> branches{tagged<I, V>(std::move(ops), &results[I])...};
  auto ex = co_await boost::asio::this_coro::executor;
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(ex, std::move(branches[order[I]]), boost::asio::deferred)...);
  // (completion order by launch position, then the exception of each launch)
  auto outcome = co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  const std::size_t launched = std::get<0>(outcome)[0];
  std::exception_ptr error;
  ((I == launched ? (error = std::get<1 + I>(outcome), 0) : 0), ...);
  if (error) std::rethrow_exception(error);
  co_return std::move(*results[order[launched]]);
}

template <std::size_t N>
std::array<std::size_t, N> shuffled(RandomSource& random) {
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  for (std::size_t i = N - 1; i > 0; --i) {
    const auto j = static_cast<std::size_t>(random.next_u64() % (i + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

template <std::size_t N>
std::array<std::size_t, N> in_order() {
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  return order;
}

}  // namespace detail

// The branches start in a random order each time, so that when several are ready at
// once none is always preferred.
template <class A, class B>
boost::asio::awaitable<std::variant<A, B>> select(RandomSource& random, boost::asio::awaitable<A> a,
                                                  boost::asio::awaitable<B> b) {
  return detail::first_of<std::variant<A, B>>(detail::shuffled<2>(random), std::make_index_sequence<2>{},
                                              std::move(a), std::move(b));
}

template <class A, class B, class C>
boost::asio::awaitable<std::variant<A, B, C>> select(RandomSource& random, boost::asio::awaitable<A> a,
                                                     boost::asio::awaitable<B> b, boost::asio::awaitable<C> c) {
  return detail::first_of<std::variant<A, B, C>>(detail::shuffled<3>(random), std::make_index_sequence<3>{},
                                                 std::move(a), std::move(b), std::move(c));
}

// The branches start in the order given: when several are ready at once the first
// listed wins.
template <class A, class B>
boost::asio::awaitable<std::variant<A, B>> select_biased(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  return detail::first_of<std::variant<A, B>>(detail::in_order<2>(), std::make_index_sequence<2>{}, std::move(a),
                                              std::move(b));
}

template <class A, class B, class C>
boost::asio::awaitable<std::variant<A, B, C>> select_biased(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b,
                                                            boost::asio::awaitable<C> c) {
  return detail::first_of<std::variant<A, B, C>>(detail::in_order<3>(), std::make_index_sequence<3>{}, std::move(a),
                                                 std::move(b), std::move(c));
}

}  // namespace qv::async
