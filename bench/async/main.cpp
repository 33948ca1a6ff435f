// Broadcast and channel costs, with a plain mutex-guarded deque as the reference.
#include "quarvelline/base/async/broadcast.h"
#include "quarvelline/base/async/channel.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using qv::async::BroadcastReceiver;
using qv::async::BroadcastSender;

struct Event {
  std::uint64_t sequence;
  char payload[64];
};

// Publish one event and let every receiver take it, without waiting.
void BM_BroadcastPublishAndDrain(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  // The 1024 slots are never under pressure here: every iteration drains each receiver before the
  // next send, so at most one event is outstanding.
  auto sender = std::move(*BroadcastSender<Event>::create(1024));
  std::vector<BroadcastReceiver<Event>> rx;
  // Subscribed before the timed loop, so each receiver finds the event of every iteration.
  for (std::size_t i = 0; i < receivers; ++i) rx.push_back(sender.subscribe());
  std::uint64_t n = 0;
  for (auto _ : state) {
    sender.send(Event{n++, {}});
    // DoNotOptimize keeps the received value from being dropped as unused. With Arg(0) this loop
    // is empty and the send is measured alone.
    for (auto& r : rx) benchmark::DoNotOptimize(r.try_recv());
  }
  // Items are events published, not deliveries: with 16 receivers one item covers one send and 16
  // receives.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastPublishAndDrain)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

// Reference: one shared event pushed into a mutex-guarded deque per receiver.
void BM_PlainQueuesPublishAndDrain(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  struct Queue {
    std::mutex mutex;
    std::deque<std::shared_ptr<const Event>> items;
  };
  // Sized at construction because a Queue holds a mutex and can be neither copied nor moved, which
  // rules out growing the vector.
  std::vector<Queue> queues(receivers);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // One allocation per event, whatever the number of queues; each queue then holds only a
    // counted reference.
    auto event = std::make_shared<const Event>(Event{n++, {}});
    for (auto& q : queues) {
      std::lock_guard guard(q.mutex);
      q.items.push_back(event);
    }
    // Draining starts after every push, the same order as in the broadcast case, so front() finds
    // an element in each queue.
    for (auto& q : queues) {
      std::lock_guard guard(q.mutex);
      benchmark::DoNotOptimize(q.items.front());
      q.items.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainQueuesPublishAndDrain)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

// One event to a receiving task that waits for it: publication, wake-up and resumption.
void BM_BroadcastWakeWaitingTask(benchmark::State& state) {
  asio::io_context context;
  auto sender = std::move(*BroadcastSender<Event>::create(1024));
  auto receiver = sender.subscribe();
  std::uint64_t received = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto got = co_await receiver.recv();
          if (!got) co_return;
          ++received;
        }
      },
      asio::detached);
  // Runs the task up to its first wait, so the first timed send already finds a receiver suspended
  // in recv().
  context.poll();
  std::uint64_t n = 0;
  for (auto _ : state) {
    sender.send(Event{n++, {}});
    // A context that has run out of work is stopped, and poll() on it returns at once without
    // resuming the task; restart() clears that state.
    context.restart();
    context.poll();
  }
  benchmark::DoNotOptimize(received);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastWakeWaitingTask);

// Items through the bounded channel without waiting.
void BM_ChannelSendReceive(benchmark::State& state) {
  auto [sender, receiver] = std::move(*qv::async::make_channel<Event>(1024));
  std::uint64_t n = 0;
  for (auto _ : state) {
    Event e{n++, {}};
    benchmark::DoNotOptimize(sender.try_send(std::move(e)));
    benchmark::DoNotOptimize(receiver.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelSendReceive);

// Reference: a mutex-guarded deque.
void BM_PlainQueueSendReceive(benchmark::State& state) {
  std::mutex mutex;
  std::deque<Event> items;
  std::uint64_t n = 0;
  for (auto _ : state) {
    {
      // The push has a scope of its own, so that push and pop each take the mutex once, like the
      // channel's two separate calls.
      std::lock_guard guard(mutex);
      items.push_back(Event{n++, {}});
    }
    std::lock_guard guard(mutex);
    benchmark::DoNotOptimize(items.front());
    items.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainQueueSendReceive);

}  // namespace

BENCHMARK_MAIN();
