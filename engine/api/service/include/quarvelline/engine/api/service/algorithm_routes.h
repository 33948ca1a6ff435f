#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/quant/algorithm/factory.h"

namespace qv::engine::api::service {

// The listing of GET algorithms: every definition the factory holds with `available` (whether
// it has a constructor), sorted by name in byte order (stable), as one JSON array.
std::string algorithm_listing(const quant::algorithm::AlgorithmFactory& factory);

// The handler of the listing, read under the factory's read lock; the route table mounts it.
Handler algorithm_list_handler(async::RwLock<quant::algorithm::AlgorithmFactory> factory);

}  // namespace qv::engine::api::service
