#pragma once

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>

namespace qv::async {

class BlockingPool;

// The blocking pool of the runtime whose scheduler runs `executor` (a strand of it, or the
// scheduler itself), for the work that code on that loop must do off its threads, such as a
// host-name lookup; none for a loop that no runtime runs, or once its runtime has shut down.
BlockingPool* blocking_pool_of(const boost::asio::any_io_executor& executor);

}  // namespace qv::async
