// Starting the API service: configuration refusals in their order, bind failures, the
// listening line, and a graceful stop asked for before the servers bound.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/service/api_server.h"
#include "quarvelline/testing/identity/identity.h"

namespace qv::engine::api::service {
namespace {

using boost::asio::ip::tcp;

// The clock of every setup here; nothing in these tests reads the time twice.
const ManualClock kClock{UtcMillis{std::chrono::seconds{1'700'000'000}}};

// A setup that passes the start-up checks, so each test changes only what it is about. Port 0 lets
// the system pick a free port, which keeps parallel runs from colliding.
ApiSetup good_setup() {
  ApiSetup s;
  s.clock = &kClock;
  s.server.hosts = {core::config::Endpoint{"127.0.0.1", 0}};
  s.server.allowed_origins = {"http://localhost:3000"};
  s.auth.region = "eu-west-1";
  s.auth.user_pool_id = "eu-west-1_Test1";
  s.auth.client_ids = {"app-1"};
  s.auth.issuer_base = "http://127.0.0.1:9";  // never fetched here
  return s;
}

// Runs the service to its end on a private io_context. io.run() returns only when no work is left,
// so the setup must be refused, fail to bind, or come with a handle whose stop was already
// requested; otherwise the test would hang.
Status<ApiError> run_api(ApiSetup setup, ServerHandle handle = {}) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, serve_api(io.get_executor(), std::move(setup), std::make_shared<Router>(), handle),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

// Serves `setup` with a waiter for the bound address started first, as a test's set-up waits.
struct WaitedRun {
  Status<ApiError> served;
  // Empty if the service ended without binding.
  std::optional<tcp::endpoint> address;
};
WaitedRun run_api_waited_for(ApiSetup setup) {
  boost::asio::io_context io;
  ServerHandle handle;
  // Spawned before the service, so the waiter is queued first and has to be released by whatever
  // happens to the service afterwards.
  auto bound = boost::asio::co_spawn(io, handle.bound_address(), boost::asio::use_future);
  auto done = boost::asio::co_spawn(io, serve_api(io.get_executor(), std::move(setup), std::make_shared<Router>(), handle),
                                    boost::asio::use_future);
  io.run();
  return {done.get(), bound.get()};
}

// Each case spoils a good setup and expects the refusal's kind and the start of its text.
TEST(ServeApiTest, RefusesBadConfigurationBeforeListening) {
  struct Case {
    std::string name;
    std::function<void(ApiSetup&)> change;
    std::string text;
  };
  // Two cases break two settings at once to pin the order of the checks: the token settings are
  // reported before the origins, and the origins before the hosts. A region of one blank counts as
  // not set. Texts that end in "(" stop just before the detailed reason.
  const std::vector<Case> cases = {
      {"no clock", [](ApiSetup& s) { s.clock = nullptr; }, "The API service needs a clock"},
      {"no region", [](ApiSetup& s) { s.auth.region = " "; },
       "Cannot verify access tokens: auth.region is not set, so the user pool's JWKS endpoint cannot be addressed"},
      {"tokens before origins",
       [](ApiSetup& s) {
         s.auth.client_ids.clear();
         s.server.allowed_origins = {"ftp://x"};
       },
       "Cannot verify access tokens: auth.client_ids is empty, so no app client's tokens would be accepted"},
      {"bad origin", [](ApiSetup& s) { s.server.allowed_origins = {"http://localhost:3000", "localhost"}; },
       "Cannot allow browser origins: server.allowed_origins entry \"localhost\" is not an origin ("},
      {"origins before hosts",
       [](ApiSetup& s) {
         s.server.allowed_origins = {"http://a/b"};
         s.server.hosts.clear();
       },
       "Cannot allow browser origins: "},
      {"no hosts", [](ApiSetup& s) { s.server.hosts.clear(); },
       "server.hosts is empty, so the engine would listen on nothing"},
      {"host name", [](ApiSetup& s) { s.server.hosts = {{"localhost", 0}}; },
       "server.hosts entry \"localhost\" is not an IP address ("},
      {"not loopback", [](ApiSetup& s) { s.server.hosts = {{"127.0.0.1", 0}, {"10.0.0.1", 0}}; },
       "server.hosts entry 10.0.0.1 is not a loopback address; the engine listens on 127.0.0.0/8 and ::1 only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh setup for each case keeps one case's change out of the next.
    ApiSetup s = good_setup();
    c.change(s);
    auto r = run_api(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::invalid_operation);
    // Only the beginning is compared, since some expected texts leave out the detail that follows.
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
  }
}

TEST(ServeApiTest, ABindFailureEndsTheServiceWithTheSystemsText) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::install(sink, log::Level::info);
  boost::asio::io_context io;
  // Holds a system-chosen port for the whole test, so the service's bind to the same port must
  // fail. It has to stay alive until run_api() has returned.
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = taken.local_endpoint().port();
  ApiSetup s = good_setup();
  // The first address can be bound and the second cannot: a single failing listener is enough to
  // end the service.
  s.server.hosts = {{"127.0.0.1", 0}, {"127.0.0.1", port}};
  auto r = run_api(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::server);
  // The returned error holds the system's text alone; the prefix "A server encountered an error"
  // appears only in the log line checked below.
  EXPECT_EQ(r.error().text, "Address already in use");
  // The line shows the first port as 0, the configured value and not the one assigned, and it is
  // logged even though the second bind fails.
  EXPECT_TRUE(sink->contains("APPLICATION", log::Level::info,
                             fmt::format("Listening on 127.0.0.1:0, 127.0.0.1:{} (loopback only)", port)));
  EXPECT_TRUE(sink->contains("API", log::Level::error, "A server encountered an error: Address already in use"));
  EXPECT_TRUE(sink->contains("API", log::Level::info, "Starting QuarVelline Core System..."));
}

// Covers a failure while binding and two refusals before it. In each of them bound_address() must
// complete with no address, or a waiting caller would never learn that the start failed.
TEST(ServeApiTest, AWaiterForTheAddressLearnsThereIsNoneWhenServingCannotStart) {
  // Logging is switched off because this test looks only at results.
  log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = taken.local_endpoint().port();
  struct Case {
    std::string name;
    std::function<void(ApiSetup&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"port taken", [port](ApiSetup& s) { s.server.hosts = {{"127.0.0.1", port}}; }, "Address already in use"},
      {"no hosts", [](ApiSetup& s) { s.server.hosts.clear(); }, "server.hosts is empty"},
      {"no region", [](ApiSetup& s) { s.auth.region = " "; }, "Cannot verify access tokens: auth.region is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiSetup s = good_setup();
    c.change(s);
    auto run = run_api_waited_for(s);
    // Must be an ASSERT, since the next line reads error(), which exists only on failure.
    ASSERT_FALSE(run.served);
    EXPECT_TRUE(run.served.error().text.starts_with(c.text)) << run.served.error().text;
    EXPECT_FALSE(run.address);
  }
  // Served and stopped: the waiter has the address.
  ApiSetup s = good_setup();
  boost::asio::io_context serving;
  ServerHandle handle;
  auto bound = boost::asio::co_spawn(serving, handle.bound_address(), boost::asio::use_future);
  // The stop is requested before the service is spawned, so serving.run() can return; the waiter
  // must still get an address, because binding happens all the same.
  handle.begin_graceful_stop(std::chrono::milliseconds{0});
  auto done = boost::asio::co_spawn(serving, serve_api(serving.get_executor(), s, std::make_shared<Router>(), handle),
                                    boost::asio::use_future);
  serving.run();
  EXPECT_TRUE(done.get());
  auto address = bound.get();
  ASSERT_TRUE(address);
  // The setup asked for port 0, so any other number shows that the address was read back after
  // binding.
  EXPECT_NE(address->port(), 0);
}

TEST(ServeApiTest, AStopAskedForBeforeBindingStillBindsAndReportsTheAddress) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::install(sink, log::Level::info);
  ServerHandle handle;
  // Requested before run_api() so that the service ends by itself. The handle is then passed by
  // value, yet the original is asked for the address below, so its copies must share their state.
  handle.begin_graceful_stop(std::chrono::seconds{5});
  auto r = run_api(good_setup(), handle);
  // The streamed text is evaluated only if the check fails, so error() is not touched on success.
  EXPECT_TRUE(r) << r.error().text;
  // The io_context of the service is gone by now. A waiter that starts this late, on another
  // context, must still get the address from the handle.
  boost::asio::io_context io;
  auto bound = boost::asio::co_spawn(io, handle.bound_address(), boost::asio::use_future);
  io.run();
  auto address = bound.get();
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->address().is_loopback());
  EXPECT_NE(address->port(), 0);
  EXPECT_TRUE(sink->contains("API", log::Level::info, "All servers exited without errors. Stopping the process."));
}

// With 128 descriptors held in reserve, 200 leave 72: a quarter, 18, goes to sessions and the
// other 54 to HTTP. 100 is below the reserve, yet one HTTP connection remains. With 1024, 896 are
// left, more than the 768 wanted, so nothing is cut.
TEST(ServeApiTest, ListenerLimitsAreFittedToTheDescriptorsLeft) {
  struct Case { std::size_t descriptors; std::size_t want_http; std::size_t want_sessions; };
  const Case cases[] = {
      {20000, 512, 256},  // room for both
      {1024, 512, 256},   // 512 + 256 fit in 1024 - 128
      {700, 429, 143},    // 572 left: a quarter to sessions, the rest to HTTP
      {200, 54, 18},
      {100, 1, 0},        // nothing left beyond the reserve: one HTTP connection, no session
  };
  for (const auto& c : cases) {
    // The cases have no names, so the descriptor count identifies a failing one.
    SCOPED_TRACE(c.descriptors);
    const auto fitted = fit_to_descriptors(net::HttpServerSettings{}, c.descriptors);
    EXPECT_EQ(fitted.max_connections, c.want_http);
    EXPECT_EQ(fitted.max_upgraded, c.want_sessions);
  }
}

TEST(ServeApiTest, AddressesAreWrittenWithPortsAndBrackets) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port. The order
  // of the list is kept.
  EXPECT_EQ(addresses_text({tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8080),
                            tcp::endpoint(boost::asio::ip::make_address("::1"), 8081)}),
            "127.0.0.1:8080, [::1]:8081");
  // An empty list gives an empty text, without a stray separator.
  EXPECT_EQ(addresses_text({}), "");
}

}  // namespace
}  // namespace qv::engine::api::service
