/*
 * Checks a bounded channel from a single thread. Coroutines that send or receive are started on an
 * io_context, and `settle` runs them until all that is left is waiting, so the assertions between
 * two calls see exactly who is parked. Sending and receiving ends are then used, dropped or timed
 * out by hand to make the next step possible. Anything a coroutine did shows only after another
 * `settle`.
 */
#include "quarvelline/base/async/channel.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quarvelline/base/async/deadline.h"
#include "quarvelline/base/async/timers.h"

namespace qv::async {
namespace {

namespace asio = boost::asio;

// Runs everything that is ready now (the context may have run out of work before).
void settle(asio::io_context& context) {
  // A context that ran out of work is stopped, and poll would then return at once without running
  // a handler. poll itself does not block, so a coroutine parked on the channel simply stays
  // parked.
  context.restart();
  context.poll();
}

// The capacity must be one that `make_channel` accepts: a failed EXPECT_TRUE is recorded but does
// not stop the dereference after it.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel(std::size_t capacity) {
  auto made = make_channel<T>(capacity);
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Turning values and errors alike into strings lets one vector comparison check the items, their
// order and how the channel ended.
std::string text(const Result<int, WaitError>& got) {
  return got ? std::to_string(*got) : got.error().message();
}

TEST(ChannelTest, FullChannelHoldsTheSenderBackUntilTheReceiverTakesAnItem) {
  asio::io_context context;
  auto [sender, receiver] = channel<int>(2);
  int sent = 0;
  asio::co_spawn(
      context,
      [&, tx = sender]() -> asio::awaitable<void> {
        for (int i = 1; i <= 5; ++i) {
          if (!co_await tx.send(i)) co_return;
          // Reached only once the send has completed, so `sent` stays at 2 while the send of 3 is
          // parked.
          sent = i;
        }
      },
      asio::detached);
  settle(context);
  EXPECT_EQ(sent, 2) << "room for two";
  std::vector<std::string> got{text(receiver.try_recv())};
  settle(context);
  EXPECT_EQ(sent, 3);
  // Taking 2 lets 4 in and taking 3 lets 5 in, which ends the sender; the last two rounds only
  // drain what is buffered.
  for (int i = 0; i < 4; ++i) {
    got.push_back(text(receiver.try_recv()));
    settle(context);
  }
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // `sender` is still alive here, so the drained channel reports empty and not closed.
  EXPECT_EQ(text(receiver.try_recv()), "channel empty");
}

TEST(ChannelTest, TrySendThatFailsLeavesTheValueWithTheCaller) {
  auto [sender, receiver] = channel<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  EXPECT_TRUE(sender.try_send(std::move(first)));
  // std::move is only a cast; the value leaves `second` only if the channel accepts it, so the
  // same pointer can be offered again below.
  EXPECT_EQ(sender.try_send(std::move(second)).error(), WaitError::full());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
  {
    // The receiver ends with this scope, which turns the next refusal from full into closed.
    auto dropped = std::move(receiver);
  }
  EXPECT_EQ(sender.try_send(std::move(second)).error(), WaitError::closed());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(sender.is_closed());
}

TEST(ChannelTest, ReceiverSeesClosedOnlyAfterTheLastSenderAndTheLastItem) {
  asio::io_context context;
  auto [sender_made, receiver] = channel<int>(4);
  // The optionals let the test destroy each sender at a chosen moment.
  std::optional<ChannelSender<int>> sender(std::move(sender_made));
  std::optional<ChannelSender<int>> copy(*sender);
  ASSERT_TRUE(sender->try_send(7));
  std::vector<std::string> got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await receiver.recv();
          got.push_back(text(item));
          if (!item) co_return;
        }
      },
      asio::detached);
  settle(context);
  sender.reset();
  settle(context);
  EXPECT_EQ(got, std::vector<std::string>{"7"}) << "one sender is left";
  copy.reset();
  settle(context);
  EXPECT_EQ(got, (std::vector<std::string>{"7", "channel closed"}));
}

TEST(ChannelTest, WaitingSenderLearnsThatTheReceiverIsGone) {
  asio::io_context context;
  auto [sender, receiver_made] = channel<int>(1);
  std::optional<ChannelReceiver<int>> receiver(std::move(receiver_made));
  ASSERT_TRUE(sender.try_send(1));
  // Stays empty until the send returns, which tells a send still waiting from one that finished
  // with an error.
  std::optional<WaitStatus> sent;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { sent = co_await sender.send(2); }, asio::detached);
  settle(context);
  EXPECT_FALSE(sent.has_value());
  receiver.reset();
  settle(context);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, std::unexpected(WaitError::closed()));
}

TEST(ChannelTest, SendGivenUpAtItsDeadlineSendsNothingAndFreesItsPlace) {
  asio::io_context context;
  ManualTimers timers;
  auto [sender, receiver] = channel<int>(1);
  ASSERT_TRUE(sender.try_send(1));
  std::vector<std::string> log;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto late = co_await with_timeout(timers, std::chrono::seconds(5), sender.send(2));
        log.push_back(late ? "sent 2" : late.error().message());
        // Starts after the timeout, while item 1 still fills the only place, so this send parks
        // too.
        auto next = co_await sender.send(3);
        log.push_back(next ? "sent 3" : next.error().message());
      },
      asio::detached);
  settle(context);
  timers.advance(std::chrono::seconds(5));
  settle(context);
  EXPECT_EQ(log, std::vector<std::string>{"wait timed out"});
  // Taking 1 frees the place. Had the send of 2 stayed queued, it would have got the place and 2
  // would have come out before 3.
  EXPECT_EQ(text(receiver.try_recv()), "1");
  settle(context);
  EXPECT_EQ(log, (std::vector<std::string>{"wait timed out", "sent 3"}));
  EXPECT_EQ(text(receiver.try_recv()), "3");
  EXPECT_EQ(text(receiver.try_recv()), "channel empty");
}

TEST(ChannelTest, RefusesZeroCapacity) {
  // Calls `make_channel` directly, since the `channel` helper expects success.
  auto made = make_channel<int>(0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "channel capacity must be at least 1");
}

}  // namespace
}  // namespace qv::async
