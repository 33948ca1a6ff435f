// The program's API router (build_api_router over an application state on an empty storage
// folder) served on one thread (one io_context, one thread), with the identity stand-in issuing
// its tokens, measured over HTTP/1.1 by wrk and over HTTP/2 (prior knowledge) by h2load (Debian's
// wrk and nghttp2-client) run as child processes:
//   qv_bench_api [seconds] [connections]     → last line "health_rps=… runner_rps=… info_rps=…
//                                               h2_health_rps=… h2_info_rps=… h2_health_ratio=…
//                                               h2_info_ratio=…"
//   qv_bench_api --serve <port>              → the service alone, for wrk by hand
// The runner routes' own work (the runner map's lock, the file work) runs on a runtime of one
// worker and one blocking thread beside the server thread.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <pthread.h>
#include <spawn.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/service/api_server.h"
#include "quarvelline/engine/app/api_router.h"
#include "quarvelline/engine/app/application.h"
#include "quarvelline/engine/core/state/app_state.h"
#include "quarvelline/testing/identity/identity.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace qv;
using namespace qv::engine;

// Runs a program (no shell) and returns what it wrote to standard output.
std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The "Requests/sec:" figure of wrk's report.
std::optional<double> requests_per_second(const std::string& report) {
  auto at = report.find("Requests/sec:");
  if (at == std::string::npos) return std::nullopt;
  at += 13;
  while (at < report.size() && report[at] == ' ') ++at;
  double value = 0;
  auto [end, ec] = std::from_chars(report.data() + at, report.data() + report.size(), value);
  (void)end;
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

// The "N requests in" figure of wrk's report.
std::optional<double> requests_done(const std::string& report) {
  auto at = report.find(" requests in ");
  if (at == std::string::npos) return std::nullopt;
  auto start = report.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  while (start < at && report[start] == ' ') ++start;
  double value = 0;
  auto [end, ec] = std::from_chars(report.data() + start, report.data() + at, value);
  if (ec != std::errc{} || end != report.data() + at) return std::nullopt;
  return value;
}

// The "N req/s" figure of h2load's "finished in" line, when every request succeeded.
std::optional<double> h2load_rate(const std::string& report) {
  const auto done = report.find(" succeeded, ");
  const auto failed = report.find(" 0 failed, ");
  if (done == std::string::npos || failed == std::string::npos) return std::nullopt;
  auto at = report.find("finished in ");
  if (at == std::string::npos) return std::nullopt;
  at = report.find(", ", at);
  if (at == std::string::npos) return std::nullopt;
  at += 2;
  double value = 0;
  auto [end, ec] = std::from_chars(report.data() + at, report.data() + report.size(), value);
  if (ec != std::errc{} || std::string_view(end, report.data() + report.size()).substr(0, 6) != " req/s") return std::nullopt;
  return value;
}

// CPU seconds a thread has used so far (negative when the clock cannot be read).
double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1.0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Service {
  std::filesystem::path folder;  // the state's storage and data folders, removed at the end
  std::unique_ptr<async::Runtime> runtime;
  std::shared_ptr<const core::state::AppState> state;
  std::unique_ptr<qv::testing::identity::IdentityServer> identity;
  std::optional<qv::testing::identity::SigningKey> key;
  asio::io_context io{1};
  api::service::ServerHandle handle;
  std::string token;
  bool has_runner_route = false;

  ~Service() {
    state.reset();
    if (runtime) runtime->shutdown();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

bool start(Service& s, std::uint16_t port) {
  auto identity = qv::testing::identity::IdentityServer::start();
  auto key = qv::testing::identity::SigningKey::generate("bench");
  if (!identity || !key) return false;
  s.identity = std::move(*identity);
  s.key = std::move(*key);
  s.identity->publish({*s.key});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  s.token = s.identity->access_token(*s.key, "bench", now.count() + 3600);

  auto runtime = async::Runtime::create({.workers = 1, .blocking_threads = 1});
  if (!runtime) return false;
  s.runtime = std::move(*runtime);
  std::error_code ec;
  s.folder = std::filesystem::temp_directory_path(ec) / fmt::format("qv_bench_api_{}", ::getpid());
  auto config = std::make_shared<core::config::Config>();
  config->core.storage_dir = (s.folder / "storage").string();
  config->provider.catalog_dir = (s.folder / "data").string();
  // The benchmark is a program of its own: it runs on the machine's clocks like the engine.
  auto seams = app::system_seams();
  if (!seams) return false;
  core::state::StateParts parts;
  parts.seams = *seams;
  auto state = s.runtime->block_on(core::state::build_app_state(config, *s.runtime, std::move(parts)));
  if (!state || !*state) return false;
  s.state = std::move(**state);
  auto router = app::build_api_router(*s.state, *s.runtime);
  if (!router) return false;
  for (const auto& r : (*router)->routes()) s.has_runner_route = s.has_runner_route || r.path == "runner";

  api::service::ApiSetup setup;
  setup.server.hosts = {core::config::Endpoint{"127.0.0.1", port}};
  setup.server.allowed_origins = {};
  setup.auth.region = "eu-west-1";
  setup.auth.user_pool_id = std::string(qv::testing::identity::IdentityServer::pool_id);
  setup.auth.client_ids = {"app-1"};
  setup.auth.issuer_base = s.identity->base();
  setup.clock = s.state->clock.get();
  asio::co_spawn(s.io, api::service::serve_api(s.io.get_executor(), setup, std::move(*router), s.handle), asio::detached);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
  std::vector<std::string_view> words(argv + 1, argv + argc);
  const bool serve_only = words.size() == 2 && words[0] == "--serve";
  int seconds = 5;
  int connections = 64;
  std::uint16_t port = 0;
  auto number = [](std::string_view w, auto& out) {
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
    return ec == std::errc{} && p == w.data() + w.size();
  };
  if (serve_only) {
    if (!number(words[1], port)) return 2;
  } else if ((words.size() > 0 && !number(words[0], seconds)) || (words.size() > 1 && !number(words[1], connections)) ||
             words.size() > 2 || seconds <= 0 || connections <= 0) {
    std::fprintf(stderr, "usage: qv_bench_api [seconds] [connections] | --serve <port>\n");
    return 2;
  }

  Service service;
  if (!start(service, port)) {
    std::fprintf(stderr, "qv_bench_api: the service could not start\n");
    return 1;
  }
  std::thread server([&] { service.io.run(); });
  clockid_t server_clock{};
  const bool has_server_clock = pthread_getcpuclockid(server.native_handle(), &server_clock) == 0;
  auto bound = asio::co_spawn(service.io, service.handle.bound_address(), asio::use_future).get();
  if (!bound) {
    std::fprintf(stderr, "qv_bench_api: the service did not bind\n");
    service.handle.begin_graceful_stop(std::chrono::milliseconds{0});
    server.join();
    return 1;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", bound->port());
  if (serve_only) {
    std::printf("serving %s/v1/health on one thread; token for the other routes:\n%s\n", base.c_str(),
                service.token.c_str());
    std::fflush(stdout);
    server.join();
    return 0;
  }

  auto measure = [&](const std::string& path, bool with_token) -> std::optional<double> {
    std::vector<std::string> argv_wrk = {"wrk", "-t2", fmt::format("-c{}", connections), fmt::format("-d{}s", seconds)};
    if (with_token) {
      argv_wrk.push_back("-H");
      argv_wrk.push_back("Authorization: Bearer " + service.token);
    }
    argv_wrk.push_back(base + path);
    const double cpu_before = has_server_clock ? thread_cpu_seconds(server_clock) : -1.0;
    auto report = run_program(argv_wrk);
    const double cpu_after = has_server_clock ? thread_cpu_seconds(server_clock) : -1.0;
    if (!report) return std::nullopt;
    std::printf("%s %s", path.c_str(), report->c_str());
    // On a shared machine the wall-clock rate says as much about the neighbours as about the
    // server: the server thread's own CPU time gives the rate per busy core as well.
    const auto served = requests_done(*report);
    if (served && cpu_before >= 0.0 && cpu_after > cpu_before) {
      const double cpu = cpu_after - cpu_before;
      std::printf("%s: %.0f requests in %.2f s of server-thread CPU: %.0f requests per CPU-second\n", path.c_str(),
                  *served, cpu, *served / cpu);
    }
    return requests_per_second(*report);
  };
  auto health = measure("/v1/health", false);
  std::optional<double> runner;
  if (service.has_runner_route) {
    runner = measure("/v1/runner", true);
  } else {
    std::printf("no runner route is registered in this build: runner_rps is unavailable\n");
  }
  // The access layer's own cost: one token verified per request.
  auto info = measure("/v1/info", true);

  // HTTP/2 with prior knowledge on the same listener: as many connections, up to ten streams in
  // flight on each (what HTTP/2 is for), against the HTTP/1.1 figures above as the reference.
  auto measure_h2 = [&](const std::string& path, bool with_token) -> std::optional<double> {
    std::vector<std::string> argv_h2 = {"h2load", "-t2", fmt::format("-c{}", connections), "-m10",
                                        fmt::format("-D{}", seconds)};
    if (with_token) {
      argv_h2.push_back("-H");
      argv_h2.push_back("authorization: Bearer " + service.token);
    }
    argv_h2.push_back(base + path);
    const double cpu_before = has_server_clock ? thread_cpu_seconds(server_clock) : -1.0;
    auto report = run_program(argv_h2);
    const double cpu_after = has_server_clock ? thread_cpu_seconds(server_clock) : -1.0;
    if (!report) return std::nullopt;
    std::printf("HTTP/2 %s %s", path.c_str(), report->c_str());
    const auto rate = h2load_rate(*report);
    if (rate && cpu_before >= 0.0 && cpu_after > cpu_before) {
      const double served = *rate * seconds;
      std::printf("HTTP/2 %s: about %.0f requests in %.2f s of server-thread CPU: %.0f requests per CPU-second\n",
                  path.c_str(), served, cpu_after - cpu_before, served / (cpu_after - cpu_before));
    }
    return rate;
  };
  auto h2_health = measure_h2("/v1/health", false);
  auto h2_info = measure_h2("/v1/info", true);

  service.handle.begin_graceful_stop(std::chrono::milliseconds{1000});
  server.join();
  if (!health) {
    std::fprintf(stderr, "qv_bench_api: wrk did not run (install Debian's wrk)\n");
    return 1;
  }
  if (!h2_health || !h2_info) {
    std::fprintf(stderr, "qv_bench_api: h2load did not run, or not every request succeeded (install Debian's nghttp2-client)\n");
    return 1;
  }
  auto figure = [](const std::optional<double>& v) { return v ? fmt::format("{:.0f}", *v) : std::string("unavailable"); };
  auto ratio = [](const std::optional<double>& a, const std::optional<double>& b) {
    return a && b && *b > 0 ? fmt::format("{:.2f}", *a / *b) : std::string("unavailable");
  };
  std::printf("health_rps=%.0f runner_rps=%s info_rps=%s h2_health_rps=%s h2_info_rps=%s h2_health_ratio=%s h2_info_ratio=%s\n",
              *health, figure(runner).c_str(), figure(info).c_str(), figure(h2_health).c_str(), figure(h2_info).c_str(),
              ratio(h2_health, health).c_str(), ratio(h2_info, info).c_str());
  return 0;
}
