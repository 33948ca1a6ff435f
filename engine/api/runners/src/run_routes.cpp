// The routes over the runs a runner has recorded: listing and reading them, relabelling,
// deleting and restoring from one, and stopping one run in flight.
//
// A run in flight has no info.json yet: it is neither listed nor readable, and only the stop
// request acts on it. The controller holds the locks; the handlers map its errors onto the
// replies.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/engine/api/runners/run_routes.h"

#include <string>
#include <utility>
#include <vector>

#include "quarvelline/engine/api/runners/bodies.h"
#include "quarvelline/engine/api/runners/json_body.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "run_route_support.h"

namespace qv::engine::api::runners {

namespace detail {
namespace {

namespace asio = boost::asio;
using core::runner::controller::RunnerControllerError;
using records::RunnerError;

// The error body shared by the routes that act on one run; the error text comes first and both ids
// follow.
json::Value run_ids(const RunnerId& runner, const RunId& run, std::string_view error) {
  return object({{"error", text_value(error)}, {"run_id", id_value(run)}, {"runner_id", id_value(runner)}});
}

// ----- GET runner/{id}/run
asio::awaitable<service::ApiReply> list_runs(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  kApiLog.trace("GET /runner/{}/run", runner.to_string());
  // Every failure of this route, including a job that could not complete, takes this one form with
  // status 404.
  const auto refused = [&](const RunnerError& e) {
    return service::ApiResponse::error("Failed to get runs for runner",
                              object({{"error", text_value(e.fmt())}, {"runner_id", id_value(runner)}}), now(s))
        .reply(404);
  };
  // Asked before any job is spawned, so an unknown runner costs no file access. The guard on the
  // runners is released before the listing starts.
  const bool known = co_await runner_known(s, runner);
  if (!known) co_return refused(records::unknown_runner(runner));
  const std::filesystem::path storage = s->controller->storage();
  files::FileSystem& fs = *s->file_system;
  // Reading the runs and writing the JSON both happen on the blocking pool, so slow storage does
  // not stall the coroutine's thread. Path and id are captured by value; the file system is
  // captured by reference and must outlive the job, so it may not be a local of this handler.
  auto listed_job = s->blocking->spawn([&fs, storage, runner]() -> Result<std::string, RunnerError> {
    auto runs = records::list_runs(fs, storage, runner);
    if (!runs) return std::unexpected(std::move(runs.error()));
    // The array is assembled by hand from the text of each run: no runs give `[]`, and two give
    // `[a,b]`, with the comma written before each entry but the first.
    std::string body = "[";
    for (std::size_t i = 0; i < runs->size(); ++i) {
      if (i > 0) body += ",";
      body += records::to_json((*runs)[i]);
    }
    body += "]";
    return body;
  });
  auto listed_joined = co_await listed_job.join();
  // Folds a failed join into the job's own error type, so a single check covers both.
  auto listed = settle(std::move(listed_joined), "Run listing");
  if (!listed) co_return refused(listed.error());
  co_return net::ServerResponse::json(200, std::move(*listed));
}

// ----- GET runner/{id}/run/{run_id}
asio::awaitable<service::ApiReply> get_run(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  const RunId run = request.id("run_id");
  kApiLog.trace("GET /runner/{}/run/{}", runner.to_string(), run.to_string());
  // Read first, because without the run's info there is no summary to build and the results need
  // not be loaded.
  auto info = co_await s->controller->get_run_info(runner, run);
  if (!info) {
    co_return service::ApiResponse::error("Failed to get run", run_ids(runner, run, info.error().fmt()), now(s)).reply(404);
  }
  const std::filesystem::path folder = s->controller->run_directory(runner, run);
  files::FileSystem& fs = *s->file_system;
  // The info is moved into the job, and the lambda is mutable so that it can be moved on into the
  // summary. `*info` must not be used after this line.
  auto summary_job = s->blocking->spawn([&fs, folder, info = std::move(*info)]() mutable -> Result<std::string, RunnerError> {
                                             records::RunSummary recorded{std::move(info), records::load_run_results(fs, folder)};
                                             return records::to_json(recorded);
                                           });
  auto summary_joined = co_await summary_job.join();
  auto summary = settle(std::move(summary_joined), "Run results read");
  if (!summary) {
    co_return service::ApiResponse::error("Failed to get run", run_ids(runner, run, summary.error().fmt()), now(s)).reply(404);
  }
  co_return net::ServerResponse::json(200, std::move(*summary));
}

// ----- PATCH runner/{id}/run/{run_id}
asio::awaitable<service::ApiReply> update_run(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  const RunId run = request.id("run_id");
  auto body = read_json_body<UpdateRunRequest>(request.head.headers.get("Content-Type"), request.body);
  // A refused body is answered in plain text with the refusal's own status, not in the ApiResponse
  // form of the later errors.
  if (!body) co_return net::ServerResponse::text(body.error().status, body.error().text);
  // Has to come before the update, which moves the label and the tags out of the body.
  kApiLog.trace("PATCH /runner/{}/run/{}\n{}", runner.to_string(), run.to_string(), debug_form(*body));
  auto updated = co_await s->controller->update_run(runner, run, std::move(body->label), std::move(body->tags),
                                                    *s->file_system);
  if (!updated) {
    co_return service::ApiResponse::error("Failed to update run", run_ids(runner, run, updated.error().fmt()), now(s)).reply(404);
  }
  co_return no_content(204);
}

// The reply to a refused deletion or restore of a run: 404 "Run not found" when the runner or
// the run is not there, 409 when the controller refuses for the run's state, 500 otherwise.
struct BusyReply {
  // The one controller error that counts as a conflict for the calling route: a run in progress
  // when deleting, a running runner when restoring.
  RunnerControllerError::Kind kind;
  std::string_view message;
};
service::ApiReply refused_change(const Services& s, const RunnerId& runner, const RunId& run, const RunnerControllerError& e,
                        BusyReply busy, std::string_view failed) {
  // Starts from the general failure and narrows it. A missing runner or run is tested first; only
  // then is the route's own busy kind compared. Whatever the status, the body carries the
  // controller's message and both ids.
  int status = 500;
  std::string_view message = failed;
  if (e.kind() == RunnerControllerError::Kind::RunnerNotFound || e.kind() == RunnerControllerError::Kind::NoStoredRun) {
    status = 404;
    message = "Run not found";
  } else if (e.kind() == busy.kind) {
    status = 409;
    message = busy.message;
  }
  return service::ApiResponse::error(std::string(message), run_ids(runner, run, e.message()), now(s)).reply(status);
}

// ----- DELETE runner/{id}/run/{run_id}
asio::awaitable<service::ApiReply> delete_run(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  const RunId run = request.id("run_id");
  kApiLog.trace("DELETE /runner/{}/run/{}", runner.to_string(), run.to_string());
  auto deleted = co_await s->controller->delete_run(runner, run);
  // Success has nothing to report, so the reply is 204 without a body.
  if (deleted) co_return no_content(204);
  co_return refused_change(s, runner, run, deleted.error(),
                           {RunnerControllerError::Kind::RunInProgress, "Cannot delete a run that is still in progress"},
                           "Failed to delete run");
}

// ----- POST runner/{id}/run/{run_id}/operate
asio::awaitable<service::ApiReply> operate_run(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  const RunId run = request.id("run_id");
  auto action = read_json_body<OperateAction>(request.head.headers.get("Content-Type"), request.body);
  if (!action) co_return net::ServerResponse::text(action.error().status, action.error().text);
  kApiLog.trace("POST /runner/{}/run/{}/operate", runner.to_string(), run.to_string());
  // The body may be a valid action and still not fit here: anything but stop is turned away with
  // 400 before the controller is asked.
  if (*action != OperateAction::stop) {
    co_return service::ApiResponse::error("Not applicable to a single run", std::nullopt, now(s)).reply(400);
  }
  // Shared by the success reply and the 404 below; the 500 reply carries only the controller's
  // message.
  const json::Value details = object({{"context", id_value(run)}, {"runner_id", id_value(runner)}});
  // Only a run of the runner in the path is stopped.
  auto stopped = co_await s->controller->stop_run_of(runner, run);
  // 202 and not 200, because the reply says that the run is stopping, not that it has ended.
  if (stopped) co_return service::ApiResponse::success_with_details("Run stopping", details, now(s)).reply(202);
  // Kept apart from other failures, so a client can tell a run that is not in flight (404) from a
  // stop that went wrong (500).
  if (stopped.error().kind() == RunnerControllerError::Kind::NoRunInProgress) {
    co_return service::ApiResponse::error("No run in progress with this ID", details, now(s)).reply(404);
  }
  co_return service::ApiResponse::error("Failed to stop run", text_value(stopped.error().message()), now(s)).reply(500);
}

// ----- POST runner/{id}/run/{run_id}/restore
asio::awaitable<service::ApiReply> restore_run(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  const RunId run = request.id("run_id");
  kApiLog.trace("POST /runner/{}/run/{}/restore", runner.to_string(), run.to_string());
  // On success the controller hands back the restored record, which becomes the reply, so the
  // client need not fetch it again.
  auto restored = co_await s->controller->restore_from_run(runner, run, *s->file_system);
  if (restored) co_return net::ServerResponse::json(200, records::to_json(*restored, json::Layout::compact));
  co_return refused_change(s, runner, run, restored.error(),
                           {RunnerControllerError::Kind::AlreadyRunning, "Cannot restore a runner while it is running"},
                           "Failed to restore runner from run");
}

}  // namespace

// Fills only the run record members of `handlers`; run_handlers calls this and the two other
// binders on the same object.
void bind_run_record_handlers(RunHandlers& handlers, const Services& services) {
  handlers.list_runs = bind(services, &list_runs);
  handlers.get_run = bind(services, &get_run);
  handlers.update_run = bind(services, &update_run);
  handlers.delete_run = bind(services, &delete_run);
  handlers.operate_run = bind(services, &operate_run);
  handlers.restore_run = bind(services, &restore_run);
}

}  // namespace detail

Result<RunHandlers> run_handlers(RunRouteServices services) {
  // Checked once at set-up because the handlers dereference these without testing them. A gap
  // fails the construction of the routes and not some later request.
  if (!services.controller || services.blocking == nullptr || !services.clock || services.catalog == nullptr ||
      services.file_system == nullptr) {
    return fail(
        "The run routes need the runner controller, a blocking pool, a clock, the instrument catalogue and a file "
        "system.");
  }
  // From here the services are immutable and shared: each handler holds a pointer to this one
  // object, so it lives until the last handler is gone.
  auto shared = std::make_shared<const RunRouteServices>(std::move(services));
  RunHandlers out;
  detail::bind_run_record_handlers(out, shared);
  detail::bind_history_handlers(out, shared);
  detail::bind_live_handlers(out, shared);
  return out;
}

}  // namespace qv::engine::api::runners
