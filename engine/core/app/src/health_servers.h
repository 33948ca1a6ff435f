// engine/core/app/src/health_servers.h
#pragma once

#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/engine/core/app/application.h"

namespace qv::engine::app {

// The engine's servers when no API is linked in: one HTTP server per configured address that
// answers GET /v1/health and nothing else, with the API servers' start, listening and end lines.
std::unique_ptr<Servers> make_health_servers(std::shared_ptr<const AppState> state, async::Runtime& runtime);

}  // namespace qv::engine::app
