// The log targets of the plug-in catalogue (ALGORITHM) and of the build job (API).
#pragma once

#include "quarvelline/base/log.h"

namespace qv::engine::core::plugins {

inline constexpr qv::log::Target kPluginsLog{"ALGORITHM"};
inline constexpr qv::log::Target kBuildLog{"API"};

}  // namespace qv::engine::core::plugins
