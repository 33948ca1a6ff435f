#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <memory>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/core/repository/repository_controller.h"
#include "quarvelline/sdk/market/ids.h"
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/interval_json.h"

namespace qv::engine::api::repository {

// The body of POST /repository: a range of one ticker at one interval to make available on
// disk. Read from its object or from the array of its four values.
struct CreateRepositoryRequest {
  sdk::market::TickerId ticker;
  sdk::quant::Interval interval;
  Instant start{};
  Instant end{};
};

inline auto json_description(json::type_t<CreateRepositoryRequest>) {
  using R = CreateRepositoryRequest;
  return json::record<R>("CreateRepositoryRequest", json::field("ticker", &R::ticker),
                         json::field("interval", &R::interval), json::field("start", &R::start),
                         json::field("end", &R::end));
}

// The longest range one request may ask for, in years of 366 days.
inline constexpr int kMostRangeYears = 50;

// What the repository routes work with; both are required and shared with the application.
struct RepositoryRouteServices {
  std::shared_ptr<qv::engine::core::repository::RepositoryController> controller;
  std::shared_ptr<const Clock> clock;  // the time stamps of replies
};

// The handlers of the local data repository's routes; the route table mounts them.
struct RepositoryHandlers {
  service::Handler get_repository_info;    // GET repository: the catalogue
  service::Handler create_repository_job;  // POST repository: a download job, answered at once
  service::Handler list_repository_jobs;   // GET repository/job
  service::Handler get_repository_job;     // GET repository/job/{id}
};

// Fails when a service is missing.
Result<RepositoryHandlers> repository_handlers(RepositoryRouteServices services);

}  // namespace qv::engine::api::repository
