// The built engine as a child process, its /v1/health probed over HTTP/1.1 (a new connection
// each time, every 100 ms) in phases of the same length: quiet (the reference), under a cold
// HTTP/2 load (h2load -c400 -m100, Debian's nghttp2-client), under 600 idle connections past
// the connection cap and under 600 requests in progress without a token (GET /v1/health with
// a body announced and never sent), each attacker reopened when the engine cuts it:
//   qv_bench_listener [seconds per phase]   → last line "quiet_median_ms=… quiet_worst_ms=…
//                                              h2_median_ms=… h2_worst_ms=… idle_median_ms=…
//                                              idle_worst_ms=… busy_median_ms=… busy_worst_ms=…
//                                              unanswered=…"
// A probe that has no answer within 10 s counts as unanswered. Per phase it also prints the
// engine's CPU time and this program's.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/testing/e2e/engine_process.h"
#include "quarvelline/testing/identity/identity.h"
#include "quarvelline/testing/raw_client.h"
#include "support/engine_fixture.h"  // run_program

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::testing::RawClient;

constexpr auto kProbeLimit = 10s;
constexpr auto kProbeEvery = 100ms;
constexpr std::size_t kCrowd = 600;  // past the engine's 512 HTTP connections

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The engine's CPU time so far (user and system), from /proc.
double cpu_seconds_of(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Probes /v1/health every kProbeEvery on a thread of its own until stopped.
class Probes {
 public:
  explicit Probes(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~Probes() { stop(); }
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;
  // Ends the probes (the one under way is finished); their figures are read after this.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The waits of answered probes (ms) and the count of unanswered ones.
  std::vector<double> waits;
  std::size_t unanswered = 0;

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_) {
      const auto start = Clock::now();
      RawClient client(port_, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit));
      bool answered = false;
      if (client.connected() && client.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        const auto got = client.read_to_close(std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit));
        answered = got.closed && got.bytes.starts_with("HTTP/1.1 200 ");
      }
      const auto took = Clock::now() - start;
      if (answered && took <= kProbeLimit) {
        waits.push_back(ms_of(took));
      } else {
        ++unanswered;
      }
      next = std::max(next + kProbeEvery, Clock::now());
      // Paced by the clock on purpose: a probe's rate, not a synchronisation.
      std::this_thread::sleep_until(next);
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Attackers that each send `bytes` on a connection of their own, reopened when the engine cuts
// them, until `until`.
std::size_t hold_crowd(std::uint16_t port, const std::string& bytes, Clock::time_point until) {
  auto open = [&] {
    auto c = std::make_unique<RawClient>(port, 5000ms);
    if (!bytes.empty()) c->send(bytes);
    return c;
  };
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) crowd.push_back(open());
  std::size_t cut = 0;
  std::vector<pollfd> fds;
  while (Clock::now() < until) {
    fds.clear();
    for (const auto& c : crowd) fds.push_back({c->descriptor(), POLLIN | POLLRDHUP, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || !crowd[i]->drain()) continue;
      ++cut;
      crowd[i] = open();
    }
  }
  return cut;
}

struct Phase {
  std::string name;
  std::vector<double> waits;
  std::size_t unanswered = 0;
  double engine_cpu = 0;
  double own_cpu = 0;
  double median() const {
    if (waits.empty()) return 0;
    auto sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double worst() const { return waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), seconds);
  const auto phase_length = std::chrono::seconds(std::max(seconds, 1));

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // the engine, started after, inherits it

  auto identity = qv::testing::identity::IdentityServer::start();
  if (!identity) {
    std::fprintf(stderr, "the identity stand-in did not start: %s\n", identity.error().message().c_str());
    return 1;
  }
  qv::testing::e2e::EngineSetup setup;
  setup.root = std::filesystem::temp_directory_path() / fmt::format("qv_bench_listener_{}", ::getpid());
  std::filesystem::remove_all(setup.root);
  std::filesystem::create_directories(setup.root);
  setup.issuer_base = (*identity)->base();
  setup.log_level = "info";
  auto engine = qv::testing::e2e::EngineProcess::start(setup);
  if (!engine) {
    std::fprintf(stderr, "the engine did not start: %s\n", engine.error().message().c_str());
    return 1;
  }
  const pid_t pid = (*engine)->pid();
  const std::uint16_t port = setup.port;

  std::vector<Phase> phases;
  auto measure = [&](std::string name, auto&& load) {
    Phase phase{std::move(name)};
    const double engine_before = cpu_seconds_of(pid);
    const double own_before = own_cpu_seconds();
    {
      Probes probes(port);
      load();
      probes.stop();
      phase.engine_cpu = cpu_seconds_of(pid) - engine_before;
      phase.own_cpu = own_cpu_seconds() - own_before;
      phase.waits = std::move(probes.waits);
      phase.unanswered = probes.unanswered;
    }
    std::printf("%s: probes=%zu unanswered=%zu median_ms=%.1f worst_ms=%.1f engine_cpu_s=%.2f bench_cpu_s=%.2f\n",
                phase.name.c_str(), phase.waits.size() + phase.unanswered, phase.unanswered, phase.median(),
                phase.worst(), phase.engine_cpu, phase.own_cpu);
    std::fflush(stdout);
    phases.push_back(std::move(phase));
  };

  measure("quiet", [&] { std::this_thread::sleep_for(phase_length); });
  measure("h2", [&] {
    const auto report = qv::testing::e2e::run_program(
        {"h2load", "-c400", "-m100", "-D", std::to_string(seconds), fmt::format("http://127.0.0.1:{}/v1/health", port)});
    if (!report) {
      std::fprintf(stderr, "h2load failed (is nghttp2-client installed?): %s\n", report.error().message().c_str());
    } else if (const auto at = report->find("requests:"); at != std::string::npos) {
      std::printf("h2load %s\n", report->substr(at, report->find('\n', at) - at).c_str());
    }
  });
  measure("idle", [&] { hold_crowd(port, "", Clock::now() + phase_length); });
  measure("busy", [&] {
    hold_crowd(port, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
               Clock::now() + phase_length);
  });

  (*engine)->kill();
  std::filesystem::remove_all(setup.root);
  std::size_t unanswered = 0;
  std::string last;
  for (const auto& p : phases) {
    unanswered += p.unanswered;
    last += fmt::format("{}_median_ms={:.1f} {}_worst_ms={:.1f} ", p.name, p.median(), p.name, p.worst());
  }
  std::printf("%sunanswered=%zu\n", last.c_str(), unanswered);
  return unanswered == 0 ? 0 : 1;
}
