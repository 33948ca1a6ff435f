// Every route of the program's route table (the table over the handlers of a state like the
// program's), requested from the running program: without a token only the open ones are served
// and every preflight is answered; with a token, each is served. The program's router serves
// exactly the table's routes, so a route mounted without an entry in the table fails here.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/engine/app/api_router.h"
#include "quarvelline/engine/core/state/app_state.h"
#include "quarvelline/testing/e2e/client.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A route as the table names it or as the router serves it.
struct RouteRow {
  std::string method;
  std::string path;
  bool open = false;
  friend auto operator<=>(const RouteRow&, const RouteRow&) = default;
};

class EngineRoutesTest : public EngineTest {
 protected:
  struct ProgramRoutes {
    std::vector<RouteRow> table;   // the route table, in its order
    std::vector<RouteRow> served;  // what the program's router serves, in its order
  };

  // The route table and the program's router, both built in this process over a state of its own.
  ProgramRoutes program_routes() {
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
    ProgramRoutes out;
    auto handlers = engine::app::api_handlers(***state, **runtime);
    EXPECT_TRUE(handlers) << (handlers ? "" : handlers.error().message());
    if (!handlers) return {};
    for (const auto& entry : engine::api::route_table(*handlers)) {
      EXPECT_TRUE(entry.handler) << entry.method << " " << entry.path << " has no handler in the program";
      out.table.push_back({std::string(entry.method), std::string(entry.path), entry.access == engine::api::Access::open});
    }
    auto router = engine::app::build_api_router(***state, **runtime);
    EXPECT_TRUE(router) << (router ? "" : router.error().message());
    if (!router) return {};
    for (const auto& route : (*router)->routes()) out.served.push_back({route.method, route.path, route.open});
    return out;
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

TEST_F(EngineRoutesTest, TheProgramServesExactlyTheRoutesOfItsTable) {
  const ProgramRoutes routes = program_routes();
  for (const RouteRow& served : routes.served) {
    const bool listed = std::find(routes.table.begin(), routes.table.end(), served) != routes.table.end();
    EXPECT_TRUE(listed) << served.method << " " << served.path << (served.open ? " (open)" : "")
                        << " is served but has no entry in the route table";
  }
  for (const RouteRow& entry : routes.table) {
    const bool served = std::find(routes.served.begin(), routes.served.end(), entry) != routes.served.end();
    EXPECT_TRUE(served) << entry.method << " " << entry.path << " is in the route table but not served";
  }
  std::vector<RouteRow> sorted = routes.table;
  std::sort(sorted.begin(), sorted.end());
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end(), [](const RouteRow& a, const RouteRow& b) {
    return a.method == b.method && a.path == b.path;
  });
  EXPECT_TRUE(twice == sorted.end()) << twice->method << " " << twice->path << " is in the route table twice";
}

TEST_F(EngineRoutesTest, EveryRouteOfTheTableButHealthRefusesARequestWithoutAToken) {
  const std::vector<RouteRow> table = program_routes().table;
  // The parts the program mounts, so that an empty or partial table fails here.
  const auto has = [&](std::string_view method, std::string_view path) {
    for (const auto& r : table) {
      if (r.method == method && r.path == path) return true;
    }
    return false;
  };
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "health"}, {"GET", "info"}, {"GET", "asset"}, {"GET", "algorithms"}, {"GET", "runner"},
           {"POST", "runner/{simulation_id}/operate"}, {"GET", "runner/{id}/run/{run_id}/data"},
           {"GET", "live/{id}"}, {"GET", "events"}}) {
    EXPECT_TRUE(has(method, path)) << method << " " << path;
  }

  start_engine();
  const ApiClient anonymous(setup_.port, "");
  const ApiClient authed = client();
  for (const auto& route : table) {
    const std::string path = concrete(route.path);
    SCOPED_TRACE(route.method + " " + path);
    EXPECT_EQ(route.open, route.path == "health");
    const Reply refused = anonymous.request(route.method, path);
    if (route.open) {
      EXPECT_EQ(refused.status, 200) << refused.body;
    } else {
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
