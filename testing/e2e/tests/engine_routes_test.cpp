// Every route of the program's route table (the table over the handlers of a state like the
// program's), requested from the running program: without a token only the open ones are served
// and every preflight is answered; with a token, each is served. The program's router serves
// exactly the table's routes, so a route mounted without an entry in the table fails here. Over
// HTTP/2 with prior knowledge (curl, and the suite's Python client on one connection) every
// route gets the answers HTTP/1.1 gets.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    auto config = std::make_shared<engine::core::config::Config>();
    config->core.storage_dir = (setup_.root / "table" / "storage").string();
    config->provider.catalog_dir = (setup_.root / "table" / "data").string();
    engine::core::state::StateParts parts;
    parts.seams.clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
    parts.seams.timers = std::make_shared<async::ManualTimers>();
    parts.seams.random = std::make_shared<SeededRandom>(5);
    parts.seams.file_system = &files::real_file_system();
    parts.seams.key_store = std::make_shared<const engine::secrets::KeyStore>(engine::secrets::KeyStore::memory());
    auto state = (*runtime)->block_on(engine::core::state::build_app_state(config, **runtime, std::move(parts)));
    EXPECT_TRUE(state && *state) << (state && !*state ? state->error().message() : "");
    if (!state || !*state) return {};
    ProgramRoutes out;
    auto handlers = engine::app::api_handlers(***state, **runtime);
    EXPECT_TRUE(handlers) << (handlers ? "" : handlers.error().message());
    if (!handlers) return {};
    for (const auto& entry : engine::api::routes::route_table(*handlers)) {
      EXPECT_TRUE(entry.handler) << entry.method << " " << entry.path << " has no handler in the program";
      out.table.push_back({std::string(entry.method), std::string(entry.path), entry.access == engine::api::routes::Access::open});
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

// The answer of curl over HTTP/2 with prior knowledge: status, the HTTP version curl spoke, body.
struct CurlReply {
  int status = 0;
  std::string version;
  std::string body;
};

CurlReply curl_h2(const std::filesystem::path& folder, std::uint16_t port, const std::string& method,
                  const std::string& path, const std::string& token) {
  const auto body_file = folder / "curl-body";
  std::vector<std::string> args = {"curl", "-s", "--http2-prior-knowledge", "-X", method, "-o", body_file.string(),
                                   "-w", "%{http_code} %{http_version}"};
  if (!token.empty()) {
    args.push_back("-H");
    args.push_back("Authorization: Bearer " + token);
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto out = run_program(args);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  CurlReply reply;
  if (!out) return reply;
  std::istringstream words(*out);
  words >> reply.status >> reply.version;
  std::ifstream in(body_file, std::ios::binary);
  reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return reply;
}

TEST_F(EngineRoutesTest, Http2WithPriorKnowledgeGetsTheAnswersOfHttp11OnEveryRoute) {
  const std::vector<RouteRow> routes = program_routes().table;
  ASSERT_FALSE(routes.empty());
  start_engine();
  const std::string bearer = token();
  struct Asked {
    std::string method, path, token;
    Reply http11;
  };
  std::vector<Asked> asked;
  for (const auto& route : routes) {
    for (const std::string& t : {std::string(), bearer}) {
      const std::string path = concrete(route.path);
      Reply http11 = ApiClient(setup_.port, t).request(route.method, path);
      // The event socket opens with a GET upgrade over HTTP/1.1 and with an extended CONNECT over
      // HTTP/2, so a plain GET is refused for the method there (the socket itself is tested in
      // engine_h2_test.cpp).
      if (route.path == "events" && !t.empty()) {
        EXPECT_EQ(http11.status, 400) << http11.body;
        http11.status = 405;
        http11.body = "Request method must be `CONNECT`";
      }
      asked.push_back({route.method, path, t, std::move(http11)});
    }
  }
  // The same answer, but for the moment it was made: the health check's `time` and the
  // `timestamp` of ApiResponse bodies move; every other byte is the same whichever way it is asked.
  const auto same_body = [](const Asked& a, const std::string& body) {
    auto ours = json::parse_value(body);
    auto theirs = json::parse_value(a.http11.body);
    if (!ours || !theirs || !ours->is_object() || !theirs->is_object()) return body == a.http11.body;
    for (auto* v : {&*ours, &*theirs}) {
      v->as_object().erase("time");
      v->as_object().erase("timestamp");
    }
    return *ours == *theirs;
  };

  const auto folder = setup_.root / "curl";
  std::filesystem::create_directories(folder);
  for (const auto& a : asked) {
    SCOPED_TRACE(a.method + " " + a.path + (a.token.empty() ? " without a token" : " with a token"));
    const CurlReply h2 = curl_h2(folder, setup_.port, a.method, a.path, a.token);
    EXPECT_EQ(h2.version, "2");
    EXPECT_EQ(h2.status, a.http11.status);
    EXPECT_TRUE(same_body(a, h2.body)) << h2.body << " against " << a.http11.body;
  }

  // All of them on one connection, each on a stream of its own, as many at once as the server
  // allows streams open (100): past that it refuses them, as a client must expect.
  constexpr std::size_t kAtOnce = 100;
  for (std::size_t first = 0; first < asked.size(); first += kAtOnce) {
    const std::size_t last = std::min(asked.size(), first + kAtOnce);
    json::Array requests;
    for (std::size_t i = first; i < last; ++i) {
      const auto& a = asked[i];
      json::Object headers;
      if (!a.token.empty()) headers.set("authorization", json::Value("Bearer " + a.token));
      json::Object one;
      one.set("method", json::Value(a.method));
      one.set("path", json::Value(a.path));
      one.set("headers", json::Value(std::move(headers)));
      requests.emplace_back(std::move(one));
    }
    auto answered = h2_client(setup_.port, {"requests", json::dump(json::Value(std::move(requests)))});
    ASSERT_TRUE(answered) << answered.error().message();
    const auto& answers = member(*answered, "answers").as_array();
    ASSERT_EQ(answers.size(), last - first);
    for (std::size_t i = first; i < last; ++i) {
      const auto& a = asked[i];
      const auto& answer = answers[i - first];
      SCOPED_TRACE(a.method + " " + a.path + (a.token.empty() ? " without a token" : " with a token"));
      EXPECT_EQ(static_cast<int>(member(answer, "status").as_unsigned()), a.http11.status) << json::dump(answer);
      EXPECT_TRUE(same_body(a, text_of(answer, "body"))) << text_of(answer, "body");
    }
  }
}

}  // namespace
}  // namespace qv::testing::e2e
