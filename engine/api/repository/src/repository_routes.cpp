// The repository routes: the catalogue of the month files on disk, and the download jobs that
// fill it. The handlers log nothing; every outcome is their reply.
#include "quarvelline/engine/api/repository/repository_routes.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/api/service/api_response.h"
#include "quarvelline/engine/api/runners/json_body.h"

namespace qv::engine::api::repository {
namespace {

namespace asio = boost::asio;
using RepositoryController = qv::engine::core::repository::RepositoryController;
using service::ApiReply;
using service::ApiRequest;
using service::ApiResponse;
using service::Handler;
using service::reason_details;

class Routes {
 public:
  explicit Routes(RepositoryRouteServices services) : services_(std::move(services)) {}

  // ----- GET repository
  asio::awaitable<ApiReply> get_repository_info(ApiRequest) const {
    auto reading = services_.controller->catalog();
    auto catalog = co_await std::move(reading);
    if (!catalog) {
      // The cause stays in the text: it is what tells the user which file to mend.
      co_return net::ServerResponse::text(
          500, fmt::format("Failed to get repository info: {}", catalog.error().message()));
    }
    co_return net::ServerResponse::json(200, json::to_text(*catalog));
  }

  // ----- POST repository
  asio::awaitable<ApiReply> create_repository_job(ApiRequest request) const {
    auto caller = request.require_caller();
    if (!caller) {
      co_return ApiResponse::error(caller.error().message(), reason_details(caller.error().code()), now())
          .reply(caller.error().status());
    }
    auto body = runners::read_json_body<CreateRepositoryRequest>(request.head.headers.get("Content-Type"),
                                                                 request.body);
    if (!body) co_return net::ServerResponse::text(body.error().status, body.error().text);
    // A range of centuries would plan thousands of months for nothing.
    if (body->end - body->start > std::chrono::days(366) * kMostRangeYears) {
      json::Object details;
      details.set("end", json::Value(time_text::format_rfc3339(body->end)));
      details.set("most_years", json::Value(kMostRangeYears));
      details.set("start", json::Value(time_text::format_rfc3339(body->start)));
      co_return ApiResponse::error(fmt::format("The requested range is longer than {} years", kMostRangeYears),
                                   json::Value(std::move(details)), now())
          .reply(400);
    }
    // The download acts for the caller with the caller's own token, handed on as it is and
    // never logged; without one the job fails later, not the request.
    std::optional<std::string> credentials;
    if (auto token = request.bearer_token()) credentials = std::string(*token);
    auto starting = services_.controller->start_job(body->ticker, body->interval, body->start, body->end);
    const Uuid id = co_await std::move(starting);
    services_.controller->run_job(id, body->ticker, body->interval, body->start, body->end, std::move(credentials));
    json::Object details;
    details.set("topic", json::Value(id.to_string()));
    co_return ApiResponse::success_with_details("Task Created", json::Value(std::move(details)), now()).reply(201);
  }

  // ----- GET repository/job
  asio::awaitable<ApiReply> list_repository_jobs(ApiRequest) const {
    auto listing = services_.controller->list_jobs();
    auto jobs = co_await std::move(listing);
    co_return net::ServerResponse::json(200, json::to_text(jobs));
  }

  // ----- GET repository/job/{id}
  asio::awaitable<ApiReply> get_repository_job(ApiRequest request) const {
    const Uuid id = request.id("id");
    auto reading = services_.controller->job(id);
    auto job = co_await std::move(reading);
    if (!job) {
      co_return ApiResponse::error(fmt::format("No download job {}", id.to_string()), std::nullopt, now()).reply(404);
    }
    co_return net::ServerResponse::json(200, json::to_text(*job));
  }

 private:
  Instant now() const { return Instant(services_.clock->now_utc()); }

  RepositoryRouteServices services_;
};

using Method = asio::awaitable<ApiReply> (Routes::*)(ApiRequest) const;

// The routes live in the frame of every call, whatever becomes of the handler meanwhile.
asio::awaitable<ApiReply> call(std::shared_ptr<const Routes> routes, Method method, ApiRequest request) {
  auto answering = ((*routes).*method)(std::move(request));
  co_return co_await std::move(answering);
}

Handler bind(std::shared_ptr<const Routes> routes, Method method) {
  return [routes = std::move(routes), method](ApiRequest request) -> asio::awaitable<ApiReply> {
    return call(routes, method, std::move(request));
  };
}

}  // namespace

Result<RepositoryHandlers> repository_handlers(RepositoryRouteServices services) {
  if (!services.controller || !services.clock) return fail("The repository routes need the repository controller and a clock");
  auto routes = std::make_shared<const Routes>(std::move(services));
  RepositoryHandlers handlers;
  handlers.get_repository_info = bind(routes, &Routes::get_repository_info);
  handlers.create_repository_job = bind(routes, &Routes::create_repository_job);
  handlers.list_repository_jobs = bind(routes, &Routes::list_repository_jobs);
  handlers.get_repository_job = bind(routes, &Routes::get_repository_job);
  return handlers;
}

}  // namespace qv::engine::api::repository
