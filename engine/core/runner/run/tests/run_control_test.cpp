/*
 * Pins down how a run is told to stop, pause or shut down, and how it notices. RunControl stores
 * one value that its receivers read; current() turns that value into an error, or into nothing
 * when the run may go on, and also marks it as seen. That marking decides what unchanged_running()
 * and changed() report next, so the order of calls in these tests matters.
 */
#include <gtest/gtest.h>

#include "support/fake_services.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"

namespace qv::engine::core::runner::run {
namespace {

using records::RunnerError;

TEST(RunControl, WritersKeepAPendingPauseOrShutdown) {
  enum class Write { stop, pause, shutdown };
  struct Case {
    ControlValue from;
    Write write;
    ControlValue to;
  };
  using V = ControlValue;
  // Four starting values times three writes give twelve rows. Shutdown replaces whatever is
  // stored, while stop and pause take effect only from running: a stop sent to a paused run leaves
  // pause, and a pause sent to a stopped run leaves stop.
  const Case cases[] = {
      {V::running, Write::stop, V::stop},      {V::running, Write::pause, V::pause},
      {V::running, Write::shutdown, V::shutdown}, {V::stop, Write::stop, V::stop},
      {V::stop, Write::pause, V::stop},        {V::stop, Write::shutdown, V::shutdown},
      {V::pause, Write::stop, V::pause},       {V::pause, Write::pause, V::pause},
      {V::pause, Write::shutdown, V::shutdown}, {V::shutdown, Write::stop, V::shutdown},
      {V::shutdown, Write::pause, V::shutdown}, {V::shutdown, Write::shutdown, V::shutdown},
  };
  for (const Case& c : cases) {
    RunControl control;
    // Puts the starting value in place first, so the writer under test meets it as already
    // pending.
    control.send(c.from);
    switch (c.write) {
      case Write::stop: control.stop(); break;
      case Write::pause: control.pause(); break;
      case Write::shutdown: control.shutdown(); break;
    }
    EXPECT_EQ(control.value(), c.to) << static_cast<int>(c.from) << " " << static_cast<int>(c.write);
  }
}

TEST(RunControl, TheRunGoesOnWithoutALookOnlyWhileNothingChangedSinceItReadRunning) {
  RunControl control;
  RunControlReceiver receiver = control.subscribe();
  EXPECT_FALSE(receiver.unchanged_running());  // nothing read yet
  EXPECT_FALSE(receiver.current());
  // The empty answer from current() also recorded this write as seen, which is what lets the check
  // pass now.
  EXPECT_TRUE(receiver.unchanged_running());
  control.send(ControlValue::running);  // a store of the same value is still a change
  EXPECT_FALSE(receiver.unchanged_running());
  EXPECT_FALSE(receiver.current());
  EXPECT_TRUE(receiver.unchanged_running());
  control.pause();
  EXPECT_FALSE(receiver.unchanged_running());
  EXPECT_EQ(receiver.current()->kind(), RunnerError::Kind::Paused);
  EXPECT_FALSE(receiver.unchanged_running());  // what it read was no longer running
}

TEST(RunControl, AnswersAndWakesTheRun) {
  EXPECT_FALSE(control_answer(ControlValue::running));
  EXPECT_EQ(control_answer(ControlValue::stop)->kind(), RunnerError::Kind::Cancelled);
  EXPECT_EQ(control_answer(ControlValue::pause)->kind(), RunnerError::Kind::Paused);
  EXPECT_EQ(control_answer(ControlValue::shutdown)->kind(), RunnerError::Kind::Cancelled);
  EXPECT_EQ(format_step_total(std::nullopt), "indefinite");
  EXPECT_EQ(format_step_total(0), "0");

  auto runtime = std::move(*async::Runtime::create({1, 1}));
  RunControl control;
  control.stop();  // stored before the run subscribes: still seen
  RunControlReceiver receiver = control.subscribe();
  EXPECT_EQ(receiver.current()->kind(), RunnerError::Kind::Cancelled);
  // A later write wakes a waiting run; a change already seen does not.
  auto woke = quant::data::fixture::run(*runtime, [](RunControl c, RunControlReceiver r) -> boost::asio::awaitable<bool> {
    c.shutdown();
    auto status = co_await r.changed();
    // Stop and shutdown both answer Cancelled, so the kind alone would not tell the second write
    // from the first; the successful changed() shows it was noticed.
    co_return status.has_value() && r.current()->kind() == RunnerError::Kind::Cancelled;
  }(control, std::move(receiver)));
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace qv::engine::core::runner::run
