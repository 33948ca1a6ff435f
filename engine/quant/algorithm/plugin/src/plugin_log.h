// The log target of the plug-in library, its validation and its adapter.
#pragma once

#include "quarvelline/base/log.h"

namespace qv::engine::quant::algorithm::plugin {

inline constexpr qv::log::Target kPluginLog{"ALGORITHM"};

}  // namespace qv::engine::quant::algorithm::plugin
