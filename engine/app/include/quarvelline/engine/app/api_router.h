// engine/app/include/quarvelline/engine/app/api_router.h
#pragma once

#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/api/core/router.h"
#include "quarvelline/engine/core/state/app_state.h"
#include "quarvelline/engine/core/state/application_error.h"

namespace qv::engine::app {

// The program's router over the finished state: every route table the engine serves, in its
// mount order. The first table that cannot be added is the error (an invalid operation).
Result<std::shared_ptr<const api::Router>, state::ApplicationError> build_api_router(const state::AppState& state,
                                                                                    async::Runtime& runtime);

}  // namespace qv::engine::app
