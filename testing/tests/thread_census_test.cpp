#include "quarvelline/testing/thread_census.h"

#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "quarvelline/base/threads.h"

namespace qv::testing {
namespace {

// A thread that a named thread starts bears its starter's name until it names itself: sampled
// in between and after, it counts once, under its own name, and its starter still once.
TEST(ThreadCensusTest, AThreadSeenUnderItsStartersNameCountsUnderItsOwn) {
  ThreadCensus census(::getpid(), {"census-group-"});
  std::promise<void> child_started;
  std::promise<void> may_name;
  std::promise<void> named;
  std::promise<void> may_end;
  std::shared_future<void> end_now = may_end.get_future().share();
  std::thread starter([&] {
    name_this_thread("census-starter");
    std::thread child([&, end_now] {
      child_started.set_value();
      may_name.get_future().wait();
      name_this_thread("census-group-1");
      named.set_value();
      end_now.wait();
    });
    end_now.wait();
    child.join();
  });
  child_started.get_future().wait();
  census.take();  // the child still named as its starter
  may_name.set_value();
  named.get_future().wait();
  census.take();
  may_end.set_value();
  starter.join();

  const auto most = census.most_by_name();
  EXPECT_EQ(census.taken(), 2U);
  EXPECT_EQ(most.at("census-starter"), 1U) << census.describe();
  EXPECT_EQ(most.at("census-group-"), 1U) << census.describe();
  EXPECT_GE(census.most(), 3U);  // this thread, the starter and the child
}

TEST(ThreadCensusTest, AProcessThatIsGoneCountsNoThreads) {
  ThreadCensus census(0);  // no process has id 0 under /proc
  census.take();
  EXPECT_EQ(census.taken(), 1U);
  EXPECT_EQ(census.most(), 0U);
  EXPECT_TRUE(census.most_by_name().empty());
}

}  // namespace
}  // namespace qv::testing
