// The runner routes: listing, creating, reading, changing and deleting runners, their data
// providers and algorithm instances, and operating their runs.
//
// Every change is made on a copy of the runner, the copy is saved, and only a saved copy
// replaces the runner in the map, all under the runner map's write lock: a refused or failed
// change leaves the runner in memory and its runner.json as they were.
#include "quarvelline/engine/api/runners/runner_routes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/service/api_response.h"
#include "quarvelline/engine/api/service/query_string.h"
#include "quarvelline/engine/api/runners/bodies.h"
#include "quarvelline/engine/api/runners/json_body.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store_async.h"
#include "quarvelline/engine/core/runner/records/runner_validation.h"
#include "reply_forms.h"

namespace qv::engine::api::runners {

namespace {

namespace asio = boost::asio;
using core::runner::controller::RunnerControllerError;
using core::runner::records::Runner;
using core::runner::records::RunnerError;
using core::runner::records::RunnerMap;

// Requests are traced under this target once their ids, and any body or query, have been read, so
// a request refused while its body is parsed leaves no trace line from here. The edits made inside
// change_runner log under kRunnerLog instead.
constexpr log::Target kApiLog("API");
constexpr log::Target kRunnerLog("RUNNER");

using detail::bind;
using detail::id_value;
using detail::no_content;
using detail::object;
using detail::text_value;

// ---------------------------------------------------------------------------------------------
// Reply forms.

// A JSON string holding the id, the body of the routes that answer with a new id.
net::ServerResponse id_reply(int status, const Uuid& id) {
  return net::ServerResponse::json(status, json::dump(id_value(id)));
}

// The refusal goes out as plain text with the status the body reader chose, unlike the other
// errors of these routes, which are built as ApiResponse. Handlers return it before they take any
// lock.
net::ServerResponse body_refused(const BodyRefusal& refusal) {
  return net::ServerResponse::text(refusal.status, refusal.text);
}

// Answers the reading routes when the read guard could not be had. The changing routes don't use
// it: change_runner reports a missing write guard as runner_not_found, and create reports it as
// create_failed.
net::ServerResponse registry_unavailable(Instant at) {
  return service::ApiResponse::error("The runner registry is not available", std::nullopt, at).reply(503);
}

std::optional<std::string_view> content_type(const service::ApiRequest& request) {
  return request.head.headers.get("Content-Type");
}

// Hands the content type and the raw body to the JSON reader, so the checks on both happen in one
// place. A handler must test the result before using it, because T exists only on success.
template <class T>
Result<T, BodyRefusal> body_of(const service::ApiRequest& request) {
  return read_json_body<T>(content_type(request), request.body);
}

// The query map in the debug form of the request log: {"name": "value", ...}.
std::string query_debug(const std::map<std::string, std::string>& query) {
  // Both names and values pass through json::dump, so quotes and control characters in a query
  // cannot break up the log line. For a single parameter type=live the result is {"type": "live"},
  // and an empty map gives {}. Entries follow the map's sorted order, not the order in the
  // request.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) out += ", ";
    first = false;
    out += json::dump(json::Value(name));
    out += ": ";
    out += json::dump(json::Value(value));
  }
  out += "}";
  return out;
}

// Joins the compact JSON of each runner by hand, with a comma before every element but the first,
// so an empty list gives []. The pointers must stay valid for the whole call, which is why
// list_runners calls it while it still holds the read guard.
std::string runners_array(const std::vector<const Runner*>& runners) {
  std::string out = "[";
  for (std::size_t i = 0; i < runners.size(); ++i) {
    if (i > 0) out += ",";
    out += core::runner::records::to_json(*runners[i], json::Layout::compact);
  }
  out += "]";
  return out;
}

// ---------------------------------------------------------------------------------------------
// The shared work of the handlers.

struct Routes {
  // runner_handlers checks the members it needs before it builds a Routes, so the methods below
  // dereference them without testing again. One const object serves every handler at once, so no
  // per-request state may be kept here; it belongs in the coroutine's locals.
  RunnerRoutesContext ctx;

  // Reads the injected clock rather than the system's, so reply times and the creation time of a
  // runner come from the same source.
  Instant now() const { return Instant(ctx.clock->now_utc()); }

  // Saves a runner (a copy the caller may then swap into the map) through the file-system seam,
  // in the record's turn: call it under the runner map's write lock.
  asio::awaitable<Status<RunnerError>> save(const Runner& runner) const {
    // The turn is taken for this runner's id before the write is awaited. The runner is passed by
    // reference and must outlive the await; both callers keep it as a local of their own suspended
    // coroutine, change_runner as its copy and create as the freshly built runner.
    auto saving = ctx.controller->save_runner(ctx.controller->record_turn(runner.id), runner, *ctx.file_system);
    co_return co_await std::move(saving);
  }

  // Makes the runner's folder when it is missing.
  asio::awaitable<Status<RunnerError>> make_folder(const RunnerId& id) const {
    // The path and the file system pointer are worked out here and captured by value, so the job
    // on the pool touches neither this object nor the id reference.
    const auto folder = core::runner::records::runner_directory(ctx.controller->storage(), id);
    files::FileSystem* fs = ctx.file_system;
    // The job hands back the file system's error and the runner's is made here: g++ 12 warns
    // falsely (maybe-uninitialized) of a runner error moved through the pool's outcome.
    auto job = ctx.blocking->spawn([fs, folder]() -> Status<files::FileError> {
      // A folder that is already there counts as success. If stat fails, or finds something other
      // than a directory, the job goes on to create_directories, and its error is the one
      // reported.
      if (auto info = fs->stat(folder); info && info->kind == files::FileInfo::Kind::directory) return {};
      return fs->create_directories(folder);
    });
    // The result has two layers: the outer one says whether the pool ran the job to its end, the
    // inner one what the file system answered. The outer one must be tested first, since the inner
    // one exists only when the job finished.
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(RunnerError::io("Failed to create runner directory: background task failed"));
    if (!*joined) {
      co_return std::unexpected(
          RunnerError::io(fmt::format("Failed to create runner directory: {}", joined->error().reason())));
    }
    co_return Status<RunnerError>{};
  }

  // Changes one runner under the write lock: `change` edits a copy (or refuses), the copy is
  // saved, and only then it replaces the runner. `Extra` is what `change` gives back.
  template <class Extra, class Change>
  asio::awaitable<Result<Extra, RunnerControllerError>> change_runner(const RunnerId& id, Change change) const {
    // The guard lives until this coroutine ends, so it covers the look-up, the edit, the save and
    // the swap. Changes to the map thus run one after another, and a slow save holds up the others
    // that need the lock. The edit must not ask for this lock again.
    auto guard = co_await ctx.controller->write_runners();
    // A missing guard and a missing runner give the same error kind, so a handler that answers 404
    // on RunnerNotFound does so for both.
    if (!guard) co_return std::unexpected(RunnerControllerError::runner_not_found(id));
    auto found = (*guard)->find(id);
    if (found == (*guard)->end()) co_return std::unexpected(RunnerControllerError::runner_not_found(id));
    // The edit works on a full copy, so it may stop halfway and refuse without undoing anything:
    // the entry in the map has not been touched yet.
    Runner copy = found->second;
    // The edit is a plain call, not a coroutine, so it cannot suspend. The handlers' lambdas
    // capture their locals by reference, which holds because each handler awaits this coroutine in
    // the same expression that makes the lambda.
    Result<Extra, RunnerError> changed = change(copy);
    // The edit's own error is wrapped as update_failed. A handler that must tell one refusal from
    // another therefore notes the reason in a local variable from inside its lambda instead of
    // reading it off the returned error.
    if (!changed) co_return std::unexpected(RunnerControllerError::update_failed(changed.error()));
    if (auto saved = co_await save(copy); !saved) {
      co_return std::unexpected(RunnerControllerError::update_failed(saved.error()));
    }
    // The iterator is still good after the await on the save, because the write guard was held
    // throughout and no one else could erase or insert in the meantime.
    found->second = std::move(copy);
    co_return std::move(*changed);
  }

  // ----- GET runner
  asio::awaitable<service::ApiReply> list_runners(service::ApiRequest request) const {
    struct ListQuery {
      std::optional<std::string> type;
    };
    static const std::array<service::QueryField<ListQuery>, 1> kFields = {
        service::text_query_field("type", &ListQuery::type)};
    const auto read = service::read_query<ListQuery>(request.query(), kFields, service::Repeated::last_counts);
    if (!read) co_return net::ServerResponse::text(400, fmt::format("{}: {}", service::kQueryRefusal, read.error()));
    kApiLog.trace("GET /runner");
    kApiLog.trace("Query params: {}", query_debug(service::query_map(request.query())));
    // Left empty it means no filter, which covers both an absent type and the value all. The value
    // live selects runners whose mode is paper. The comparison is exact, so Live with a capital is
    // refused with 400 and the list of accepted values.
    std::optional<core::runner::records::RunnerMode> only;
    if (const auto& type = read->type) {
      if (*type == "simulation") {
        only = core::runner::records::RunnerMode::simulation;
      } else if (*type == "live") {
        only = core::runner::records::RunnerMode::paper;
      } else if (*type != "all") {
        json::Array accepted{json::Value("all"), json::Value("simulation"), json::Value("live")};
        co_return service::ApiResponse::error("Invalid query parameter for type",
                                     object({{"accepted", json::Value(std::move(accepted))},
                                             {"type", text_value(*type)}}),
                                     now())
            .reply(400);
      }
    }
    auto guard = co_await ctx.controller->read_runners();
    if (!guard) co_return registry_unavailable(now());
    // Holds pointers into the map instead of copies of whole runners. They are good only while the
    // read guard is held, so the JSON text must be finished before the unlock below.
    std::vector<const Runner*> kept;
    for (const auto& [id, r] : **guard) {
      if (!only || r.type == *only) kept.push_back(&r);
    }
    std::string body = runners_array(kept);
    // From here on only the finished text is needed, so the lock is given back before the reply is
    // built.
    guard->unlock();
    co_return net::ServerResponse::json(200, std::move(body));
  }

  // ----- POST runner
  asio::awaitable<service::ApiReply> create_runner(service::ApiRequest request) const {
    auto description = body_of<RunnerDescription>(request);
    if (!description) co_return body_refused(description.error());
    kApiLog.trace("POST /runner\n{}", debug_form(*description));

    // The guard is local to create, so the write lock is already free when the reply is put
    // together here.
    auto created = co_await create(*description);
    if (!created) {
      co_return service::ApiResponse::error("Failed to create runner",
                                   object({{"error", text_value(created.error().message())}}), now())
          .reply(500);
    }
    co_return id_reply(201, *created);
  }

  // Builds the runner, makes its folder, saves it and only then enters it in the map, all under
  // one write guard. A failure at any step returns before the map is touched, so readers never see
  // a runner whose save failed.
  asio::awaitable<Result<RunnerId, RunnerControllerError>> create(const RunnerDescription& description) const {
    auto guard = co_await ctx.controller->write_runners();
    if (!guard) co_return std::unexpected(RunnerControllerError::create_failed(RunnerError::io("background task failed")));
    RunnerId id;
    // Draws again until the id is not in the map. The write guard is already held, so the id
    // cannot be taken by another request between this test and the insert at the end.
    do {
      id = ctx.random->uuid_v4();
    } while ((*guard)->contains(id));
    // The description is checked and turned into a runner before anything is written, so a refused
    // one leaves no folder behind.
    auto built = core::runner::records::runner_from_description(id, description, now(), *ctx.random);
    if (!built) co_return std::unexpected(RunnerControllerError::create_failed(built.error()));
    if (auto made = co_await make_folder(id); !made) {
      co_return std::unexpected(RunnerControllerError::create_failed(made.error()));
    }
    // The save gets the runner by reference, and the move into the map comes only after it has
    // finished; moving earlier would leave the save reading an emptied object.
    if (auto saved = co_await save(*built); !saved) {
      co_return std::unexpected(RunnerControllerError::create_failed(saved.error()));
    }
    (*guard)->emplace(id, std::move(*built));
    co_return id;
  }

  // ----- GET runner/{id}
  asio::awaitable<service::ApiReply> get_runner(service::ApiRequest request) const {
    const RunnerId id = request.id("id");
    kApiLog.trace("GET /runner/{}", id.to_string());
    auto guard = co_await ctx.controller->read_runners();
    if (!guard) co_return registry_unavailable(now());
    auto found = (*guard)->find(id);
    if (found == (*guard)->end()) {
      // The error reply needs only the id, so the lock is released before it is built. The found
      // iterator must not be used after this point.
      guard->unlock();
      co_return service::ApiResponse::error("Runner not found", object({{"id", id_value(id)}}), now()).reply(404);
    }
    std::string body = core::runner::records::to_json(found->second, json::Layout::compact);
    guard->unlock();
    co_return net::ServerResponse::json(200, std::move(body));
  }

  // ----- DELETE runner/{id}
  asio::awaitable<service::ApiReply> delete_runner(service::ApiRequest request) const {
    const RunnerId id = request.id("id");
    kApiLog.trace("DELETE /runner/{}", id.to_string());
    // Deletion goes through the controller instead of change_runner, because here the entry itself
    // has to go and no edited copy would replace it.
    auto deleted = co_await ctx.controller->delete_runner(id, *ctx.file_system);
    if (!deleted) {
      co_return service::ApiResponse::error("Failed to delete runner",
                                   object({{"error", text_value(deleted.error().message())}, {"id", id_value(id)}}),
                                   now())
          .reply(404);
    }
    co_return no_content(204);
  }

  // ----- POST runner/{simulation_id}/operate
  asio::awaitable<service::ApiReply> operate(service::ApiRequest request) const {
    const RunnerId id = request.id("simulation_id");
    // The caller is settled before the body is read, so a request without a valid caller gets that
    // error even if its body is malformed too. The status and the details both come from the
    // caller's error.
    auto caller = request.require_caller();
    if (!caller) {
      co_return service::ApiResponse::error(caller.error().message(), service::reason_details(caller.error().code()), now())
          .reply(caller.error().status());
    }
    auto action = body_of<OperateAction>(request);
    if (!action) co_return body_refused(action.error());
    // The run fetches missing candles for the caller with the caller's own token; the token is
    // handed on as it is and never logged.
    std::optional<std::string> credential;
    // The token is copied into a string of its own, so it can be moved on into the controller
    // without depending on the request. Without a token the credential stays empty and the action
    // still goes ahead. Only start and resume receive it.
    if (auto token = request.bearer_token()) credential = std::string(*token);
    kApiLog.info("{}: {} requested by {}", id.to_string(), log_name(*action), (*caller)->subject);
    kApiLog.trace("POST /runner/{}/operate", id.to_string());
    // Each listed action returns from its case, so the 400 below is reached only by a value
    // outside them.
    switch (*action) {
      case OperateAction::start: co_return co_await start(id, std::move(credential));
      case OperateAction::resume: co_return co_await resume(id, std::move(credential));
      case OperateAction::stop: co_return co_await stop(id);
      case OperateAction::pause: co_return co_await pause(id);
      case OperateAction::reset: co_return co_await reset(id);
    }
    co_return service::ApiResponse::error("Unknown action", std::nullopt, now()).reply(400);
  }

  json::Value runner_details(const RunnerId& id) const { return object({{"runner_id", id_value(id)}}); }

  // Shared by start, resume, reset and the re-timing of a data source, so that all of them give
  // the same 409 body with the controller's message in it.
  net::ServerResponse already_running(const RunnerId& id, const RunnerControllerError& error) const {
    return service::ApiResponse::error("Runner is already running",
                              object({{"error", text_value(error.message())}, {"runner_id", id_value(id)}}), now())
        .reply(409);
  }

  // Success returns the id of the new run, which goes into the reply as context. The credential is
  // taken by value and moved on, so no copy stays behind in this coroutine.
  asio::awaitable<service::ApiReply> start(const RunnerId& id, std::optional<std::string> credential) const {
    auto started = co_await ctx.controller->start_runner(id, std::move(credential));
    if (started) {
      co_return service::ApiResponse::success_with_details("Simulation started", object({{"context", id_value(*started)}}),
                                                  now())
          .reply(200);
    }
    // A paused run and a run already going are conflicts the client can resolve, so they answer
    // 409, the first with a hint on what to do. Every other kind falls out of the switch to the
    // 500 below.
    switch (started.error().kind()) {
      case RunnerControllerError::Kind::RunnerPaused:
        co_return service::ApiResponse::error(
            "Runner is paused",
            object({{"hint", text_value("resume the paused run, or stop it to discard it, before starting a new one")},
                    {"runner_id", id_value(id)}}),
            now())
            .reply(409);
      case RunnerControllerError::Kind::AlreadyRunning: co_return already_running(id, started.error());
      default: break;
    }
    co_return service::ApiResponse::error("Failed to start runner", text_value(started.error().message()), now()).reply(500);
  }

  asio::awaitable<service::ApiReply> resume(const RunnerId& id, std::optional<std::string> credential) const {
    auto resumed = co_await ctx.controller->resume_runner(id, std::move(credential));
    if (resumed) {
      co_return service::ApiResponse::success_with_details("Simulation resumed", object({{"context", id_value(*resumed)}}),
                                                  now())
          .reply(200);
    }
    // An unknown runner and a runner without a paused run share one 404 reply, so the client
    // cannot tell them apart by it.
    switch (resumed.error().kind()) {
      case RunnerControllerError::Kind::NoPausedRun:
      case RunnerControllerError::Kind::RunnerNotFound:
        co_return service::ApiResponse::error("Runner has no paused run", runner_details(id), now()).reply(404);
      case RunnerControllerError::Kind::AlreadyRunning: co_return already_running(id, resumed.error());
      default: break;
    }
    co_return service::ApiResponse::error("Failed to resume simulation", text_value(resumed.error().message()), now())
        .reply(500);
  }

  // Used by stop and pause when no run accepted the request. An id without runs ends here whether
  // or not a runner with that id exists, since those handlers don't look it up in the runner map.
  net::ServerResponse no_run(const RunnerId& id) const {
    return service::ApiResponse::error("Runner has no run in progress", runner_details(id), now()).reply(404);
  }

  // Discards a paused run, or asks every run in flight to stop; a run that ended meanwhile is
  // passed over.
  asio::awaitable<service::ApiReply> stop(const RunnerId& id) const {
    // The result has two parts: an error means the discard failed, while a value of false means
    // there was no paused run to discard. Only in the second case are the runs in flight asked to
    // stop.
    auto discarded = co_await ctx.controller->discard_paused_run(id);
    if (!discarded) {
      co_return service::ApiResponse::error("Failed to stop simulation", text_value(discarded.error().message()), now())
          .reply(500);
    }
    if (!*discarded) {
      // Counts the runs that accepted the request, not those that were listed. With two runs of
      // which one ended in between, the count is 1 and the reply is 202; if both ended, it is 0
      // and the reply is 404.
      std::size_t asked = 0;
      for (const RunId& run : co_await ctx.controller->runs_of_runner(id)) {
        if (auto stopped = co_await ctx.controller->stop_run(run)) ++asked;
      }
      if (asked == 0) co_return no_run(id);
    }
    // Answers 202 because the runs have only been asked to stop and may still be winding down. A
    // discarded paused run gets the same reply.
    co_return service::ApiResponse::success_with_details("Simulation stopping", runner_details(id), now()).reply(202);
  }

  // Asks every run in flight to pause; a live run refuses, a run that ended meanwhile is
  // passed over.
  asio::awaitable<service::ApiReply> pause(const RunnerId& id) const {
    std::size_t asked = 0;
    // The list is a snapshot, so a run may end before its turn comes; pause_run then fails and the
    // loop goes on. Only the refusal of a live run ends the loop at once, and runs asked before it
    // stay asked.
    for (const RunId& run : co_await ctx.controller->runs_of_runner(id)) {
      auto paused = co_await ctx.controller->pause_run(run);
      if (paused) {
        ++asked;
      } else if (paused.error().kind() == RunnerControllerError::Kind::LiveNotPausable) {
        co_return service::ApiResponse::error(
            "A live run is stopped, never paused",
            object({{"error", text_value(paused.error().message())}, {"runner_id", id_value(id)}}), now())
            .reply(409);
      }
    }
    if (asked == 0) co_return no_run(id);
    co_return service::ApiResponse::success_with_details("Simulation pausing", runner_details(id), now()).reply(202);
  }

  asio::awaitable<service::ApiReply> reset(const RunnerId& id) const {
    auto reset = co_await ctx.controller->reset_runner(id);
    if (!reset) {
      // A runner still going is a conflict and gets the shared 409. Other failures answer 500 with
      // the controller's message.
      if (reset.error().kind() == RunnerControllerError::Kind::AlreadyRunning) {
        co_return already_running(id, reset.error());
      }
      co_return service::ApiResponse::error("Failed to reset simulation", text_value(reset.error().message()), now())
          .reply(500);
    }
    co_return service::ApiResponse::success_with_details("Simulation reset", runner_details(id), now()).reply(200);
  }

  // ----- PATCH runner/{id}
  asio::awaitable<service::ApiReply> update_runner(service::ApiRequest request) const {
    const RunnerId id = request.id("id");
    auto update = body_of<RunnerUpdate>(request);
    if (!update) co_return body_refused(update.error());
    kApiLog.trace("PATCH /runner/{}\n{}", id.to_string(), debug_form(*update));

    auto changed = co_await change_runner<bool>(id, [&](Runner& copy) -> Result<bool, RunnerError> {
      // The mode named in the update must match the runner's own mode. The test runs on the copy
      // under the write lock and before any field is applied, so an update meant for the other
      // kind changes nothing.
      if (copy.type != update->mode) {
        return std::unexpected(RunnerError::validation(
            fmt::format("Runner {}: This update addresses a different kind of runner \u2014 this one is a {}.",
                        id.to_string(), core::runner::records::as_str(copy.type))));
      }
      // If this fails partway, the half-changed copy is dropped by change_runner and never saved.
      if (auto applied = core::runner::records::apply_update(copy, update->update); !applied) return std::unexpected(applied.error());
      return true;
    });
    if (!changed) {
      co_return service::ApiResponse::error("Failed to update runner",
                                   object({{"error", text_value(changed.error().message())}, {"id", id_value(id)}}),
                                   now())
          .reply(404);
    }
    co_return no_content(204);
  }

  // ----- POST runner/{simulation_id}/data
  asio::awaitable<service::ApiReply> add_data_provider(service::ApiRequest request) const {
    const RunnerId id = request.id("simulation_id");
    auto description = body_of<DataSourceDescription>(request);
    if (!description) co_return body_refused(description.error());
    kApiLog.trace("POST /runner/{}/data", id.to_string());

    auto added = co_await change_runner<DataSourceId>(id, [&](Runner& copy) -> Result<DataSourceId, RunnerError> {
      kRunnerLog.trace("Adding data provider to runner {}", id.to_string());
      DataSourceId source;
      // The id only has to be new among this runner's own sources, as the look-up is in its data
      // map alone. The write lock held around the edit keeps that map from changing before the
      // insert.
      do {
        source = ctx.random->uuid_v4();
      } while (copy.data.contains(source));
      // The check comes before the insert and gets the freshly drawn id, so a refusal can name the
      // source it is about even though that source is never stored.
      if (auto fits = core::runner::records::check_data_source_kind(copy.type, id, source, *description); !fits) {
        return std::unexpected(fits.error());
      }
      copy.data.emplace(source, *description);
      return source;
    });
    if (!added) {
      co_return service::ApiResponse::error("Failed to add data provider to runner",
                                   object({{"data_provider_id", json::to_value(*description)},
                                           {"error", text_value(added.error().message())},
                                           {"runner_id", id_value(id)}}),
                                   now())
          .reply(400);
    }
    co_return id_reply(201, *added);
  }

  // ----- DELETE runner/{simulation_id}/data
  asio::awaitable<service::ApiReply> remove_data_providers(service::ApiRequest request) const {
    const RunnerId id = request.id("simulation_id");
    auto ids = body_of<std::vector<DataSourceId>>(request);
    if (!ids) co_return body_refused(ids.error());
    kApiLog.trace("DELETE /runner/{}/data", id.to_string());

    auto removed = co_await change_runner<bool>(id, [&](Runner& copy) -> Result<bool, RunnerError> {
      kRunnerLog.trace("Removing data providers from runner {}", id.to_string());
      for (const DataSourceId& source : *ids) {
        // An unknown id is logged and passed over, so the request still succeeds. Removing the
        // same list twice therefore answers 204 both times, and an id repeated within one list
        // logs the warning at its second appearance.
        if (copy.data.erase(source) == 0) {
          kRunnerLog.warn("Data provider {} not found in runner {}", source.to_string(), id.to_string());
        }
      }
      // Every algorithm of the runner is unbound from the listed sources in the same edit, so the
      // saved record holds no binding to a source removed here. Ids that were not among the
      // sources are stripped from the bindings as well.
      for (auto& [instance, algorithm] : copy.algorithms) {
        std::erase_if(algorithm.data_sources, [&](const DataSourceId& bound) {
          return std::find(ids->begin(), ids->end(), bound) != ids->end();
        });
      }
      return true;
    });
    if (!removed) {
      json::Array echoed;
      for (const DataSourceId& source : *ids) echoed.push_back(id_value(source));
      co_return service::ApiResponse::error("Failed to remove data provider from runner",
                                   object({{"data_provider_id", json::Value(std::move(echoed))},
                                           {"error", text_value(removed.error().message())},
                                           {"runner_id", id_value(id)}}),
                                   now())
          .reply(400);
    }
    co_return no_content(204);
  }

  // ----- PATCH runner/{simulation_id}/data/{data_id}
  // Gives one data source a new interval and, for a historical one, a new range. The runner
  // must be idle: a run in flight or a paused run reads the sources it was started with, and a
  // resumed run must find them unchanged.
  asio::awaitable<service::ApiReply> retime_data_provider(service::ApiRequest request) const {
    const RunnerId id = request.id("simulation_id");
    const DataSourceId source = request.id("data_id");
    auto retime = body_of<RetimeDataSource>(request);
    if (!retime) co_return body_refused(retime.error());
    kApiLog.trace("PATCH /runner/{}/data/{}", id.to_string(), source.to_string());

    // A run claimed but not yet shown running is seen in the run map; one shown running or
    // paused by the runner's status, read under the write lock below.
    const bool in_flight = !(co_await ctx.controller->runs_of_runner(id)).empty();
    // change_runner wraps the edit's error as update_failed, so the reason is kept here, outside
    // the lambda, to choose the reply afterwards. The short texts "running" and "paused" given to
    // the errors below never reach the client, as those replies are built anew.
    enum class Refusal { none, no_source, running, paused };
    Refusal refusal = Refusal::none;
    auto changed = co_await change_runner<bool>(id, [&](Runner& copy) -> Result<bool, RunnerError> {
      // This test comes first, so a runner that has a run in flight and is also marked paused is
      // reported as running. The flag was read before the write lock was taken, the status is read
      // under it.
      if (in_flight || copy.status == core::runner::records::RunnerStatus::running) {
        refusal = Refusal::running;
        return std::unexpected(RunnerError::validation("running"));
      }
      // Either sign is enough to refuse: the status, or a stored paused run whatever the status
      // says.
      if (copy.status == core::runner::records::RunnerStatus::paused || copy.paused_run) {
        refusal = Refusal::paused;
        return std::unexpected(RunnerError::validation("paused"));
      }
      auto found = copy.data.find(source);
      if (found == copy.data.end()) {
        refusal = Refusal::no_source;
        return std::unexpected(RunnerError::not_found("Data source not found in simulation"));
      }
      kRunnerLog.trace("Changing data provider {} of runner {}", source.to_string(), id.to_string());
      // Works straight on the entry inside the copy. If it refuses, refusal stays at none and the
      // reply becomes the general 400 with the message from retimed.
      return retimed(id, source, found->second, *retime);
    });
    if (changed) co_return no_content(204);

    const json::Value runner = id_value(id);
    // Tested before the switch because the edit never ran in this case, so refusal is still none
    // and would lead to the 400.
    if (changed.error().kind() == RunnerControllerError::Kind::RunnerNotFound) {
      co_return service::ApiResponse::error("Simulation not found", object({{"runner_id", runner}}), now()).reply(404);
    }
    switch (refusal) {
      case Refusal::no_source:
        co_return service::ApiResponse::error("Data source not found in simulation",
                                              object({{"data_provider_id", id_value(source)}, {"runner_id", runner}}),
                                              now())
            .reply(404);
      // A fresh controller error is made for the message, since the one in changed carries only
      // the wrapped placeholder text.
      case Refusal::running: co_return already_running(id, RunnerControllerError::already_running(id));
      case Refusal::paused:
        co_return service::ApiResponse::error(
            "Runner is paused",
            object({{"error", text_value(RunnerControllerError::runner_paused(id).message())},
                    {"hint", text_value("stop the paused run to discard it, or resume it and let it end, before "
                                        "changing the runner's data sources")},
                    {"runner_id", runner}}),
            now())
            .reply(409);
      // Reached when retimed refused the new values or when the save failed; both answer 400
      // below.
      case Refusal::none: break;
    }
    co_return service::ApiResponse::error("Failed to update data provider in runner",
                                          object({{"data_provider_id", id_value(source)},
                                                  {"error", text_value(changed.error().message())},
                                                  {"runner_id", runner}}),
                                          now())
        .reply(400);
  }

  // Applies a re-time to a source of the runner, with the checks of adding one: a live source
  // takes only a new interval; a range needs both ends, the start not after the end.
  static Result<bool, RunnerError> retimed(const RunnerId& runner, const DataSourceId& source,
                                           DataSourceDescription& description, const RetimeDataSource& retime) {
    // One end is enough to count as a range, so that a lone start or end is refused below instead
    // of being silently ignored. With neither end given only the interval changes and the old
    // range stays.
    const bool ranged = retime.start.has_value() || retime.end.has_value();
    if (auto* live = std::get_if<core::runner::records::LiveDataDescription>(&description)) {
      if (ranged) {
        return std::unexpected(RunnerError::validation(
            fmt::format("Runner {}: Data source {} is a live subscription, which has no range \u2014 only its "
                        "interval can change.",
                        runner.to_string(), source.to_string())));
      }
      live->interval = retime.interval;
      return true;
    }
    // What is not live must be the historical alternative here; std::get throws if the variant
    // holds anything else.
    auto& historical = std::get<core::runner::records::DataSetDescription>(description);
    if (ranged) {
      // Given a start but no end, the message says only the start was given. Both absent cannot
      // get here, because ranged would be false, so naming one end is enough.
      if (!retime.start || !retime.end) {
        return std::unexpected(RunnerError::validation(fmt::format(
            "Runner {}: Data source {} needs both ends of its new range; only the {} was given.", runner.to_string(),
            source.to_string(), retime.start ? "start" : "end")));
      }
      // Equal ends pass: a range from noon to noon is accepted, one from noon to a minute before
      // noon is refused.
      if (*retime.start > *retime.end) {
        return std::unexpected(RunnerError::validation(
            fmt::format("Runner {}: Data source {} would start after it ends.", runner.to_string(), source.to_string())));
      }
      historical.start = *retime.start;
      historical.end = *retime.end;
    }
    // Set last, after every check has passed, so a refusal leaves interval and range as they were.
    // It applies with or without a new range.
    historical.interval = retime.interval;
    return true;
  }

  // ----- GET runner/{simulation_id}/algorithm
  asio::awaitable<service::ApiReply> list_algorithms(service::ApiRequest request) const {
    const RunnerId id = request.id("simulation_id");
    kApiLog.trace("GET /runner/{}/algorithms", id.to_string());
    auto guard = co_await ctx.controller->read_runners();
    if (!guard) co_return registry_unavailable(now());
    auto found = (*guard)->find(id);
    if (found == (*guard)->end()) {
      guard->unlock();
      co_return service::ApiResponse::error("Simulation not found", std::nullopt, now()).reply(404);
    }
    // Unlike list_runners, this copies the descriptions, so the lock can be released before they
    // are turned into text. The instance ids are the map's keys and are not added to the reply.
    std::vector<AlgorithmDescription> descriptions;
    descriptions.reserve(found->second.algorithms.size());
    for (const auto& [instance, description] : found->second.algorithms) descriptions.push_back(description);
    guard->unlock();
    co_return net::ServerResponse::json(200, json::to_text(descriptions));
  }

  // ----- POST runner/{simulation_id}/algorithm
  asio::awaitable<service::ApiReply> add_algorithm(service::ApiRequest request) const {
    const RunnerId id = request.id("simulation_id");
    auto description = body_of<AlgorithmDescription>(request);
    if (!description) co_return body_refused(description.error());
    kApiLog.trace("POST /runner/{}/algorithm", id.to_string());

    // add_algorithm gives back the new instance's id or its refusal, and change_runner passes that
    // through as its Extra. The id is returned only after the save succeeded, so the 201 never
    // names an instance that was not stored.
    auto added =
        co_await change_runner<AlgorithmInstanceId>(id, [&](Runner& copy) -> Result<AlgorithmInstanceId, RunnerError> {
          kRunnerLog.trace("Adding algorithm to runner {}", id.to_string());
          return core::runner::records::add_algorithm(copy, *description, *ctx.random);
        });
    if (!added) {
      // Nothing was added: the instance never came to be, so it has no id to name.
      co_return service::ApiResponse::error("Failed to add algorithm to runner",
                                   object({{"algorithm_instance_id", json::Value()},
                                           {"error", text_value(added.error().message())},
                                           {"runner_id", id_value(id)}}),
                                   now())
          .reply(400);
    }
    co_return service::ApiResponse::success_with_details(
        "Algorithm added to runner.",
        object({{"algorithm_instance_id", id_value(*added)}, {"runner_id", id_value(id)}}), now())
        .reply(201);
  }

  // ----- DELETE runner/{simulation_id}/algorithm/{algorithm_id}
  asio::awaitable<service::ApiReply> remove_algorithm(service::ApiRequest request) const {
    const RunnerId id = request.id("simulation_id");
    const AlgorithmInstanceId instance = request.id("algorithm_id");
    kApiLog.trace("DELETE /runner/{}/algorithm/{}", id.to_string(), instance.to_string());

    auto removed = co_await change_runner<bool>(id, [&](Runner& copy) -> Result<bool, RunnerError> {
      kRunnerLog.trace("Removing algorithm {} from runner {}", instance.to_string(), id.to_string());
      if (auto gone = core::runner::records::remove_algorithm(copy, instance); !gone) return std::unexpected(gone.error());
      return true;
    });
    // An unknown runner gets its own 404. What remains, such as a refusal from remove_algorithm or
    // a failed save, answers 400 with the message.
    if (!removed) {
      if (removed.error().kind() == RunnerControllerError::Kind::RunnerNotFound) {
        co_return service::ApiResponse::error("Simulation not found", std::nullopt, now()).reply(404);
      }
      co_return service::ApiResponse::error("Failed to remove algorithm from simulation",
                                   text_value(removed.error().message()), now())
          .reply(400);
    }
    co_return no_content(204);
  }

  // ----- PATCH runner/{simulation_id}/algorithm/{algorithm_id}
  // The look-up, the change and the save happen under one hold of the write lock, so a change
  // never overwrites a concurrent one nor brings back an instance removed meanwhile.
  asio::awaitable<service::ApiReply> change_algorithm(service::ApiRequest request) const {
    const RunnerId id = request.id("simulation_id");
    const AlgorithmInstanceId instance = request.id("algorithm_id");
    auto change = body_of<ChangeAlgorithmRequest>(request);
    if (!change) co_return body_refused(change.error());
    kApiLog.trace("PATCH /runner/{}/algorithms/{}/data", id.to_string(), instance.to_string());

    // Keeps the reason outside the lambda, as change_runner wraps the edit's error. It is still
    // none after a failed save, which then leads to the 500 at the end.
    enum class Missing { none, no_runner, no_instance };
    Missing missing = Missing::none;
    auto changed = co_await change_runner<bool>(id, [&](Runner& copy) -> Result<bool, RunnerError> {
      auto found = copy.algorithms.find(instance);
      if (found == copy.algorithms.end()) {
        missing = Missing::no_instance;
        return std::unexpected(RunnerError::not_found("Algorithm not found in simulation"));
      }
      kRunnerLog.trace("Changing algorithm {} in runner {}", instance.to_string(), id.to_string());
      // The new description is worked out from the one just read from the copy, so it builds on
      // the latest saved state and not on anything the client saw earlier.
      found->second = changed_description(found->second, *change);
      return true;
    });
    if (!changed) {
      // The edit never runs when the runner is missing, so this reason can only be set here, from
      // the controller's error kind.
      if (changed.error().kind() == RunnerControllerError::Kind::RunnerNotFound) missing = Missing::no_runner;
      if (missing == Missing::no_runner) {
        co_return service::ApiResponse::error("Simulation not found", std::nullopt, now()).reply(404);
      }
      if (missing == Missing::no_instance) {
        co_return service::ApiResponse::error("Algorithm not found in simulation", std::nullopt, now()).reply(404);
      }
      co_return service::ApiResponse::error("Failed to change algorithm",
                                   object({{"error", text_value(changed.error().message())}}), now())
          .reply(500);
    }
    co_return no_content(202);
  }
};

}  // namespace

// Builds the handlers the service will call. It refuses with an error instead of handing out
// handlers that would fail on their first request, so the caller must test the result before using
// it.
Result<RunnerHandlers> runner_handlers(RunnerRoutesContext context) {
  if (!context.controller || context.blocking == nullptr || !context.clock || !context.random ||
      context.catalog == nullptr || context.file_system == nullptr) {
    return fail("The runner routes need the runner controller, a blocking pool, a clock, a random source, the "
                "instrument catalogue and a file system.");
  }
  // The context is copied into one shared, immutable Routes, and that shared pointer is passed to
  // bind for each handler. Because the object is const, only const methods can be called on it,
  // and a new handler must be a const method too.
  auto routes = std::make_shared<const Routes>(Routes{context});
  RunnerHandlers out;
  // Each handler has to be assigned here by hand: a method added to Routes but not bound leaves
  // its member of the result at its default.
  out.list_runners = bind(routes, &Routes::list_runners);
  out.create_runner = bind(routes, &Routes::create_runner);
  out.get_runner = bind(routes, &Routes::get_runner);
  out.delete_runner = bind(routes, &Routes::delete_runner);
  out.update_runner = bind(routes, &Routes::update_runner);
  out.add_data_provider = bind(routes, &Routes::add_data_provider);
  out.remove_data_providers = bind(routes, &Routes::remove_data_providers);
  out.retime_data_provider = bind(routes, &Routes::retime_data_provider);
  out.list_algorithms = bind(routes, &Routes::list_algorithms);
  out.add_algorithm = bind(routes, &Routes::add_algorithm);
  out.remove_algorithm = bind(routes, &Routes::remove_algorithm);
  out.change_algorithm = bind(routes, &Routes::change_algorithm);
  out.operate = bind(routes, &Routes::operate);
  return out;
}

}  // namespace qv::engine::api::runners
