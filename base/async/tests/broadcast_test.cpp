/*
 * Checks the broadcast channel, from exact lag counts on one thread up to many threads publishing
 * to many tasks. The single-threaded tests read with try_recv or drive an io_context themselves,
 * looking between steps at what the tasks have recorded. Each receive is turned into a short
 * string, so a whole run compares as one list. The last test uses a real Runtime and checks
 * properties that hold for every interleaving instead of one fixed sequence.
 */
#include "quarvelline/base/async/broadcast.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quarvelline/base/async/deadline.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"

namespace qv::async {
namespace {

namespace asio = boost::asio;

// Runs everything that is ready now (the context may have run out of work before).
void settle(asio::io_context& context) {
  context.restart();
  // poll runs what is ready without blocking, so a parked task stays parked and the test goes on.
  context.poll();
}

// The capacity must be one that create accepts, since the result is dereferenced right after the
// check.
BroadcastSender<int> make_sender(std::size_t capacity) {
  auto sender = BroadcastSender<int>::create(capacity);
  EXPECT_TRUE(sender.has_value());
  return std::move(*sender);
}

// What a receive yielded, written so that a whole sequence compares in one line.
std::string outcome(const Result<std::shared_ptr<const int>, WaitError>& got) {
  // The first star opens the result, the second the shared event.
  if (got) return std::to_string(**got);
  switch (got.error().kind()) {
    case WaitError::Kind::lagged:
      return "lagged " + std::to_string(got.error().missed());
    case WaitError::Kind::closed:
      return "closed";
    case WaitError::Kind::empty:
      return "empty";
    // Timeouts and cancelled waits end up here and are compared by their message.
    default:
      return got.error().message();
  }
}

// Both ends are included: numbers(2, 4) gives "2", "3", "4". If from is above to, the list is
// empty.
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BroadcastTest, ReceiverThatFallsBehindLearnsHowManyItLostThenReadsTheOldestKept) {
  struct Case {
    std::string name;
    std::size_t capacity;
    int published;
    std::vector<std::string> want;
  };
  // In the far behind case 10 events go into 4 slots: 7 to 10 are kept, 6 are lost, and the loss
  // is reported once, ahead of the oldest event kept.
  const Case cases[] = {
      {"1025 into 1024", 1024, 1025, concat({"lagged 1"}, concat(numbers(2, 1025), {"empty"}))},
      {"exactly full", 4, 4, concat(numbers(1, 4), {"empty"})},
      {"far behind", 4, 10, concat({"lagged 6"}, concat(numbers(7, 10), {"empty"}))},
      {"capacity one", 1, 3, {"lagged 2", "3", "empty"}},
      {"nothing sent", 8, 0, {"empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = make_sender(c.capacity);
    auto receiver = sender.subscribe();
    for (int i = 1; i <= c.published; ++i) EXPECT_EQ(sender.send(i), 1u);
    std::vector<std::string> got;
    for (;;) {
      got.push_back(outcome(receiver.try_recv()));
      // The sender is still alive, so a drained queue reads as empty and not as closed, and the
      // loop ends.
      if (got.back() == "empty") break;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(BroadcastTest, AwaitedReceiveReportsTheLagToo) {
  asio::io_context context;
  auto sender = make_sender(1024);
  auto receiver = sender.subscribe();
  for (int i = 1; i <= 1025; ++i) sender.send(i);
  // The lambda stays in a variable because the coroutine reaches its captures through the lambda
  // object, which must outlive it.
  auto read = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    // One lag report and 1024 kept events make 1025 receives, so the reader finishes without
    // having to wait for another send.
    for (int i = 0; i < 1025; ++i) got.push_back(outcome(co_await receiver.recv()));
    co_return got;
  };
  auto future = asio::co_spawn(context, read(), asio::use_future);
  context.run();
  EXPECT_EQ(future.get(), concat({"lagged 1"}, numbers(2, 1025)));
}

TEST(BroadcastTest, EveryReceiverGetsTheSameEventsInOneOrderAndSharesThem) {
  auto sender = make_sender(16);
  // The copy feeds the same channel. Even numbers go out through one sender and odd ones through
  // the other, yet both receivers must see 0 to 9 in order.
  BroadcastSender<int> second_sender = sender;
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  for (int i = 0; i < 10; ++i) ((i % 2 == 0) ? sender : second_sender).send(i);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto a = first.try_recv();
    auto b = second.try_recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(**a, i);
    EXPECT_EQ(a->get(), b->get()) << "one shared event, not a copy";
  }
}

TEST(BroadcastTest, EventsReachOnlyReceiversThatExistedWhenTheyWereSent) {
  auto sender = make_sender(8);
  EXPECT_EQ(sender.send(1), 0u) << "no receiver: dropped without a word";
  auto early = sender.subscribe();
  EXPECT_EQ(sender.send(2), 1u);
  // Joins after 2 was sent, so the first event it can read is 3.
  auto late = sender.subscribe();
  EXPECT_EQ(sender.send(3), 2u);
  EXPECT_EQ(outcome(early.try_recv()), "2");
  EXPECT_EQ(outcome(early.try_recv()), "3");
  EXPECT_EQ(outcome(late.try_recv()), "3");
  EXPECT_EQ(outcome(late.try_recv()), "empty");
}

TEST(BroadcastTest, ClosesAfterTheLastSenderOnceTheReceiverHasReadWhatIsLeft) {
  asio::io_context context;
  // Held in optionals so that each sender can be destroyed at a chosen moment.
  std::optional<BroadcastSender<int>> sender(make_sender(8));
  std::optional<BroadcastSender<int>> copy(*sender);
  auto draining = sender->subscribe();
  auto waiting = sender->subscribe();
  sender->send(7);
  // Drains this receiver, so that its next recv has to park.
  EXPECT_EQ(outcome(waiting.try_recv()), "7");

  std::vector<std::string> waited;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> { waited.push_back(outcome(co_await waiting.recv())); },
      asio::detached);
  settle(context);
  EXPECT_TRUE(waited.empty());

  sender.reset();
  settle(context);
  EXPECT_TRUE(waited.empty()) << "a sender is still there";
  copy.reset();
  settle(context);
  EXPECT_EQ(waited, std::vector<std::string>{"closed"});

  // This receiver had not read 7 yet. Closing does not take the event away, so it comes out before
  // the closed result.
  EXPECT_EQ(outcome(draining.try_recv()), "7");
  EXPECT_EQ(outcome(draining.try_recv()), "closed");
}

TEST(BroadcastTest, EventIsFreedOnceEveryCountedReceiverHasReadOrLeft) {
  auto sender = make_sender(8);
  auto reader = sender.subscribe();
  std::optional<BroadcastReceiver<int>> leaver(sender.subscribe());
  auto event = std::make_shared<const int>(5);
  std::weak_ptr<const int> watch = event;
  // The test gives up its only strong pointer here, so from now on watch shows whether the channel
  // or a reader still holds the event.
  sender.send(std::move(event));
  EXPECT_FALSE(watch.expired());
  { auto got = reader.try_recv(); }
  // The pointer the reader received ended with its block, so what keeps the event alive is the
  // channel itself.
  EXPECT_FALSE(watch.expired()) << "the second receiver has not read it";
  leaver.reset();
  EXPECT_TRUE(watch.expired()) << "the receiver that left gave up its claim";
}

TEST(BroadcastTest, RefusesZeroCapacity) {
  auto made = BroadcastSender<int>::create(0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "broadcast capacity must be at least 1");
}

TEST(BroadcastTest, ReceiveGivenUpAtItsDeadlineLeavesTheReceiverUsable) {
  asio::io_context context;
  ManualTimers timers;
  auto sender = make_sender(8);
  auto receiver = sender.subscribe();
  std::vector<std::string> got;
  auto reader = [&]() -> asio::awaitable<void> {
    got.push_back(outcome(co_await with_timeout(timers, std::chrono::seconds(30), receiver.recv())));
    got.push_back(outcome(co_await receiver.recv()));
  };
  asio::co_spawn(context, reader(), asio::detached);
  settle(context);
  // Confirms that the timeout's sleep is parked before the clock moves.
  ASSERT_EQ(timers.pending(), 1u);
  timers.advance(std::chrono::seconds(30));
  settle(context);
  ASSERT_EQ(got, std::vector<std::string>{"wait timed out"});
  // The second recv is parked by now. Getting 9 shows that the abandoned receive neither swallowed
  // the event nor stayed in the queue ahead of it.
  sender.send(9);
  settle(context);
  EXPECT_EQ(got, (std::vector<std::string>{"wait timed out", "9"}));
}

// Shutdown with tasks still waiting: the tasks are destroyed with their context, so the
// queue neither keeps their receivers nor later wakes into a context that is gone.
TEST(BroadcastTest, TaskStillWaitingWhenItsContextIsDestroyedLetsGoOfItsReceiver) {
  auto sender = make_sender(8);
  {
    asio::io_context context;
    asio::co_spawn(
        context, [](BroadcastReceiver<int> receiver) -> asio::awaitable<void> {
          (void)co_await receiver.recv();  // never answered: the context goes first
        }(sender.subscribe()),
        asio::detached);
    settle(context);
    // The receiver is a parameter of the suspended coroutine, so it lives in the coroutine's frame
    // and still counts.
    EXPECT_EQ(sender.receiver_count(), 1u);
  }
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_EQ(sender.send(1), 0u);
}

// Many publishing threads, many receiving tasks on the runtime. Each receiver subscribes
// before publishing starts and reads until the queue closes; whatever it lost it must
// have been told about, every publisher's events must arrive in the order sent, and
// receivers that lost nothing must have seen exactly one common order.
TEST(BroadcastTest, ManyPublishersAndReceiversAgreeOnOneOrder) {
  constexpr int publishers = 6;
  constexpr int per_publisher = 3000;
  constexpr int receivers = 6;
  struct Event {
    int publisher;
    int sequence;
  };
  auto runtime = Runtime::create({.workers = 4, .blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value());

  std::optional<BroadcastSender<Event>> sender;
  {
    // 6 publishers send 3000 events each, 18000 in all, through 256 slots, so a slow receiver may
    // lag. The checks below allow for that.
    auto made = BroadcastSender<Event>::create(256);
    ASSERT_TRUE(made.has_value());
    sender.emplace(std::move(*made));
  }
  struct Seen {
    std::vector<std::pair<int, int>> events;
    std::uint64_t missed = 0;
    bool in_order = true;
  };
  std::vector<Task<Seen>> tasks;
  for (int r = 0; r < receivers; ++r) {
    // The lambda captures nothing because it is gone once the call returns; the receiver is passed
    // as a parameter and kept in the coroutine's frame.
    tasks.push_back((*runtime)->spawn([](BroadcastReceiver<Event> receiver) -> asio::awaitable<Seen> {
      Seen seen;
      // Starts at -1 so that sequence 0 counts as an advance.
      std::vector<int> last(publishers, -1);
      for (;;) {
        auto got = co_await receiver.recv();
        if (!got) {
          if (got.error().is_lagged()) {
            seen.missed += got.error().missed();
            // A lag is not the end: the next receive continues with the oldest event kept.
            continue;
          }
          break;
        }
        const Event& e = **got;
        // Catches repeats and reordering but accepts gaps, which a lag can cause.
        if (e.sequence <= last[static_cast<std::size_t>(e.publisher)]) seen.in_order = false;
        last[static_cast<std::size_t>(e.publisher)] = e.sequence;
        seen.events.emplace_back(e.publisher, e.sequence);
      }
      co_return seen;
    }(sender->subscribe())));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < publishers; ++p) {
    // Each thread owns a copy of the sender, which is gone once the thread is joined.
    threads.emplace_back([p, publisher = *sender]() {
      for (int i = 0; i < per_publisher; ++i) publisher.send(Event{p, i});
    });
  }
  for (auto& t : threads) t.join();
  // Drops the last sender. Without this the receivers would never see the channel close, and the
  // joins below would not return.
  sender.reset();

  std::optional<std::vector<std::pair<int, int>>> common;
  for (auto& task : tasks) {
    auto joined = (*runtime)->block_on(task.join());
    ASSERT_TRUE(joined.has_value());
    auto& seen = *joined;
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    EXPECT_TRUE(seen->in_order);
    // Each of the 18000 events must have been either read or reported as missed.
    EXPECT_EQ(seen->events.size() + seen->missed, static_cast<std::size_t>(publishers * per_publisher));
    // A receiver that lagged saw just part of the order, so it is left out. The first complete one
    // sets the order that the other complete ones must match.
    if (seen->missed == 0) {
      if (!common) common = seen->events;
      EXPECT_EQ(seen->events, *common);
    }
  }
}

}  // namespace
}  // namespace qv::async
