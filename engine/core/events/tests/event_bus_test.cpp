/*
 * Exercises the event bus from both ends, publishing numbered events and checking which numbers
 * each receiver yields. Most tests run on one thread and poll with try_recv, so the loss counts
 * are exact and nothing waits. The last one publishes from several threads while coroutines wait
 * in recv on an io_context. Small helpers turn receive results into short strings, so that losses
 * and closing can be compared in sequence with the events.
 */
#include "quarvelline/engine/core/events/event_bus.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::engine::core::events {
namespace {

namespace asio = boost::asio;

const Topic kTopic{*Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e")};

// The number travels in the payload, which is how the tests tell events apart; topic and time are
// the same for each.
Event numbered(std::uint64_t n) { return Event(kTopic, Instant{}, json::Value(n)); }

// What one receive yielded: the event's number, "lagged N", "closed" or "empty".
std::string outcome(const Result<SharedEvent, async::WaitError>& got) {
  if (got) return std::to_string((*got)->payload.as_unsigned());
  if (got.error().is_lagged()) return "lagged " + std::to_string(got.error().missed());
  if (got.error().is_closed()) return "closed";
  return got.error().message();
}

// Reads without waiting until the channel has nothing more. A lag is recorded and reading goes on,
// since the receiver resumes at the oldest kept event; "closed" is recorded and ends the loop,
// while "empty" ends it unrecorded.
std::vector<std::string> drain(EventReceiver& receiver) {
  std::vector<std::string> out;
  for (;;) {
    auto got = receiver.try_recv();
    if (!got && got.error().kind() == async::WaitError::Kind::empty) return out;
    out.push_back(outcome(got));
    if (!got && got.error().is_closed()) return out;
  }
}

std::vector<std::string> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::string> out;
  for (std::uint64_t i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(EventBusTest, AnEventWithoutSubscribersReachesNobody) {
  EventBus bus;
  EXPECT_EQ(bus.subscriber_count(), 0U);
  bus.publish(numbered(1));
  EventReceiver late = bus.subscribe();
  bus.publish(numbered(2));
  EXPECT_EQ(drain(late), std::vector<std::string>{"2"});
}

TEST(EventBusTest, ASubscriberThatReadNothingLosesTheOldestAndIsTold) {
  EventBus bus;
  EventReceiver idle = bus.subscribe();
  // One event more than the capacity: 1025 are published and 1024 kept, so number 1 is lost and
  // reading resumes at 2.
  for (std::uint64_t n = 1; n <= EventBus::kCapacity + 1; ++n) bus.publish(numbered(n));

  std::vector<std::string> want{"lagged 1"};
  for (auto& s : range(2, EventBus::kCapacity + 1)) want.push_back(s);
  EXPECT_EQ(drain(idle), want);

  // Far behind: the count is every event it lost.
  for (std::uint64_t n = 1; n <= 3 * EventBus::kCapacity; ++n) bus.publish(numbered(n));
  // The drain above left the receiver caught up, so only the new round counts: 3072 published less
  // 1024 kept gives 2048 lost, and 2049 is the oldest left.
  auto got = idle.try_recv();
  EXPECT_EQ(outcome(got), "lagged 2048");
  EXPECT_EQ(outcome(idle.try_recv()), "2049");
}

TEST(EventBusTest, EverySubscriberGetsTheSameEventsInOneOrderAndASlowOneHoldsNobodyUp) {
  EventBus bus;
  EventReceiver fast = bus.subscribe();
  EventReceiver slow = bus.subscribe();
  std::vector<std::string> seen;
  std::vector<SharedEvent> shared;
  for (std::uint64_t n = 1; n <= 3000; ++n) {
    bus.publish(numbered(n));
    // Reading after each publish keeps this receiver at most one event behind, while the other one
    // reads nothing until the loop ends.
    auto got = fast.try_recv();
    ASSERT_TRUE(got.has_value());
    seen.push_back(outcome(got));
    if (n <= 2) shared.push_back(*got);
  }
  EXPECT_EQ(seen, range(1, 3000));
  // 3000 published less the 1024 kept makes 1976 lost, so the next read yields 1977.
  EXPECT_EQ(outcome(slow.try_recv()), "lagged 1976");
  auto oldest = slow.try_recv();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ((*oldest)->payload.as_unsigned(), 1977U);

  // Receivers share one event, never a copy.
  EventBus other;
  EventReceiver a = other.subscribe();
  EventReceiver b = other.subscribe();
  other.publish(numbered(9));
  auto ga = a.try_recv();
  auto gb = b.try_recv();
  ASSERT_TRUE(ga && gb);
  // Equal pointers prove that both receivers hold the same object, and the equal text addresses
  // below that its JSON is written once for both.
  EXPECT_EQ(ga->get(), gb->get());
  EXPECT_EQ(&(*ga)->json_text(), &(*gb)->json_text());
}

TEST(EventBusTest, AnEventIsFreedOnceEveryCountedReceiverReadItOrWentAway) {
  EventBus bus;
  EventReceiver reader = bus.subscribe();
  std::weak_ptr<const Event> watched;
  {
    std::optional<EventReceiver> leaving(bus.subscribe());
    bus.publish(numbered(1));
    auto got = reader.try_recv();
    ASSERT_TRUE(got.has_value());
    // A weak pointer watches the event without keeping it alive. The strong reference in `got`
    // ends with this block, as does the receiver that never read, so anything still alive
    // afterwards would be held by the channel.
    watched = *got;
  }  // the second receiver goes without reading
  EXPECT_TRUE(watched.expired());
}

TEST(EventBusTest, ReceiversReadWhatIsLeftThenSeeClosed) {
  std::optional<EventBus> bus(std::in_place);
  EventReceiver receiver = bus->subscribe();
  std::optional<EventBus> copy = *bus;
  bus->publish(numbered(1));
  // The copy still holds the channel open, so the first drain ends on "empty" and lists just the
  // two events. Only after the copy goes does the receiver report "closed".
  bus.reset();
  copy->publish(numbered(2));
  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"1", "2"}));
  copy.reset();
  EXPECT_EQ(drain(receiver), std::vector<std::string>{"closed"});
}

// Publishers on several threads, subscribers waiting on the runtime: every subscriber sees
// every event, all in one order, and each publisher's events in its own order.
TEST(EventBusTest, PublishersOnManyThreadsAndWaitingSubscribers) {
  constexpr std::uint64_t kThreads = 4;
  constexpr std::uint64_t kEach = 200;  // fewer than the capacity in total: nobody lags
  std::optional<EventBus> bus(std::in_place);
  asio::io_context context;
  std::vector<std::vector<std::uint64_t>> seen(2);
  std::vector<std::string> endings(2);
  for (std::size_t r = 0; r < seen.size(); ++r) {
    // The lambda captures nothing: the receiver moves into the coroutine's frame, and the
    // references point at vectors that outlive the run. Both subscriptions are made here, before a
    // publisher starts, so neither receiver can miss an early event.
    asio::co_spawn(
        context,
        [](EventReceiver receiver, std::vector<std::uint64_t>& out, std::string& ending) -> asio::awaitable<void> {
          for (;;) {
            auto got = co_await receiver.recv();
            if (!got) {
              ending = outcome(got);
              co_return;
            }
            out.push_back((*got)->payload.as_unsigned());
          }
        }(bus->subscribe(), seen[r], endings[r]),
        asio::detached);
  }
  // Started after the coroutines are spawned, because run() returns at once when the context has
  // no work. It ends when both coroutines have seen the channel close.
  std::thread runner([&] { context.run(); });

  std::vector<std::thread> publishers;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    publishers.emplace_back([handle = *bus, t] {
      // The number encodes its publisher and position: thread 2's fifth event is 2 * 1000 + 4 =
      // 2004. With 200 events each, the ranges cannot overlap.
      for (std::uint64_t i = 0; i < kEach; ++i) handle.publish(numbered(t * 1000 + i));
    });
  }
  for (auto& p : publishers) p.join();
  bus.reset();  // the last handle: receivers read the rest, then see closed
  // The coroutines write their results on the runner thread, so the checks below must wait for
  // this join.
  runner.join();

  EXPECT_EQ(endings[0], "closed");
  EXPECT_EQ(endings[1], "closed");
  ASSERT_EQ(seen[0].size(), kThreads * kEach);
  EXPECT_EQ(seen[0], seen[1]);
  std::vector<std::uint64_t> next(kThreads, 0);
  for (std::uint64_t n : seen[0]) {
    const std::uint64_t t = n / 1000;
    ASSERT_LT(t, kThreads);
    // Decodes the number again, 2004 giving publisher 2 and position 4, and requires each
    // publisher's positions to count up from 0 without gaps.
    EXPECT_EQ(n % 1000, next[t]++);
  }
}

}  // namespace
}  // namespace qv::engine::core::events
