// The secret routes. Every key-store operation runs as one job on the blocking pool; the
// handlers only read the request, and wipe every buffer that held a submitted secret.
#include "quarvelline/engine/api/secret/secret_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/async/select.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/runners/json_body.h"
#include "quarvelline/engine/api/service/api_response.h"
#include "quarvelline/engine/secrets/secret_form.h"
#include "quarvelline/engine/secrets/secret_store.h"
#include "quarvelline/engine/secrets/wipe.h"

namespace qv::engine::api::secret {
namespace {

namespace asio = boost::asio;
using service::ApiReply;
using service::ApiRequest;
using service::ApiResponse;
using secrets::KeyStoreError;
using secrets::SecretError;

constexpr log::Target kApiLog("API");
// Requests and failed jobs are logged under API; missed deadlines and server-side key-store errors
// go under SECRETS.
constexpr log::Target kSecretsLog("SECRETS");

// Answers the four secret requests. Each method validates what it can on the calling side, hands
// one closure to run(), and turns the outcome into a reply. The methods are const and share one
// instance, so no state is kept between requests.
class Routes {
 public:
  explicit Routes(SecretRouteServices services) : services_(std::move(services)) {}

  // ----- GET secret
  asio::awaitable<ApiReply> list_secrets(ApiRequest) const {
    kApiLog.trace("GET /secret");
    // The whole loop is a single job, so one deadline covers the complete list.
    auto running_collected = run([](const secrets::KeyStore& store,
                                    std::stop_token stop) -> Result<std::vector<secrets::SecretForm>, SecretError> {
      std::vector<secrets::SecretForm> forms;
      for (secrets::SecretName name : secrets::kAllSecrets) {
        (void)name;  // one secret: the Binance credentials
        auto present = secrets::has_binance_credentials(store, stop);
        // The first failure ends the listing; a partial list is never returned.
        if (!present) return std::unexpected(SecretError::key_store(std::move(present.error())));
        forms.push_back(secrets::SecretForm::binance_credentials(*present));
      }
      return forms;
    });
    auto collected = co_await std::move(running_collected);
    // Two layers to unwrap: the outer error is a finished reply from run() (deadline or failed
    // job), the inner one a SecretError that still needs a status. Only then does **collected
    // reach the forms.
    if (!collected) co_return std::move(collected.error());
    if (!*collected) co_return secret_api_failure(collected->error(), now());
    co_return net::ServerResponse::json(200, json::to_text(**collected));
  }

  // ----- GET secret/{name}
  asio::awaitable<ApiReply> get_secret_form(ApiRequest request) const {
    const std::string name(request.text("name"));
    kApiLog.trace("GET /secret/{}", name);
    // Checked before any job is started, so an unknown name costs no pool thread and gets 404 even
    // when the key store is unreachable.
    if (!secrets::secret_name_of(name)) co_return secret_api_failure(SecretError::unknown_secret(name), now());
    auto running_present = run([](const secrets::KeyStore& store, std::stop_token stop) -> Result<bool, SecretError> {
      auto has = secrets::has_binance_credentials(store, std::move(stop));
      if (!has) return std::unexpected(SecretError::key_store(std::move(has.error())));
      return *has;
    });
    auto present = co_await std::move(running_present);
    if (!present) co_return std::move(present.error());
    // This tests whether the lookup failed, not the bool inside it. Credentials that are simply
    // absent leave *present holding false, and the reply is still 200 with a form built from that
    // false.
    if (!*present) co_return secret_api_failure(present->error(), now());
    co_return net::ServerResponse::json(200, json::to_text(secrets::SecretForm::binance_credentials(**present)));
  }

  // ----- PUT secret/{name}
  asio::awaitable<ApiReply> save_secret(ApiRequest request) const {
    // The body may hold the secret: wiped when this frame ends, whatever the outcome.
    const secrets::SecretText body(std::move(request.body));
    // The body is checked before the name, so a bad body sent to an unknown secret gets the body's
    // error rather than 404.
    auto checked = runners::check_json_body(request.head.headers.get("Content-Type"), body.view());
    if (!checked) co_return net::ServerResponse::text(checked.error().status, checked.error().text);
    const std::string name(request.text("name"));
    kApiLog.trace("PUT /secret/{}", name);
    if (!secrets::secret_name_of(name)) co_return secret_api_failure(SecretError::unknown_secret(name), now());

    auto value = json::parse_value(body.view(), {.secret = true});
    if (!value) {  // checked above; kept for the reader's word should they ever differ
      co_return net::ServerResponse::text(400, "Failed to parse the request body as JSON: " + value.error().message());
    }
    auto credentials = secrets::BinanceCredentials::from_form(*value);
    // Must come after from_form has read the strings and before the result is examined, so that a
    // rejected form is wiped as well.
    json::wipe_strings(*value);
    if (!credentials) co_return secret_api_failure(credentials.error(), now());

    // The job alone owns the record from here; it is wiped when the job's function is dropped.
    auto running_saved = run([c = std::move(*credentials)](const secrets::KeyStore& store, std::stop_token stop) {
      return secrets::save_binance_credentials(store, c, std::move(stop));
    });
    auto saved = co_await std::move(running_saved);
    if (!saved) co_return std::move(saved.error());
    if (!*saved) co_return secret_api_failure(saved->error(), now());
    co_return ApiResponse::success("Stored 'binance.credentials'", now()).reply(200);
  }

  // ----- DELETE secret/{name}
  asio::awaitable<ApiReply> clear_secret(ApiRequest request) const {
    const std::string name(request.text("name"));
    kApiLog.trace("DELETE /secret/{}", name);
    if (!secrets::secret_name_of(name)) co_return secret_api_failure(SecretError::unknown_secret(name), now());
    // A NotStored error from the store becomes 404 through secret_api_failure.
    auto running_cleared = run([](const secrets::KeyStore& store, std::stop_token stop) {
      return secrets::clear_binance_credentials(store, std::move(stop));
    });
    auto cleared = co_await std::move(running_cleared);
    if (!cleared) co_return std::move(cleared.error());
    if (!*cleared) co_return secret_api_failure(cleared->error(), now());
    co_return ApiResponse::success("Cleared 'binance.credentials'", now()).reply(200);
  }

 private:
  Instant now() const { return Instant(services_.clock->now_utc()); }

  // Runs `operation` on the blocking pool with a reference to the key store held for as long as
  // it runs (an abandoned request does not stop it). A job that ends without a result is the
  // 500 reply "The key store could not be reached"; one still running at the deadline is given
  // up (its key-store call is asked to stop) and the reply is the same text with 503.
  template <class F>
  asio::awaitable<Result<std::invoke_result_t<F&, const secrets::KeyStore&, std::stop_token>, net::ServerResponse>> run(
      F operation) const {
    using R = std::invoke_result_t<F&, const secrets::KeyStore&, std::stop_token>;
    // The token shares the stop state with this source, so it stays valid in a job that outlives
    // this frame.
    std::stop_source give_up;
    // The job captures its own shared_ptr to the store and owns the operation, so it depends on
    // nothing in the request. The lambda is mutable because it moves the token out and calls the
    // operation as non-const.
    auto job = services_.blocking->spawn(
        [store = services_.key_store, operation = std::move(operation), stop = give_up.get_token()]() mutable -> R {
          return operation(*store, std::move(stop));
        });
    // Taken after the spawn, so time the job spends waiting for a free pool thread counts against
    // the deadline too.
    const auto deadline = services_.timers->deadline_after(services_.key_store_deadline);
    // Index 0 is the job and index 1 the timer; the branches below depend on this order.
    auto first = co_await async::select_biased(job.join(), services_.timers->sleep_until(deadline));
    if (first.index() == 1) {
      // Stopping is cooperative: the operation may still be running, or even complete, after the
      // 503 has been sent. A save or clear answered this way may therefore have taken effect.
      give_up.request_stop();
      kSecretsLog.error("The key store could not be reached: it did not answer within {} ms",
                        services_.key_store_deadline.count());
      co_return std::unexpected(
          ApiResponse::error("The key store could not be reached", std::nullopt, now()).reply(503));
    }
    auto outcome = std::get<0>(std::move(first));
    // This is the job itself ending without a result. An operation that ran and returned an error
    // is a successful outcome here and reaches the caller inside R.
    if (!outcome) {
      kApiLog.error("The key store task failed: {}", outcome.error().message());
      co_return std::unexpected(
          ApiResponse::error("The key store could not be reached", std::nullopt, now()).reply(500));
    }
    co_return std::move(*outcome);
  }

  SecretRouteServices services_;
};

using Method = asio::awaitable<ApiReply> (Routes::*)(ApiRequest) const;

// The routes live in the frame of every call, whatever becomes of the handler meanwhile.
asio::awaitable<ApiReply> call(std::shared_ptr<const Routes> routes, Method method, ApiRequest request) {
  // The member coroutine holds only a bare `this`, so `routes` has to stay in this frame until the
  // await below finishes.
  auto answering = ((*routes).*method)(std::move(request));
  co_return co_await std::move(answering);
}

service::Handler bind(std::shared_ptr<const Routes> routes, Method method) {
  // The lambda is not a coroutine: it copies `routes` into call(), so its captures may be
  // destroyed while the returned awaitable is still running.
  return [routes = std::move(routes), method](ApiRequest request) -> asio::awaitable<ApiReply> {
    return call(routes, method, std::move(request));
  };
}

}  // namespace

int secret_error_status(const SecretError& error) {
  switch (error.kind()) {
    case SecretError::Kind::KeyStore:
      // A KeyStore error that carries no detail is treated as Failure, hence 500.
      switch (error.key_store_error() ? error.key_store_error()->kind() : KeyStoreError::Kind::Failure) {
        case KeyStoreError::Kind::NotFound: return 404;
        case KeyStoreError::Kind::Unavailable: return 503;
        case KeyStoreError::Kind::Refused: return 400;
        case KeyStoreError::Kind::NotOurs: return 409;
        case KeyStoreError::Kind::Failure: return 500;
      }
      // Reached only by a value outside the listed kinds; the last return does the same for the
      // outer switch.
      return 500;
    case SecretError::Kind::UnknownSecret: return 404;
    case SecretError::Kind::Invalid: return 400;
    case SecretError::Kind::NotStored: return 404;
    case SecretError::Kind::Encoding: return 500;
  }
  return 500;
}

net::ServerResponse secret_api_failure(const SecretError& error, Instant now) {
  const int status = secret_error_status(error);
  const std::string message = error.message();
  // Only failures on the server's side are logged: a key store that is Unavailable (503) is, while
  // one answering Refused (400) or NotOurs (409) only reaches the client. The key-store case is
  // decided by status, so changing the mapping above also changes what is logged.
  const bool server_side = error.kind() == SecretError::Kind::Encoding ||
                           (error.kind() == SecretError::Kind::KeyStore && (status == 503 || status == 500));
  if (server_side) kSecretsLog.error("{}", message);
  return ApiResponse::error(message, std::nullopt, now).reply(status);
}

Result<SecretHandlers> secret_handlers(SecretRouteServices services) {
  // The deadline is not checked here; it has a default, whereas these four have no usable one.
  if (!services.key_store || services.blocking == nullptr || !services.clock || !services.timers) {
    return fail("The secret routes need the key store, a blocking pool, a clock and timers");
  }
  // All four handlers share this instance, and each keeps it alive, so they can be stored or
  // dropped separately.
  auto routes = std::make_shared<const Routes>(std::move(services));
  SecretHandlers handlers;
  handlers.list_secrets = bind(routes, &Routes::list_secrets);
  handlers.get_secret_form = bind(routes, &Routes::get_secret_form);
  handlers.save_secret = bind(routes, &Routes::save_secret);
  handlers.clear_secret = bind(routes, &Routes::clear_secret);
  return handlers;
}

}  // namespace qv::engine::api::secret
