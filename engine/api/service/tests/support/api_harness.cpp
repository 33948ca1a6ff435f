/*
 * Runs a real API service on a loopback port for the tests and sends it handwritten HTTP/1.1
 * requests. The start-up brings up the identity server and its signing key first, then the service
 * that is pointed at them, then the threads, and returns once the bound port is known. Requests go
 * out on a fresh connection each, and their answers come back as a Reply. Tokens are dated from
 * the same fixed instant as the service's clock, so their validity does not depend on the
 * machine's time. The destructor ends serving while the threads still run, and only then stops
 * them.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "support/api_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/primitive_codecs.h"

#include "quarvelline/testing/identity/identity.h"
#include "quarvelline/base/wipe.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::engine::api::service::testing {

namespace {

// One request on a connection of its own; an answer to HEAD has no body whatever its fields say.
Reply raw_exchange(std::uint16_t port, std::string_view method, std::string_view text) {
  // A failed connection or send gives an empty Reply with status 0, so the caller's check of the
  // status fails in place of a crash here.
  qv::testing::RawClient client(port);
  if (!client.connected() || !client.send(text)) return {};
  return reply_of(client.read_answer(std::chrono::seconds(10), method == "HEAD"));
}

}  // namespace

Reply reply_of(const qv::testing::RawAnswer& answer) {
  Reply out;
  // A partial answer is dropped whole, even if its status line was read.
  if (!answer.complete()) return out;
  out.status = answer.status;
  for (const auto& [name, value] : answer.headers) out.headers.add(name, value);
  out.body = answer.body;
  out.received = true;
  return out;
}

json::Value parsed(const Reply& reply) {
  auto value = json::from_text<json::Value>(reply.body);
  // An ASSERT cannot be used in a function that returns a value, so the test goes on with a null
  // value after this failure.
  EXPECT_TRUE(value) << reply.body;
  return value ? *value : json::Value();
}

std::string member(const json::Value& value, std::string_view name) {
  const json::Value* found = value.is_object() ? value.as_object().find(name) : nullptr;
  if (found == nullptr) return "<absent>";
  // The kinds are not told apart: the string "1" and the number 1 both come out as 1.
  return found->is_string() ? found->as_string() : json::to_text(*found);
}

Result<std::unique_ptr<ApiHarness>> ApiHarness::start(std::shared_ptr<Router> router) {
  return start(std::move(router), Options{});
}

Result<std::unique_ptr<ApiHarness>> ApiHarness::start(std::shared_ptr<Router> router, Options options) {
  std::unique_ptr<ApiHarness> h(new ApiHarness());
  auto identity = qv::testing::identity::IdentityServer::start();
  if (!identity) return fail_wrapped("The identity stand-in did not start: {}", identity.error());
  h->identity_ = std::move(*identity);
  auto key = qv::testing::identity::SigningKey::generate("key-1");
  if (!key) return fail_wrapped("No signing key: {}", key.error());
  h->key_ = std::move(*key);
  h->identity_->publish({*h->key_});

  ApiSetup setup;
  // Port 0 lets the system pick a free port, so harnesses can run side by side; the real one is
  // read from bound_address() below.
  setup.server.hosts = {core::config::Endpoint{"127.0.0.1", 0}};
  setup.server.allowed_origins = options.allowed_origins;
  setup.auth.region = "eu-west-1";
  setup.auth.user_pool_id = std::string(qv::testing::identity::IdentityServer::pool_id);
  setup.auth.client_ids = {"app-1"};
  setup.auth.issuer_base = h->identity_->base();
  // The service keeps pointers into the harness, which therefore lives on the heap and must not be
  // moved.
  setup.clock = &h->clock_;
  setup.http.inspect_read_buffer = options.inspect_read_buffer;
  if (options.request_timeout) setup.http.request_timeout = *options.request_timeout;

  auto service = api_service(h->io_.get_executor(), setup, router);
  if (!service) return fail("The API service was not built: {}", service.error().text);
  // Without this guard run() would return as soon as it found no work, and the threads started
  // next could end before serving begins.
  h->work_.emplace(h->io_.get_executor());
  for (std::size_t i = 0; i < options.threads; ++i) h->threads_.emplace_back([io = &h->io_] { io->run(); });
  h->served_ = boost::asio::co_spawn(h->io_, serve_service(h->io_.get_executor(), setup, *service, h->handle_),
                                     boost::asio::use_future);
  // This blocks the calling thread while the threads above do the work, so options.threads must be
  // at least 1.
  auto bound = boost::asio::co_spawn(h->io_, h->handle_.bound_address(), boost::asio::use_future).get();
  if (!bound) {
    // Serving has ended (or ends) with the reason.
    auto served = h->served_.get();
    if (!served) return fail("The API server did not start: {}", served.error().text);
    return fail("The API server did not start: it reported no address");
  }
  h->port_ = bound->port();
  return h;
}

ApiHarness::~ApiHarness() {
  handle_.begin_graceful_stop(std::chrono::milliseconds{0});
  // The future is invalid when start() failed before serving or has already taken its result;
  // waiting on it then would be undefined. The wait needs the threads, so it comes before io_ is
  // stopped.
  if (served_.valid()) served_.wait();
  work_.reset();
  io_.stop();
  // Each thread must be joined before its std::thread is destroyed, or the program terminates.
  for (auto& t : threads_) t.join();
}

std::string ApiHarness::ws_url(std::string_view path) const { return fmt::format("ws://127.0.0.1:{}{}", port_, path); }

std::string ApiHarness::token(std::string_view subject) const {
  return identity_->access_token(*key_, subject, kNowSeconds + 3600);
}

std::string ApiHarness::expired_token() const { return identity_->access_token(*key_, "alice", kNowSeconds - 3600); }

Reply ApiHarness::request(std::string_view method, std::string_view target, const Headers& headers,
                          std::string_view body) const {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port_);
  bool connection = false;
  for (const auto& [n, v] : headers) {
    text += fmt::format("{}: {}\r\n", n, v);
    // Names are compared without regard to case, so a caller's own "connection" header replaces
    // the default "close".
    connection = connection || net::iequals(n, "Connection");
  }
  if (!connection) text += "Connection: close\r\n";
  // The length is added for a body that is not empty, so a caller should not pass a Content-Length
  // along with one.
  if (!body.empty()) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text.reserve(text.size() + body.size());  // no growth that would leave a copy of the body
  text += body;
  Reply reply = raw_exchange(port_, method, text);
  // This clears the request text alone; the caller's body and headers remain the caller's to wipe.
  wipe_text(text);
  return reply;
}

Reply ApiHarness::upgrade(std::string_view target, const Headers& headers) const {
  // No Connection header is added here, so the caller has to pass the complete set of upgrade
  // headers.
  std::string text = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target, port_);
  for (const auto& [n, v] : headers) text += fmt::format("{}: {}\r\n", n, v);
  text += "\r\n";
  qv::testing::RawClient client(port_);
  if (!client.connected() || !client.send(text)) return {};
  return reply_of(client.read_answer());
}

Reply ApiHarness::authed(std::string_view method, std::string_view target, Headers headers,
                         std::string_view body) const {
  // The headers were taken by value, so the token is not added to the caller's own list.
  headers.emplace_back("Authorization", "Bearer " + token());
  return request(method, target, headers, body);
}

}  // namespace qv::engine::api::service::testing
