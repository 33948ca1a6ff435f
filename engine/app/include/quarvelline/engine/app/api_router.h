#pragma once

#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/engine/core/state/app_state.h"
#include "quarvelline/engine/core/state/application_error.h"

namespace qv::engine::app {

// The handlers of every API area over the finished state. A part that cannot be built is the
// error (an invalid operation; "Failed to load asset catalog: {}" for the catalogue).
Result<api::routes::ApiHandlers, core::state::ApplicationError> api_handlers(const core::state::AppState& state, async::Runtime& runtime);

// The program's router over the finished state: the route table over api_handlers(), mounted
// whole. A route that cannot be mounted is the error (an invalid operation).
Result<std::shared_ptr<const api::service::Router>, core::state::ApplicationError> build_api_router(const core::state::AppState& state,
                                                                                    async::Runtime& runtime);

}  // namespace qv::engine::app
