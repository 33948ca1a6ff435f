/*
 * Checks a cell that holds one current value, written through a sender and watched by receivers
 * that each remember what they have seen. Stores make changed() and wait_for() end, reading with
 * borrow_and_update() marks the value seen, and dropping the sender closes the channel. The tests
 * with coroutines suspend a wait, act on the sender and call settle() before checking; the others
 * query the receiver directly.
 */
#include "quarvelline/base/async/watch.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::async {
namespace {

namespace asio = boost::asio;

// Runs everything that is ready now (the context may have run out of work before).
void settle(asio::io_context& context) {
  context.restart();
  // Does not block: a coroutine still waiting for a store stays suspended and the call returns.
  context.poll();
}

std::string text(const WaitStatus& status) { return status ? "ok" : status.error().message(); }

TEST(WatchTest, ChangedReportsEveryUnseenStoreAndClosesOnlyWhenNothingIsLeftToSee) {
  // Each case: what happens to the cell, then whether changed() ends at once and how.
  struct Case {
    std::string name;
    // Takes the sender as an optional so that a case can destroy it with reset(), which is what
    // closes the channel.
    void (*act)(std::optional<WatchSender<int>>& sender, WatchReceiver<int>& receiver);
    std::string want;  // "waits" or the result of changed()
  };
  // The cell starts at 0, so send(0) shows that a store counts even when the value is equal. With
  // a store of 2 unseen, changed() still reports ok after the sender is gone; closing shows only
  // when nothing is unseen.
  const Case cases[] = {
      {"fresh cell", [](auto&, auto&) {}, "waits"},
      {"new value", [](auto& s, auto&) { ASSERT_TRUE(s->send(1)); }, "ok"},
      {"same value again still counts", [](auto& s, auto&) { ASSERT_TRUE(s->send(0)); }, "ok"},
      {"seen value", [](auto& s, auto& r) { ASSERT_TRUE(s->send(1)); r.borrow_and_update(); }, "waits"},
      {"borrow does not mark seen", [](auto& s, auto& r) { ASSERT_TRUE(s->send(1)); r.borrow(); }, "ok"},
      {"unseen value outlives the sender", [](auto& s, auto&) { ASSERT_TRUE(s->send(2)); s.reset(); }, "ok"},
      {"closed with nothing unseen", [](auto& s, auto&) { s.reset(); }, "channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto [sender_made, receiver] = make_watch(0);
    std::optional<WatchSender<int>> sender(std::move(sender_made));
    c.act(sender, receiver);
    // Stays empty while changed() is suspended, which is how "waits" is told apart from a result.
    std::optional<WaitStatus> got;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { got = co_await receiver.changed(); }, asio::detached);
    settle(context);
    EXPECT_EQ(got ? text(*got) : "waits", c.want);
    sender.reset();  // lets a waiting case finish
    settle(context);
    EXPECT_TRUE(got.has_value());
  }
}

TEST(WatchTest, StoreWakesEveryWaitingReceiver) {
  asio::io_context context;
  auto [sender, first] = make_watch(std::string("running"));
  WatchReceiver<std::string> second = sender.subscribe();
  std::vector<std::string> woke;
  // The lambda copies the pointer, since the loop variable is gone by the time the coroutine
  // resumes after the store.
  for (auto* receiver : {&first, &second}) {
    asio::co_spawn(
        context,
        [&woke, receiver]() -> asio::awaitable<void> {
          if (co_await receiver->changed()) woke.push_back(receiver->borrow_and_update());
        },
        asio::detached);
  }
  settle(context);
  EXPECT_TRUE(woke.empty());
  ASSERT_TRUE(sender.send("pause"));
  settle(context);
  EXPECT_EQ(woke, (std::vector<std::string>{"pause", "pause"}));
  EXPECT_EQ(first.has_changed(), false);
}

TEST(WatchTest, StoresNothingOnceEveryReceiverIsGone) {
  auto [sender, receiver_made] = make_watch(0);
  std::optional<WatchReceiver<int>> receiver(std::move(receiver_made));
  EXPECT_TRUE(sender.modify([](int& v) {
    v = 3;
    return true;
  }));
  receiver.reset();
  bool called = false;
  // With no receiver left the function is not even called, so the cell keeps the 3 from the first
  // modify and the 4 never reaches it.
  EXPECT_FALSE(sender.modify([&](int& v) {
    called = true;
    v = 4;
    return true;
  }));
  EXPECT_FALSE(called);
  EXPECT_EQ(sender.send(5).error(), WaitError::closed());
  EXPECT_EQ(sender.borrow(), 3);
}

TEST(WatchTest, ModifyDecidesWhetherReceiversHearOfIt) {
  auto [sender, receiver] = make_watch(0);
  EXPECT_FALSE(sender.modify([](int&) { return false; }));
  EXPECT_EQ(receiver.has_changed(), false);
  // The function's own result decides: v is 0, so it stores 2 and returns true, which marks the
  // cell changed for the receiver.
  EXPECT_TRUE(sender.modify([](int& v) { return v == 0 ? (v = 2, true) : false; }));
  EXPECT_EQ(receiver.has_changed(), true);
  EXPECT_EQ(receiver.borrow_and_update(), 2);
}

TEST(WatchTest, TheLookWithoutTheLockAgreesWithHasChanged) {
  auto [sender, receiver] = make_watch(0);
  // Subscribed before the first store and not read until the end, so the receiver's updates in the
  // cases must leave its mark alone.
  WatchReceiver<int> late = sender.subscribe();
  struct Case {
    std::string_view what;
    std::function<void()> act;
    bool changed;
  };
  // The cases share one cell and run in order, each starting from the state the last one left, so
  // they cannot be reordered or run alone.
  const Case cases[] = {
      {"fresh", [] {}, false},
      {"refused modify", [&] { sender.modify([](int&) { return false; }); }, false},
      {"send", [&] { ASSERT_TRUE(sender.send(1)); }, true},
      {"borrow leaves it", [&] { receiver.borrow(); }, true},
      {"borrow and update", [&] { EXPECT_EQ(receiver.borrow_and_update(), 1); }, false},
      {"modify", [&] { sender.modify([](int& v) { return (v = 2, true); }); }, true},
      {"seen again", [&] { receiver.borrow_and_update(); }, false},
      // Once the writing thread is joined its store shows.
      {"send from another thread", [&] { std::thread([&] { (void)sender.send(3); }).join(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(receiver.may_have_changed(), c.changed);
    EXPECT_EQ(receiver.has_changed(), c.changed);
  }
  // Each receiver has its own mark.
  EXPECT_TRUE(late.may_have_changed());
  // Only the latest value is kept: the stores of 1 and 2 are gone, and one read clears the mark
  // for all three.
  EXPECT_EQ(late.borrow_and_update(), 3);
  EXPECT_FALSE(late.may_have_changed());
}

TEST(WatchTest, WaitForCountsTheCurrentValueAndLaterChanges) {
  asio::io_context context;
  auto [sender_made, receiver] = make_watch(1);
  std::optional<WatchSender<int>> sender(std::move(sender_made));
  std::vector<std::string> got;
  // The coroutine reaches receiver and got through this lambda's captures, so wait must outlive
  // each spawned wait; wanted is a parameter and lives in the coroutine itself.
  auto wait = [&](int wanted) -> asio::awaitable<void> {
    auto value = co_await receiver.wait_for([wanted](int v) { return v == wanted; });
    got.push_back(value ? std::to_string(*value) : value.error().message());
  };
  // The cell already holds 1, so this wait ends without a store.
  asio::co_spawn(context, wait(1), asio::detached);
  settle(context);
  EXPECT_EQ(got, std::vector<std::string>{"1"});

  asio::co_spawn(context, wait(3), asio::detached);
  settle(context);
  // A store that does not match must not end the wait: after 2 there is still one result, and 3
  // brings the second.
  ASSERT_TRUE(sender->send(2));
  settle(context);
  EXPECT_EQ(got.size(), 1u);
  ASSERT_TRUE(sender->send(3));
  settle(context);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3"}));

  // The last value, 3, does not match 9, so once the sender is gone the wait can only end with the
  // closed error.
  asio::co_spawn(context, wait(9), asio::detached);
  settle(context);
  sender.reset();
  settle(context);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3", "channel closed"}));
}

}  // namespace
}  // namespace qv::async
