// Ports for tests that must name a port before anything binds it: a program given its port in
// its configuration, a listener with a fixed list of ports to try. Where a test can bind port 0
// and read the port back, it should; these are for where it cannot.
//
// A port found free by binding port 0, released and bound again a moment later races with
// every program on the machine: the system hands the ports of its ephemeral range to any socket
// bound to port 0 and to every outgoing connection, and under a parallel test run one of them
// takes it in between. A claimed port lies below that range, where the system hands out
// nothing, was free on 127.0.0.1 (and ::1, where there is one) at the moment of the claim, and
// stays claimed by a lock file for the life of the claiming process (of its last 512 claims),
// so that no other test of ours claims it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvelline/base/error.h"

namespace qv::testing::ports {

// `count` distinct claimed ports (at most 64 at once).
Result<std::vector<std::uint16_t>> claim(std::size_t count);

// One claimed port.
Result<std::uint16_t> claim_one();

}  // namespace qv::testing::ports
