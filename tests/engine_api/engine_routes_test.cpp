// Every route the program serves, taken from the program's own route table (build_api_router
// over a state like the program's), requested from the running program without a token: only
// /v1/health is open and every preflight is answered. With a token, each is served (no route
// of the table is missing from the program).
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/app/api_router.h"
#include "quarvelline/engine/core/state/app_state.h"
#include "quarvelline/testing/e2e/client.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class EngineRoutesTest : public EngineTest {
 protected:
  // The route table of the program's router, built in this process over a state of its own.
  std::vector<engine::api::Router::RouteInfo> program_routes() {
    log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
    auto runtime = async::Runtime::create({.workers = 1, .blocking_threads = 1});
    EXPECT_TRUE(runtime.has_value());
    if (!runtime) return {};
    auto config = std::make_shared<engine::config::Config>();
    config->core.storage_dir = (setup_.root / "table" / "storage").string();
    config->provider.catalog_dir = (setup_.root / "table" / "data").string();
    engine::state::StateParts parts;
    parts.seams.clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
    parts.seams.timers = std::make_shared<async::ManualTimers>();
    parts.seams.random = std::make_shared<SeededRandom>(5);
    auto state = (*runtime)->block_on(engine::state::build_app_state(config, **runtime, std::move(parts)));
    EXPECT_TRUE(state && *state) << (state && !*state ? state->error().message() : "");
    if (!state || !*state) return {};
    auto router = engine::app::build_api_router(***state, **runtime);
    EXPECT_TRUE(router) << (router ? "" : router.error().message());
    if (!router) return {};
    auto routes = (*router)->routes();
    return routes;
  }

  // The route's path under /v1 with every placeholder filled with one id.
  static std::string concrete(const std::string& path) {
    std::string out = "/v1/";
    for (std::size_t i = 0; i < path.size();) {
      if (path[i] == '{') {
        const auto end = path.find('}', i);
        out += kId;
        i = end == std::string::npos ? path.size() : end + 1;
      } else {
        out += path[i++];
      }
    }
    return out;
  }
};

TEST_F(EngineRoutesTest, EveryRouteOfTheProgramsTableButHealthRefusesARequestWithoutAToken) {
  const auto routes = program_routes();
  // The tables the program mounts, so that an empty or partial table fails here.
  const auto has = [&](std::string_view method, std::string_view path) {
    for (const auto& r : routes) {
      if (r.method == method && r.path == path) return true;
    }
    return false;
  };
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "health"}, {"GET", "info"}, {"GET", "asset"}, {"GET", "algorithms"}, {"GET", "runner"},
           {"POST", "runner/{simulation_id}/operate"}, {"GET", "events"}}) {
    EXPECT_TRUE(has(method, path)) << method << " " << path;
  }

  start_engine();
  const ApiClient anonymous(setup_.port, "");
  const ApiClient authed = client();
  for (const auto& route : routes) {
    const std::string path = concrete(route.path);
    SCOPED_TRACE(route.method + " " + path);
    const Reply refused = anonymous.request(route.method, path);
    if (route.path == "health") {
      EXPECT_TRUE(route.open);
      EXPECT_EQ(refused.status, 200) << refused.body;
    } else {
      EXPECT_FALSE(route.open);
      EXPECT_EQ(refused.status, 401) << refused.body;
      EXPECT_EQ(text_of(member(refused.json(), "details"), "reason"), "missing_token") << refused.body;
    }
    const Reply preflight = anonymous.bare("OPTIONS", path, {{"Origin", "http://localhost:3000"},
                                                             {"Access-Control-Request-Method", route.method}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), std::optional<std::string>("http://localhost:3000"));

    // Served by the program: not the router's empty 404 or 405.
    const Reply served = authed.request(route.method, path);
    EXPECT_FALSE(served.status == 405 || (served.status == 404 && served.body.empty()))
        << served.status << " " << served.body;
  }
}

}  // namespace
}  // namespace qv::testing::e2e
