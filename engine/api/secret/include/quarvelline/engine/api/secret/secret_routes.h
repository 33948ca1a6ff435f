#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <chrono>
#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/secrets/key_store.h"
#include "quarvelline/engine/secrets/secret_error.h"

namespace qv::engine::api::secret {

// How long one key-store operation may take before its request is answered without it.
inline constexpr std::chrono::milliseconds kKeyStoreDeadline{10'000};

// What the secret routes work with; all are required and shared with the application.
struct SecretRouteServices {
  std::shared_ptr<const secrets::KeyStore> key_store;
  async::BlockingPool* blocking = nullptr;  // every key-store operation runs there
  std::shared_ptr<const Clock> clock;       // the time stamps of replies
  std::shared_ptr<async::Timers> timers;    // the key-store deadline
  // Past it the request answers 503 "The key store could not be reached" and the operation is
  // given up (a Secret Service that never answers, a locked keyring waiting for its prompt).
  std::chrono::milliseconds key_store_deadline = kKeyStoreDeadline;
};

// The handlers of the secret routes; the route table mounts them at secret and secret/{name},
// the name a text placeholder.
struct SecretHandlers {
  service::Handler list_secrets;     // GET secret: the form of every secret
  service::Handler get_secret_form;  // GET secret/{name}
  service::Handler save_secret;      // PUT secret/{name}: a JSON body
  service::Handler clear_secret;     // DELETE secret/{name}
};

// Fails when a service is missing.
Result<SecretHandlers> secret_handlers(SecretRouteServices services);

// The reply to a failure: its status by kind (and by the key store's kind), the error's message
// in an ApiResponse; the failures of the server's side are logged under SECRETS.
net::ServerResponse secret_api_failure(const secrets::SecretError& error, Instant now);
int secret_error_status(const secrets::SecretError& error);

}  // namespace qv::engine::api::secret
