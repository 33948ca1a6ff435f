// Kept-alive GET /health against the HTTP server running on one thread, from many client
// connections driven by other threads. Prints requests per second and latency percentiles;
// the last line holds the figures as key=value pairs.
//
//   qv_bench_http [connections] [seconds] [client_threads]   (defaults: 64 5 2)
//   qv_bench_http --serve <port>                             (the server alone, for wrk)

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "quarvelline/base/net/http_server.h"

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaiting with this token yields the error code as the first element of a tuple instead of
// throwing, so drive can count a failed call and end only its own connection.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Gives the same two-byte body to any request and never suspends, so the figures show the server's
// own cost rather than a handler's work.
class HealthService final : public qv::net::HttpService {
 public:
  asio::awaitable<qv::net::ServerReply> handle(qv::net::ServerRequest) override {
    co_return qv::net::ServerResponse::text(200, "ok");
  }
};

struct Args {
  std::size_t connections = 64;
  int seconds = 5;
  std::size_t client_threads = 2;
  int serve_port = -1;
};

// True only if the whole text is a number that fits the type of out: "5x" stops early, an empty
// text has no digits, and 70000 into a uint16_t is out of range.
bool parse_number(std::string_view text, auto& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// One connection: sends the request, reads the whole answer, records the round trip, again
// until `stop`. Only round trips that start after `measure_from` are recorded.
asio::awaitable<void> drive(tcp::endpoint at, const std::atomic<bool>& stop, Clock::time_point measure_from,
                            std::vector<std::uint32_t>& micros, std::atomic<std::size_t>& failures) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(at, use_tuple);
  if (cec) {
    ++failures;
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::streambuf buffer;
  while (!stop.load(std::memory_order_relaxed)) {
    const auto start = Clock::now();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    (void)wn;
    // The returned size runs up to and including the blank line; the buffer may already hold some
    // or all of the body beyond it.
    auto [rec, head] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", use_tuple);
    if (wec || rec) {
      ++failures;
      co_return;
    }
    // The view points into the buffer, so the length must be parsed before consume below gives up
    // those bytes.
    std::string_view text(static_cast<const char*>(buffer.data().data()), head);
    std::size_t length = 0;
    if (auto at_cl = text.find("Content-Length: "); at_cl != std::string_view::npos) {
      // Skips the 16 characters of "Content-Length: "; from_chars then stops at the carriage
      // return. Without that header length stays 0 and no body is read.
      auto rest = text.substr(at_cl + 16);
      std::from_chars(rest.data(), rest.data() + rest.size(), length);
    }
    buffer.consume(head);
    // Reads only what is still missing: with length 2 and one body byte already buffered,
    // transfer_exactly asks for 1 more.
    if (buffer.size() < length) {
      auto [bec, bn] = co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()), use_tuple);
      (void)bn;
      if (bec) {
        ++failures;
        co_return;
      }
    }
    // Drops the body so that the next reply's head starts at the front of the buffer.
    buffer.consume(length);
    const auto end = Clock::now();
    if (start >= measure_from) {
      micros.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    }
  }
}

int serve_only(std::uint16_t port) {
  asio::io_context io(1);
  auto server = qv::net::HttpServer::bind(io.get_executor(), {{asio::ip::make_address("127.0.0.1"), port}},
                                          std::make_shared<HealthService>());
  if (!server) {
    std::fprintf(stderr, "qv_bench_http: %s\n", server.error().message().c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The pending wait counts as work for io, so run() below does not run out of work before a
  // signal arrives. The captured reference to server holds because this frame outlives run().
  signals.async_wait([&](const boost::system::error_code&, int) { server->stop_now(); });
  asio::co_spawn(io, server->run(), asio::detached);
  std::printf("serving http://127.0.0.1:%u/health on one thread; stop with Ctrl-C\n", server->local_endpoints().front().port());
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::vector<std::string_view> words(argv + 1, argv + argc);
  if (words.size() == 2 && words[0] == "--serve") {
    std::uint16_t port = 0;
    if (!parse_number(words[1], port)) return 2;
    return serve_only(port);
  }
  if ((words.size() > 0 && !parse_number(words[0], args.connections)) ||
      (words.size() > 1 && !parse_number(words[1], args.seconds)) ||
      (words.size() > 2 && !parse_number(words[2], args.client_threads)) || words.size() > 3 || args.connections == 0 ||
      args.seconds <= 0 || args.client_threads == 0) {
    std::fprintf(stderr, "usage: qv_bench_http [connections] [seconds] [client_threads] | --serve <port>\n");
    return 2;
  }

  // The server: one io_context, one thread. Timeouts stay at their defaults; the cap is
  // raised only if more connections are asked for than it allows.
  asio::io_context server_io(1);
  qv::net::HttpServerSettings settings;
  settings.max_connections = std::max(settings.max_connections, args.connections);
  // Port 0 lets the system pick a free port; the clients get the real one from local_endpoints()
  // further down.
  auto server = qv::net::HttpServer::bind(server_io.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}},
                                          std::make_shared<HealthService>(), settings);
  if (!server) {
    std::fprintf(stderr, "qv_bench_http: %s\n", server.error().message().c_str());
    return 1;
  }
  asio::co_spawn(server_io, server->run(), asio::detached);
  std::thread server_thread([&] { server_io.run(); });

  // The clients: their own io_context on `client_threads` threads.
  asio::io_context client_io(static_cast<int>(args.client_threads));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> failures{0};
  const auto warm_up = std::chrono::milliseconds(500);
  const auto begin = Clock::now();
  const auto measure_from = begin + warm_up;
  // Each connection writes to its own vector, so no lock is needed. The outer vector gets its full
  // size here because the coroutines keep references to its elements, which growth would
  // invalidate.
  std::vector<std::vector<std::uint32_t>> micros(args.connections);
  // Reserving up front keeps reallocation out of the measured round trips as far as the room
  // reaches: with the defaults, 5 * 200000 / 64 + 1024 = 16649 entries per connection.
  for (auto& m : micros) m.reserve(static_cast<std::size_t>(args.seconds) * 200000 / args.connections + 1024);
  const auto at = server->local_endpoints().front();
  for (std::size_t i = 0; i < args.connections; ++i) {
    // Spawned before the client threads start, so that run() finds work there and does not return
    // at once.
    asio::co_spawn(client_io, drive(at, stop, measure_from, micros[i], failures), asio::detached);
  }
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < args.client_threads; ++i) clients.emplace_back([&] { client_io.run(); });
  std::this_thread::sleep_until(measure_from + std::chrono::seconds(args.seconds));
  stop = true;
  // Taken before the joins, so that waiting for the clients to wind down does not stretch the time
  // the rate is divided by.
  const auto measured = Clock::now() - measure_from;
  // A coroutine finishes its current round trip before it looks at stop, and run() returns once
  // all have ended. The server must keep answering until then, or those last requests would count
  // as failures. After the joins the sample vectors can be read without a lock.
  for (auto& t : clients) t.join();
  server->stop_now();
  server_thread.join();

  std::vector<std::uint32_t> all;
  for (auto& m : micros) all.insert(all.end(), m.begin(), m.end());
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) -> std::uint32_t {
    if (all.empty()) return 0;
    // Truncates to an index in the sorted samples: with 1000 of them p50 gives 0.50 * 999 = 499.5,
    // so index 499, and p99 gives index 989. Scaling by size - 1 keeps any p from 0 to 1 in range.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
    return all[index];
  };
  const double seconds = std::chrono::duration<double>(measured).count();
  const double rate = static_cast<double>(all.size()) / seconds;
  fmt::print("kept-alive GET /health, 1 server thread, {} connections on {} client threads, {:.1f} s measured\n",
             args.connections, args.client_threads, seconds);
  fmt::print("requests {}  failures {}  rate {:.0f}/s  latency p50 {} us  p99 {} us  max {} us\n", all.size(),
             failures.load(), rate, percentile(0.50), percentile(0.99), all.empty() ? 0 : all.back());
  fmt::print("requests_per_s={:.0f} p50_us={} p99_us={} connections={} server_threads=1 failures={}\n", rate,
             percentile(0.50), percentile(0.99), args.connections, failures.load());
  return failures.load() == 0 ? 0 : 1;
}
