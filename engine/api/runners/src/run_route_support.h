// The shared pieces of the run, history and live routes: reply forms, the mapping of a query
// failure onto its route's replies, and the blocking reads.
#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/service/api_response.h"
#include "quarvelline/engine/api/service/query_string.h"
#include "quarvelline/engine/api/runners/history_query.h"
#include "quarvelline/engine/api/runners/run_routes.h"
#include "reply_forms.h"

namespace qv::engine::api::runners::detail {

namespace records = qv::engine::core::runner::records;
using records::RunId;
using records::RunnerId;

inline constexpr log::Target kApiLog("API");

using Services = std::shared_ptr<const RunRouteServices>;

inline Instant now(const Services& s) { return Instant(s->clock->now_utc()); }

// The text after "?" of the request target, or "" without one.

// The replies of one history route: what "cannot report", "not found" and "failed" say.
struct HistoryReplies {
  std::string_view cannot_report;
  std::string_view not_found;
  std::string_view failed;
};

// 400 "Invalid query parameters" with the refusal and the route's usage text.
inline net::ServerResponse invalid_query(const Services& s, const QueryDecodeError& error, std::string_view usage) {
  return service::ApiResponse::error("Invalid query parameters",
                            object({{"error", text_value(error.text())}, {"expected", text_value(usage)}}), now(s))
      .reply(400);
}

// The reply of a failed history read, chosen by the error's kind alone: a validation error
// 400, not found 404 (both with the bare message), anything else 500 with the display text.
// `ids` are the members beside `error` (run_id and runner_id, or runner_id).
inline net::ServerResponse history_failure(const Services& s, const records::RunnerError& error,
                                           const HistoryReplies& replies,
                                           std::vector<std::pair<std::string, json::Value>> ids) {
  using Kind = records::RunnerError::Kind;
  int status = 500;
  std::string_view message = replies.failed;
  std::string text = error.fmt();
  if (error.kind() == Kind::ValidationError) {
    status = 400;
    message = replies.cannot_report;
    text = error.text();
  } else if (error.kind() == Kind::NotFound) {
    status = 404;
    message = replies.not_found;
    text = error.text();
  }
  ids.emplace_back("error", text_value(text));
  return service::ApiResponse::error(std::string(message), object(std::move(ids)), now(s)).reply(status);
}

// The result of a blocking job; a job that cannot complete becomes the IO error "{what} task
// failed: {}". (Spawn the job and co_await its join in the handler itself: g++ 12 destroys a
// lambda handed to a coroutine parameter twice.)
template <class R>
R settle(Result<R, async::JoinError> joined, std::string_view what) {
  if (!joined) {
    return std::unexpected(records::RunnerError::io(fmt::format("{} task failed: {}", what, joined.error().message())));
  }
  return std::move(*joined);
}

// Whether the runner is registered; the guard is held for the look-up only.
inline boost::asio::awaitable<bool> runner_known(const Services& s, const RunnerId& runner) {
  auto guard = co_await s->controller->read_runners();
  co_return guard && (*guard)->contains(runner);
}

// The handlers of each family: the run records, their recorded history, the live run.
void bind_run_record_handlers(RunHandlers& handlers, const Services& services);
void bind_history_handlers(RunHandlers& handlers, const Services& services);
void bind_live_handlers(RunHandlers& handlers, const Services& services);

}  // namespace qv::engine::api::runners::detail
