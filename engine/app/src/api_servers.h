#pragma once

#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/engine/api/service/info_routes.h"
#include "quarvelline/engine/app/application.h"

namespace qv::engine::app {

// The build constants as the info route reports them.
api::service::BuildInfo api_build_info();

// The engine's API servers over the finished state: the router with every route table, then one
// server per configured address, sharing one server handle.
std::unique_ptr<Servers> make_api_servers(std::shared_ptr<const AppState> state, async::Runtime& runtime);

}  // namespace qv::engine::app
