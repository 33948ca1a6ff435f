// The engine-side cost of one remote strategy step, without the network:
//   encode       the step request built from a typical step's inputs and written as JSON
//   encode_mp    the same written as MessagePack
//   decode       a reply of two orders read, checked and turned into the engine's actions, the
//                careful way (the message as a value, then its result read as a record)
//   decode_once  the same read in one pass straight into the actions, as a step reads it
//   step         RemoteAlgorithm::step over a WebSocket on 127.0.0.1 to a peer that answers at once
//   network      the bare round trip of the same bytes over the same kind of connection (the
//                network's share of `step`)
//   nlohmann     nlohmann-json parsing and dumping the same request and reply (the reference)
// engine = step - network: what a step costs the engine beyond the wire. Wall time includes the
// wake-ups of the two threads a step crosses, which a loaded machine stretches; the process's CPU
// time over the same loops (engine_cpu = step_cpu - network_cpu, the peer's own share being the
// same in both) is what the engine spends.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/quant/remote/message_writer.h"
#include "quarvelline/engine/quant/remote/protocol.h"
#include "quarvelline/engine/quant/remote/remote_algorithm.h"
#include "quarvelline/engine/quant/remote/wire.h"
#include "quarvelline/testing/peer_server.h"

namespace {

namespace remote = qv::engine::quant::remote;
namespace algorithm = qv::engine::quant::algorithm;
namespace sdk = qv::sdk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const qv::Uuid kBtc = *qv::Uuid::parse("00000000-0000-4000-8000-0000000000b1");
const qv::Uuid kEth = *qv::Uuid::parse("00000000-0000-4000-8000-0000000000e1");
const qv::Uuid kUsdt = *qv::Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const qv::Uuid kTicker = *qv::Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

// CPU time of the whole process so far (every thread, user and system), in microseconds.
double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// CPU time of each thread of the process so far, in nanoseconds, with its name.
struct ThreadCpu {
  std::string name;
  double ns = 0;
};
std::map<long, ThreadCpu> thread_cpu() {
  std::map<long, ThreadCpu> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(entry.path() / "schedstat");
    std::ifstream comm(entry.path() / "comm");
    ThreadCpu t;
    if (!(stat >> t.ns)) continue;
    std::getline(comm, t.name);
    out[std::stol(entry.path().filename().string())] = t;
  }
  return out;
}

// Microseconds of CPU per operation between two readings, for the calling thread, the
// session's threads (its own "remote-..." ones in earlier builds, the runtime's "qv-..." ones
// now) and the rest (the peer's threads).
struct CpuShares {
  double caller = 0;
  double session = 0;
  double peer = 0;
};
CpuShares shares(const std::map<long, ThreadCpu>& before, const std::map<long, ThreadCpu>& after, int ops) {
  CpuShares out;
  const long self = static_cast<long>(::gettid());
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const double used = (t.ns - (was == before.end() ? 0.0 : was->second.ns)) / 1000.0 / ops;
    if (tid == self) {
      out.caller += used;
    } else if (t.name.starts_with("remote-") || t.name.starts_with("qv-")) {
      out.session += used;
    } else {
      out.peer += used;
    }
  }
  return out;
}

// Microseconds per operation: the median of `repeats` timed loops of `n` operations.
double per_op_us(int repeats, int n, const std::function<void()>& op) {
  if (repeats == 0) return 0;
  std::vector<double> runs;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) op();
    runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// A typical step: one candle, two holdings, two open orders, one fill, a spot account and
// three indicator values.
struct TypicalStep {
  algorithm::Holdings holdings;
  std::vector<sdk::quant::Order> open_orders;
  algorithm::Candles candles;
  std::vector<algorithm::OrderFill> fills;
  sdk::quant::AccountView account;
  qv::json::Object indicators;

  TypicalStep() {
    sdk::quant::OHLC c;
    c.open_time = qv::Instant(std::chrono::sys_seconds{1'709'294'400s});
    c.close_time = c.open_time + 1h - 1ms;
    c.open = 61234.5;
    c.high = 61500.25;
    c.low = 61010.75;
    c.close = 61321.0;
    c.volume = 123.456;
    c.quote_asset_volume = 7565432.1;
    c.number_of_trades = 4821;
    c.taker_buy_base_asset_volume = 61.2;
    c.taker_buy_quote_asset_volume = 3752345.6;
    candles.emplace(kTicker, c);
    holdings.emplace(kBtc, sdk::quant::Holding{0.25, 0.05});
    holdings.emplace(kUsdt, sdk::quant::Holding{8123.45, 1500.0});
    const qv::Instant now = c.open_time;
    open_orders.push_back(sdk::quant::Order::limit(kTicker, sdk::quant::OrderSide::buy, 0.05, 60000.0,
                                                   sdk::quant::TimeInForce::good_till_canceled(), now, kEth));
    open_orders.push_back(sdk::quant::Order::stop_loss(kTicker, sdk::quant::OrderSide::sell, 0.05, 59000.0,
                                                       sdk::quant::TimeInForce::good_till_canceled(), now, kBtc));
    algorithm::OrderFill f;
    f.order_id = kEth;
    f.ticker = kTicker;
    f.price = 61300.0;
    f.quantity = 0.01;
    f.fee = 0.613;
    f.fee_asset = kUsdt;
    f.timestamp = now;
    fills.push_back(f);
    account.assets = 25000.0;
    account.equity = 25000.0;
    indicators.set("fast", qv::json::Value(61200.5));
    indicators.set("rsi", qv::json::Value(55.25));
    indicators.set("slow", qv::json::Value(60880.125));
  }

  remote::StepInputs inputs(std::uint64_t seq) const {
    remote::StepInputs in;
    in.seq = seq;
    in.holdings = &holdings;
    in.open_orders = &open_orders;
    in.candles = &candles;
    in.fills = &fills;
    in.account = &account;
    in.indicators = indicators;
    return in;
  }
};

std::string reply_text(std::string_view id) {
  const std::string order = fmt::format(
      R"({{"ticker":"{}","side":"buy","order_type":{{"type":"limit","price":61000.5}},"quantity":0.01,)"
      R"("time_in_force":{{"type":"good_till_canceled"}}}})",
      kTicker.to_string());
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"protocol":1,"name":"bench","actions":[)"
                     R"({{"type":"submit_order","order":{}}},{{"type":"submit_order","order":{}}}]}}}})",
                     id, order, order);
}

// The id of a JSON request, found without parsing it.
std::string id_of(const std::string& request) {
  const std::size_t at = request.find("\"id\":");
  if (at == std::string::npos) return "null";
  const std::size_t end = request.find(',', at);
  return request.substr(at + 5, end - at - 5);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // "step" as the second argument times the step alone (for a profiler's view of it).
  const bool step_only = argc > 2 && std::string_view(argv[2]) == "step";
  const TypicalStep step;
  const std::string session = "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f";
  auto orders = algorithm::OrderSource(std::make_shared<qv::ManualClock>(qv::UtcMillis{1'709'294'400'000ms}),
                                       std::make_shared<qv::SeededRandom>(1));

  // What a step writes: its params straight into a kept buffer, then the message around them.
  std::string params_room;
  const auto write_step = [&](std::string& out, remote::RemoteEncoding encoding) {
    params_room.clear();
    remote::MessageWriter writer(params_room, encoding);
    remote::write_step_params(writer, step.inputs(7), session);
    out.clear();
    remote::encode_call_into(out, 7, "step", params_room, encoding);
  };
  std::string request_text;
  write_step(request_text, remote::RemoteEncoding::Json);
  const int codec_loops = step_only ? 0 : repeats;
  const double encode_us = per_op_us(codec_loops, 20000, [&] { write_step(request_text, remote::RemoteEncoding::Json); });
  std::string packed;
  const double encode_mp_us =
      per_op_us(codec_loops, 20000, [&] { write_step(packed, remote::RemoteEncoding::MessagePack); });
  // The same request built as a value first and then written (how steps were written before).
  std::string from_value;
  const double encode_value_us = per_op_us(codec_loops, 20000, [&] {
    from_value.clear();
    remote::encode_message_into(
        from_value, {7, "step", remote::session_params(remote::step_request(step.inputs(7)), session)},
        remote::RemoteEncoding::Json);
  });
  if (!step_only && from_value != request_text) {
    std::fprintf(stderr, "the written request differs from the value's\n");
    return 1;
  }
  const std::string reply = reply_text("7");
  const std::vector<qv::Uuid> tickers = {kTicker};
  std::size_t actions = 0;
  const double decode_us = per_op_us(codec_loops, 20000, [&] {
    auto incoming = remote::decode_message(reply, remote::RemoteEncoding::Json);
    auto result = remote::StepResult::read(*incoming->result);
    for (const remote::WireAction& a : result->actions) actions += remote::into_action(a, tickers, orders).has_value();
  });
  const double decode_once_us = per_op_us(codec_loops, 20000, [&] {
    auto read = remote::read_step_reply(reply, 7);
    for (const remote::WireAction& a : read->actions) actions += remote::into_action(a, tickers, orders).has_value();
  });
  const double nlohmann_us = per_op_us(codec_loops, 20000, [&] {
    std::string out = nlohmann::json::parse(request_text).dump();
    auto back = nlohmann::json::parse(reply);
    actions += back["result"]["actions"].size() + out.size() % 2;
  });

  // A peer on 127.0.0.1 that answers every message at once with the reply of its id.
  auto peer = std::move(*qv::testing::PeerServer::start());
  qv::testing::PeerSocketScript script;
  script.subprotocol = std::string(remote::kSubprotocol);
  script.respond = [](const std::string& message) {
    return std::vector<qv::testing::PeerFrame>{qv::testing::PeerFrame::text(reply_text(id_of(message)))};
  };
  peer->websocket("/rpc", script);

  // The network's share: the same bytes there and back on a bare connection, timed on its own
  // event loop.
  double network_us = 0;
  double network_cpu_us = 0;
  CpuShares bare_shares;
  const int bare_total = repeats * 2000;
  if (!step_only) {
    boost::asio::io_context io(1);
    auto bare = [&]() -> boost::asio::awaitable<double> {
      // Set up as a session sets up its connection: no idle timer of the client's own (the
      // session pings by itself), a 1 s closing time-out, pongs counted, on a serial loop.
      qv::net::WebSocketSettings settings;
      settings.subprotocols = {std::string(remote::kSubprotocol)};
      settings.require_subprotocol = false;
      settings.limits.idle_timeout = std::nullopt;
      settings.limits.close_timeout = 1s;
      settings.serial_loop = true;
      std::size_t pongs = 0;
      settings.limits.on_pong = [&pongs] { ++pongs; };
      auto ws = co_await qv::net::WebSocket::connect(io.get_executor(), peer->ws_url("/rpc"), settings);
      std::vector<double> runs;
      for (int r = 0; r < repeats; ++r) {
        const int n = 2000;
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
          (void)co_await ws->send_text(request_text);
          (void)co_await ws->read();
        }
        runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n);
      }
      std::sort(runs.begin(), runs.end());
      co_return runs[runs.size() / 2];
    };
    auto done = boost::asio::co_spawn(io, bare(), boost::asio::use_future);
    const double cpu_before = process_cpu_us();
    const auto threads_before = thread_cpu();
    io.run();
    network_cpu_us = (process_cpu_us() - cpu_before) / bare_total;
    bare_shares = shares(threads_before, thread_cpu(), bare_total);
    network_us = done.get();
  }

  // The whole step through the adapter and the session, on a runtime as the engine's (its idle
  // timer sleeps there; nothing of a step runs on it).
  auto runtime = std::move(*qv::async::Runtime::create({.workers = 2, .blocking_threads = 1}));
  auto threads = std::make_shared<remote::RemoteSessions>(*runtime);
  auto services = std::make_shared<remote::RemoteServices>(remote::RemoteServices{
      orders, std::make_shared<qv::SeededRandom>(2),
      remote::SessionSeams{std::shared_ptr<qv::async::Timers>(&qv::async::SystemTimers::instance(), [](qv::async::Timers*) {}),
                           threads, nullptr},
      "0.1.0-alpha.1"});
  double step_us = 0;
  double step_cpu_us = 0;
  CpuShares step_shares;
  {
    auto parameters = *qv::json::parse_value(fmt::format(R"({{"url":"{}"}})", peer->ws_url("/rpc")));
    remote::RemoteAlgorithm instance(parameters, services, remote::RemoteTimeouts{});
    sdk::market::Ticker t;
    t.id = kTicker;
    t.symbol = "BTCUSDT";
    if (!instance.prepare({t})) {
      std::fprintf(stderr, "the bench peer did not answer the set-up\n");
      return 1;
    }
    const double cpu_before = process_cpu_us();
    const auto threads_before = thread_cpu();
    step_us = per_op_us(repeats, 2000, [&] {
      instance.fills(step.fills);
      actions += instance.step(step.holdings, step.open_orders, step.candles, step.account).size();
    });
    step_cpu_us = (process_cpu_us() - cpu_before) / (repeats * 2000);
    step_shares = shares(threads_before, thread_cpu(), repeats * 2000);
  }
  threads->join_all(5s);
  peer->stop();

  const double engine_us = step_us - network_us;
  std::printf("request %zu bytes (JSON), %zu bytes (MessagePack); reply %zu bytes; %zu actions taken\n",
              request_text.size(), packed.size(), reply.size(), actions);
  std::printf("encode %.2f us, encode_mp %.2f us, decode %.2f us, decode_once %.2f us, nlohmann parse+dump %.2f us\n",
              encode_us, encode_mp_us, decode_us, decode_once_us, nlohmann_us);
  const double engine_cpu_us = step_cpu_us - network_cpu_us;
  std::printf("step over loopback %.2f us (CPU %.2f us), bare round trip %.2f us (CPU %.2f us)\n", step_us,
              step_cpu_us, network_us, network_cpu_us);
  // The engine's own threads (the run's and the session's) against the bare loop's one thread,
  // the peer left out on both sides.
  const double own_cpu_us = step_shares.caller + step_shares.session - bare_shares.caller;
  std::printf("CPU per step: run thread %.2f us, session thread %.2f us, peer %.2f us; bare loop %.2f us, peer %.2f us\n",
              step_shares.caller, step_shares.session, step_shares.peer, bare_shares.caller, bare_shares.peer);
  std::printf("remote_step: encode_us=%.2f encode_mp_us=%.2f encode_value_us=%.2f decode_us=%.2f decode_once_us=%.2f nlohmann_us=%.2f codec_ratio=%.2f "
              "step_us=%.2f network_us=%.2f engine_us=%.2f step_cpu_us=%.2f network_cpu_us=%.2f engine_cpu_us=%.2f "
              "run_cpu_us=%.2f session_cpu_us=%.2f bare_cpu_us=%.2f own_cpu_us=%.2f target_us=30 engine_cpu_ratio=%.2f\n",
              encode_us, encode_mp_us, encode_value_us, decode_us, decode_once_us, nlohmann_us,
              (encode_us + decode_us) / nlohmann_us, step_us,
              network_us, engine_us, step_cpu_us, network_cpu_us, engine_cpu_us, step_shares.caller, step_shares.session,
              bare_shares.caller, own_cpu_us, engine_cpu_us / 30.0);
  return 0;
}
