// Runs one awaitable to its end on a fresh single-threaded io_context.
#pragma once

#include <optional>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qv::testing {

template <class T, class Make>
T run_to_end(Make make) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

}  // namespace qv::testing
