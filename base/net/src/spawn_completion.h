// The completion of a task spawned with a cancellation signal bound to it. Internal: used by
// http_server.cpp and h2_session.cpp.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace qv::net::detail {

// A co_spawn completion handler that runs `done`, and keeps `owner` (which holds the task's
// cancellation signal) until the task has fully unwound: Asio's task touches the signal's slot in
// its very last step, after its completion handler ran, so the owner is let go of in a handler of
// its own, queued on `executor` behind that step.
template <class Owner, class Done>
auto held_until_unwound(boost::asio::any_io_executor executor, std::shared_ptr<Owner> owner, Done done) {
  return [executor = std::move(executor), owner = std::move(owner), done = std::move(done)](std::exception_ptr) mutable {
    done();
    boost::asio::post(executor, [owner = std::move(owner)] {});
  };
}

}  // namespace qv::net::detail
