// The log target of the remote subsystem.
#pragma once

#include "quarvelline/base/log.h"

namespace qv::engine::quant::remote {

inline constexpr qv::log::Target remote_log{"ALGORITHM"};

}  // namespace qv::engine::quant::remote
