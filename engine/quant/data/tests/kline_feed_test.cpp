#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "live/binance_feed.h"
#include "quarvelline/engine/quant/data/live/live_data_set.h"
#include "quarvelline/testing/exchange.h"
#include "quarvelline/testing/peer_server.h"
#include "support/fake_services.h"

namespace qv::engine::quant::data::live {
namespace {

using testing::ExchangeKline;
using testing::StandInExchange;
using testing::StreamScript;
using ::testing::HasSubstr;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kT0 = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
using Answer = Result<bool, AdapterError>;

// The close time is the last millisecond of the minute: kline(5) opens at 1704067500000 and closes
// at 1704067559999. The price is text, so a test can also send one that is not a number.
ExchangeKline kline(int minute, bool closed = true, std::string price = "100.5") {
  const std::int64_t open = kT0 + minute * kMinute;
  return ExchangeKline{open, open + kMinute - 1, closed, std::move(price)};
}
std::string frame(int minute, bool closed = true) { return testing::kline_frame(kline(minute, closed)); }
std::int64_t open_ms(const sdk::quant::OHLC& c) {
  return std::chrono::floor<std::chrono::milliseconds>(c.open_time).time_since_epoch().count();
}

// Timers that move only when the test says so and remember every sleep asked for.
class RecordingTimers final : public async::Timers {
 public:
  TimePoint now() const override { return inner_.now(); }
  // Notes the length of the sleep before waiting, so once pending() shows a sleeper its delay is
  // already in the list. The length is measured from the manual time and cut to whole seconds.
  boost::asio::awaitable<async::WaitStatus> sleep_until(TimePoint deadline) override {
    {
      // The lock ends with this block, before the co_await: a mutex held while the coroutine is
      // suspended would block sleeps() and could be released on another thread.
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - inner_.now()));
    }
    co_return co_await inner_.sleep_until(deadline);
  }
  // Time moves only here, so a sleep lasts until a test advances past its deadline or the sleeper
  // is cancelled.
  void advance(Duration by) { inner_.advance(by); }
  std::size_t pending() const { return inner_.pending(); }
  // Hands out a copy made under the lock, so the caller can go through it while further sleeps are
  // recorded.
  std::vector<std::chrono::seconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  async::ManualTimers inner_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::seconds> sleeps_;
};

// Owns the exchange, the timers and the io_context that a live source works with. io_ is declared
// first and source_ last, so the source is destroyed before the context its coroutines run on.
class KlineFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::info);
    exchange_ = std::move(*StandInExchange::start());
    catalog_.add(fixture::test_ticker());
    // Wall time is well past every scripted kline, so REST rows count as closed.
    clock_ = std::make_shared<ManualClock>(UtcMillis(std::chrono::milliseconds(kT0 + 1000 * kMinute)));
  }
  void TearDown() override {
    // Dropping the source cancels its feed, but the cancelled coroutines end only when io_ runs
    // them. They are drained while the exchange and the log sink are still there.
    source_.reset();
    drain_io();
    exchange_->stop();
    log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
  }

  LiveServices services(FeedSettings settings = {}) {
    // Overwrites any endpoints the caller put in the settings. A test that needs another peer has
    // to change them in the returned value.
    settings.endpoints = {exchange_->stream_base(), exchange_->rest_base()};
    return LiveServices{io_.get_executor(), std::move(settings), FeedTime{timers_, clock_}};
  }
  // Replaces the source and waits until initialize() has ended. The coroutine refers to locals of
  // this method, so they must stay alive until it has set `started`.
  void start(LiveServices s, sdk::quant::Interval interval = sdk::quant::Interval::OneMinute) {
    source_ = std::make_unique<LiveDataSet>(LiveDataDescription{fixture::test_ticker().id, interval, LiveVenue::Binance});
    std::optional<Status<AdapterError>> started;
    boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> {
      // Called apart from the co_await: g++ 12 destroys such argument temporaries twice.
      auto initializing = source_->initialize(catalog_, std::move(s));
      started = co_await std::move(initializing);
    }, boost::asio::detached);
    run_until([&] { return started.has_value(); });
    ASSERT_TRUE(started->has_value());
  }
  // Runs the feed's work until `done` holds. Waits only on sockets; fails after 10 s.
  template <class Pred>
  void run_until(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition not reached";
      // An io_context that ran out of work counts as stopped and would return at once from then
      // on; restart() makes it run handlers again.
      io_.restart();
      // Waits 20 ms at most for a handler, so the condition is looked at again even when the
      // change happened on the exchange's side and brought no work to io_.
      io_.run_one_for(std::chrono::milliseconds(20));
    }
  }
  void drain_io() {
    io_.restart();
    // Runs the handlers that are ready and returns without waiting for sockets or timers.
    io_.poll();
  }
  // Takes `n` candles through next() and pop_candle().
  std::vector<std::int64_t> take(std::size_t n) {
    std::vector<std::int64_t> opens;
    while (opens.size() < n) {
      // Candles already received are taken first. next() brings no candle itself; it only tells
      // that there is something to pop, so the loop comes back here after it.
      if (auto c = source_->pop_candle()) {
        opens.push_back(open_ms(*c));
        continue;
      }
      // A new empty answer for each call, since run_until takes a filled one as the sign that
      // next() has returned.
      std::optional<Answer> answer;
      boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> { answer = co_await source_->next(); },
                            boost::asio::detached);
      run_until([&] { return answer.has_value(); });
      if (!answer || !answer->has_value()) {
        ADD_FAILURE() << "next failed";
        // Leaves with the candles taken so far. Asking again after an error could go round without
        // end, and the caller's comparison shows what is lacking.
        break;
      }
    }
    return opens;
  }
  std::int64_t at(int minute) const { return kT0 + minute * kMinute; }

  boost::asio::io_context io_;
  std::shared_ptr<log::CapturingSink> log_;
  std::unique_ptr<StandInExchange> exchange_;
  fixture::FakeCatalog catalog_;
  std::shared_ptr<RecordingTimers> timers_ = std::make_shared<RecordingTimers>();
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<LiveDataSet> source_;
};

TEST(BackoffTest, DoublesToSixtySecondsAndResets) {
  using std::chrono::seconds;
  Backoff backoff;
  std::vector<seconds> waits;
  // The sixth wait would be 64 s and is held at 60 s, as are the two after it.
  for (int i = 0; i < 8; ++i) waits.push_back(backoff.after_failure());
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(60),
                                        seconds(60), seconds(60)}));
  // A connection brings the delay back from 60 s to 2 s. One that lasted 59.9 s is still followed
  // by a wait of 2 s, while one that reached a full minute is retried without any wait.
  backoff.connected();
  EXPECT_EQ(backoff.after_connection(std::chrono::milliseconds(59'900)), seconds(2));
  backoff.connected();
  EXPECT_EQ(backoff.after_connection(seconds(60)), seconds(0));
  EXPECT_EQ(backoff.delay(), seconds(2));
}

TEST_F(KlineFeedTest, ForwardsClosedKlinesOnceInOrder) {
  // Of these seven frames two get through. The open state of minute 5 is skipped, the closed one
  // is forwarded, its repeat and the older minute 4 are dropped, the unreadable text is only
  // logged, and minute 6 again counts once it has closed.
  exchange_->script_stream({StreamScript{StreamScript::Open::accept,
                                         {frame(5, false), frame(5), frame(5), frame(4), "not json", frame(6, false),
                                          frame(6)}}});
  start(services());
  EXPECT_EQ(take(2), (std::vector<std::int64_t>{at(5), at(6)}));
  EXPECT_EQ(exchange_->stream_targets(), std::vector<std::string>{"/ws/btcusdt@kline_1m"});
  EXPECT_TRUE(exchange_->rest_targets().empty());  // the first kline is no gap
  EXPECT_TRUE(log_->contains("DATASET", log::Level::warn, "BTCUSDT: a kline frame could not be read: "));
  EXPECT_TRUE(log_->contains("DATASET", log::Level::info, "LiveDataSet: subscribing to BTCUSDT 1m on Binance"));
  // Nothing is left over: a repeated or unfinished kline in the channel would show up here.
  EXPECT_FALSE(source_->pop_candle().has_value());
}

// The stand-in venue in its wall-clock mode (what the browser tests of the live page run
// against): the closed kline of every second as it ends, in order, in the stream's interval.
TEST_F(KlineFeedTest, ATickingStreamForwardsEverySecondAsItCloses) {
  // No frames are scripted, as in this mode the exchange makes the klines itself from its clock.
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, {}, StreamScript::Then::tick}});
  start(services(), sdk::quant::Interval::OneSecond);
  const std::vector<std::int64_t> opens = take(3);
  ASSERT_EQ(opens.size(), 3U);
  // The start is not known in advance, so the test checks that it lies on a whole second and that
  // the next two follow one second apart.
  EXPECT_EQ(opens[0] % 1000, 0);
  EXPECT_EQ(opens[1], opens[0] + 1000);
  EXPECT_EQ(opens[2], opens[1] + 1000);
  EXPECT_EQ(exchange_->stream_targets(), std::vector<std::string>{"/ws/btcusdt@kline_1s"});
  EXPECT_FALSE(log_->contains("DATASET", log::Level::warn, "gap in the kline stream"));
}

// The same stream on a clock moved back two minutes, told twice to end its minute at once (what
// the browser test of the live page does, once): both minutes come at once, in order with no gap
// between them, and each has closed on the wall clock.
TEST_F(KlineFeedTest, ATickingStreamWhoseMinutesAreEndedSendsThemAtOnce) {
  // The two minutes ended below are taken from this head start. Without it they would lie ahead of
  // the wall clock, and the last check of this test would fail.
  exchange_->shift_clock(-std::chrono::minutes(2));
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, {}, StreamScript::Then::tick}});
  start(services());
  // Waits until the exchange has a ticking stream, so that the minutes ended next belong to it.
  run_until([&] { return exchange_->ticking_streams() == 1; });
  exchange_->end_bucket(std::chrono::minutes(1));
  exchange_->end_bucket(std::chrono::minutes(1));
  const std::vector<std::int64_t> opens = take(2);
  ASSERT_EQ(opens.size(), 2U);
  EXPECT_EQ(opens[0] % kMinute, 0);
  EXPECT_EQ(opens[1], opens[0] + kMinute);
  const std::int64_t wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second minute's end must not lie in the future of the real clock.
  EXPECT_LE(opens[1] + kMinute, wall);
  EXPECT_FALSE(log_->contains("DATASET", log::Level::warn, "gap in the kline stream"));
}

TEST_F(KlineFeedTest, FillsAGapFromTheRestList) {
  // Minute 3 is in the REST list as well as on the stream, yet it must be delivered only once.
  exchange_->serve_klines({kline(1), kline(2), kline(3)});
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, {frame(0), frame(3)}}});
  start(services());
  EXPECT_EQ(take(4), (std::vector<std::int64_t>{at(0), at(1), at(2), at(3)}));
  // After minute 0 the feed expects minute 1 and gets 3. It asks for opens from 1704067260000 up
  // to 1704067379999, one millisecond before the kline it already holds, and forwards the answer
  // ahead of that kline.
  EXPECT_EQ(exchange_->rest_targets(),
            std::vector<std::string>{fmt::format("/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime={}&limit=1000&endTime={}",
                                                 at(1), at(3) - 1)});
  EXPECT_TRUE(log_->contains("DATASET", log::Level::warn,
                             fmt::format("BTCUSDT: gap in the kline stream: expected open {} next, got {}; backfilling",
                                         at(1), at(3))));
}

TEST_F(KlineFeedTest, AFailedBackfillLeavesTheGapAndStreamingGoesOn) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string warning;
  };
  // One case fails by its status. The other is answered with 200, but its row has eleven elements
  // where twelve are needed, so it fails when it is read.
  const Case cases[] = {
      {"429", 429, "{}", "klines request answered 429 Too Many Requests"},
      {"eleven elements", 200, R"([[1,"1","1","1","1","1",2,"1",1,"1","1"]])",
       "klines response could not be read: invalid length 11, expected tuple struct RestKline with 12 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RestScript answer;
    answer.status = c.status;
    answer.body = c.body;
    exchange_->script_rest({answer});
    // Minute 4 follows the gap to show that the stream is still read after the backfill was given
    // up.
    exchange_->script_stream({StreamScript{StreamScript::Open::accept, {frame(0), frame(3), frame(4)}}});
    start(services());
    EXPECT_EQ(take(3), (std::vector<std::int64_t>{at(0), at(3), at(4)}));
    EXPECT_TRUE(log_->contains("DATASET", log::Level::warn,
                               "BTCUSDT: backfill failed, the gap stands: Adapter Read Error: " + c.warning));
    // The feed of this case must be gone before the next one sets its scripts, or it could
    // reconnect and use them up.
    source_.reset();
    drain_io();
  }
}

TEST_F(KlineFeedTest, ARestRequestWithoutAnswerTimesOut) {
  testing::RestScript stalled;
  stalled.stall = true;
  exchange_->script_rest({stalled});
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, {frame(0), frame(3)}}});
  FeedSettings settings;
  // This deadline runs in real time: the test moves no timers, and the backfill ends all the same.
  // It is kept short so that the test does not wait for long.
  settings.request_deadline = std::chrono::milliseconds(150);
  start(services(settings));
  EXPECT_EQ(take(2), (std::vector<std::int64_t>{at(0), at(3)}));
  EXPECT_TRUE(log_->contains("DATASET", log::Level::warn,
                             "BTCUSDT: backfill failed, the gap stands: Adapter Read Error: klines request failed: "));
}

TEST_F(KlineFeedTest, ASecondInitializeStopsTheFirstFeed) {
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, {frame(0)}},
                            StreamScript{StreamScript::Open::accept, {frame(1)}}});
  start(services());
  // Keeps the counters of the first feed. After the second initialize(), source_->stats() gives
  // those of the new feed.
  auto first = source_->stats();
  // The first kline must be in the channel and still untaken, as the test is about what happens to
  // it when the feed is replaced.
  run_until([&] { return first->forwarded.load() == 1 && exchange_->open_streams() == 1; });
  std::optional<Status<AdapterError>> again;
  boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> {
    auto initializing = source_->initialize(catalog_, services());
    again = co_await std::move(initializing);
  }, boost::asio::detached);
  // Both scripts were set at the start, so the second connection gets the second one.
  run_until([&] { return again.has_value(); });
  ASSERT_TRUE(again->has_value());
  // The old feed is cancelled (its socket closes); what it delivered is taken first.
  run_until([&] { return exchange_->stream_targets().size() == 2 && exchange_->open_streams() == 1 &&
                         source_->stats()->forwarded.load() == 1; });
  // Minute 0 comes from the cancelled feed and minute 1 from the new one, in that order: replacing
  // a feed loses nothing it had already delivered.
  EXPECT_EQ(take(2), (std::vector<std::int64_t>{at(0), at(1)}));
}

TEST_F(KlineFeedTest, AKlineThatCannotBeConvertedIsFetchedAgain) {
  exchange_->serve_klines({kline(1)});
  // The middle kline has the price "inf" and is rejected. It must not count as seen: when minute 2
  // arrives the feed still expects minute 1, finds a gap and fetches the good copy over REST.
  exchange_->script_stream({StreamScript{StreamScript::Open::accept,
                                         {frame(0), testing::kline_frame(kline(1, true, "inf")), frame(2)}}});
  start(services());
  EXPECT_EQ(take(3), (std::vector<std::int64_t>{at(0), at(1), at(2)}));
  EXPECT_TRUE(log_->contains("DATASET", log::Level::error,
                             "BTCUSDT: a kline could not be decoded: Adapter Read Error: kline open inf is not a number"));
}

TEST_F(KlineFeedTest, BacksOffAndResetsAfterAMinuteOfUptime) {
  using std::chrono::seconds;
  // Seven refusals are enough to reach the 60 s limit and to stay there once.
  std::vector<StreamScript> refusals(7, StreamScript{StreamScript::Open::refuse});
  exchange_->script_stream(refusals);
  // Then a connection that stays up until the test cuts it, and one that is cut at once.
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, {frame(0)}, StreamScript::Then::hold},
                            StreamScript{StreamScript::Open::accept, {}, StreamScript::Then::drop}});
  start(services());
  for (std::size_t i = 1; i <= 7; ++i) {
    // One pending sleep means that the attempt has failed and the feed is waiting. Advancing
    // sooner would move the time with nobody asleep, and the delay would then run from the later
    // moment.
    run_until([&] { return timers_->pending() == 1; });
    ASSERT_EQ(timers_->sleeps().size(), i);
    timers_->advance(timers_->sleeps().back());
  }
  EXPECT_EQ(timers_->sleeps(), (std::vector<seconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                                                    seconds(60), seconds(60)}));
  EXPECT_TRUE(log_->contains("DATASET", log::Level::warn, "BTCUSDT: the kline stream could not be opened: "));
  // Connected: a minute of uptime, then the venue cuts the stream: retried at once.
  EXPECT_EQ(take(1), std::vector<std::int64_t>{at(0)});
  // The candle taken just before proves that the connection is up, so the whole minute counts as
  // its uptime.
  timers_->advance(seconds(60));
  exchange_->drop_streams();
  // Seven refused attempts, the one that was held and the new one make nine. The list of sleeps
  // has not grown, so the ninth attempt was made without a delay.
  run_until([&] { return exchange_->stream_targets().size() == 9; });
  EXPECT_EQ(timers_->sleeps().size(), 7u);
  // The next connection lived no time: the delay is back at 2 s.
  run_until([&] { return timers_->pending() == 1; });
  EXPECT_EQ(timers_->sleeps().back(), seconds(2));
}

TEST_F(KlineFeedTest, AStalledHandshakeMissesTheDeadline) {
  exchange_->script_stream({StreamScript{StreamScript::Open::stall}});
  FeedSettings settings;
  // Measured in real time like the request deadline. The sleep that follows the missed handshake
  // is on the manual timers.
  settings.attempt_deadline = std::chrono::milliseconds(100);
  start(services(settings));
  run_until([&] { return timers_->pending() == 1; });
  EXPECT_TRUE(log_->contains("DATASET", log::Level::warn, "BTCUSDT: the kline stream did not answer in time"));
  EXPECT_EQ(timers_->sleeps(), std::vector<std::chrono::seconds>{std::chrono::seconds(2)});
}

TEST_F(KlineFeedTest, AFullChannelStopsReadingTheStream) {
  std::vector<std::string> frames;
  // More klines than the channel takes, so the feed has to stop while the exchange still has
  // frames to send.
  for (int m = 0; m < 1030; ++m) frames.push_back(frame(m));
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, frames}});
  start(services());
  auto stats = source_->stats();
  // The counters stand still from here on: nothing is popped yet, so the feed cannot go on.
  run_until([&] { return stats->waiting_for_room.load(); });
  EXPECT_EQ(stats->forwarded.load(), kFeedChannelCapacity);
  EXPECT_EQ(stats->frames_read.load(), kFeedChannelCapacity + 1);  // the one waiting for room
  // Taking candles makes room and the feed reads on. All 1030 arrive, the last being minute 1029,
  // so the pause dropped nothing.
  std::vector<std::int64_t> opens = take(1030);
  ASSERT_EQ(opens.size(), 1030u);
  EXPECT_EQ(opens.back(), at(1029));
  EXPECT_EQ(stats->frames_read.load(), 1030u);
}

TEST_F(KlineFeedTest, DroppingTheSourceClosesTheSocket) {
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, {frame(0)}}});
  start(services());
  EXPECT_EQ(take(1), std::vector<std::int64_t>{at(0)});
  // Waits until the exchange itself counts the stream as open, so that the drop to zero below is a
  // real change.
  run_until([&] { return exchange_->open_streams() == 1; });
  source_.reset();
  run_until([&] { return exchange_->open_streams() == 0; });
  // One target in all: the closed feed did not try to connect again.
  EXPECT_EQ(exchange_->stream_targets().size(), 1u);
}

// A source dropped while its feed waits out a reconnect delay, or waits for room in a full
// channel, ends the feed at once: the delay is given up and nothing connects again.
TEST_F(KlineFeedTest, DroppingTheSourceEndsAWaitingFeed) {
  exchange_->script_stream({StreamScript{StreamScript::Open::refuse}});
  start(services());
  // The refused attempt has put the feed to sleep for its reconnect delay.
  run_until([&] { return timers_->pending() == 1; });
  source_.reset();
  // The timers were not advanced, so the sleep can only have ended by being cancelled.
  run_until([&] { return timers_->pending() == 0; });
  drain_io();
  EXPECT_EQ(exchange_->stream_targets().size(), 1u);

  std::vector<std::string> frames;
  for (int m = 0; m < 1030; ++m) frames.push_back(frame(m));
  // The exchange holds this stream open after its last frame, so its closing further down is the
  // feed's doing.
  exchange_->script_stream({StreamScript{StreamScript::Open::accept, frames, StreamScript::Then::hold}});
  start(services());
  // The counters are shared, so they can still be read after the source they came from is gone.
  auto stats = source_->stats();
  run_until([&] { return stats->waiting_for_room.load() && exchange_->open_streams() == 1; });
  source_.reset();
  run_until([&] { return !stats->waiting_for_room.load() && exchange_->open_streams() == 0; });
  // The kline that was waiting for room is given up with the feed and does not count as forwarded.
  EXPECT_EQ(stats->forwarded.load(), kFeedChannelCapacity);
  EXPECT_EQ(exchange_->stream_targets().size(), 2u);
}

TEST_F(KlineFeedTest, RefusesTickersItCannotStream) {
  // A second BTCUSDT entry under its own id. The catalog finds it, so the refusal comes from its
  // listing and not from a failed lookup.
  auto other = fixture::test_ticker("Binance");
  other.id = *Uuid::parse("6d1c8f2a-7b3e-4c9d-a1f0-2e6b8c4d0a11");
  catalog_.add(other);
  struct Case {
    sdk::market::TickerId id;
    std::string error;
  };
  const Case cases[] = {
      {*Uuid::parse("00000000-0000-4000-8000-000000000009"),
       "Adapter Initialization Error: live source: Unknown ticker: 00000000-0000-4000-8000-000000000009"},
      {other.id,
       "Adapter Initialization Error: live source: ticker BTCUSDT is listed on Binance, and the Binance venue streams "
       "only its own market"},
  };
  for (const auto& c : cases) {
    LiveDataSet source(LiveDataDescription{c.id, sdk::quant::Interval::OneMinute, LiveVenue::Binance});
    std::optional<Status<AdapterError>> started;
    std::optional<Answer> next;
    boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> {
      // next() before initialize() must answer with an error straight away; if it waited for
      // candles instead, the coroutine would not get to initialize().
      next = co_await source.next();
      auto initializing = source.initialize(catalog_, services());
      started = co_await std::move(initializing);
    }, boost::asio::detached);
    run_until([&] { return started.has_value(); });
    ASSERT_FALSE(started->has_value());
    EXPECT_EQ(started->error().message(), c.error);
    EXPECT_EQ(next->error().message(), "Adapter Read Error: the live source is not initialized");
    EXPECT_FALSE(source.pop_candle().has_value());
    // A live source gives no planned count, as it has no fixed range to count.
    EXPECT_FALSE(source.planned_count().has_value());
  }
}

TEST_F(KlineFeedTest, VerifiesTheVenuesCertificate) {
  auto ca = testing::TestCa::create();
  ASSERT_TRUE(ca.has_value());
  struct Case {
    std::string name;
    bool trust;
    bool connects;
  };
  const Case cases[] = {{"self-signed peer refused", false, false}, {"trusted with the test anchor", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both certificates are issued for the address the feed connects to, so the cases differ only
    // in whether the issuer is known to the feed.
    auto identity = c.trust ? ca->issue({"127.0.0.1"}) : testing::TestCa::self_signed({"127.0.0.1"});
    ASSERT_TRUE(identity.has_value());
    auto peer = testing::PeerServer::start({*identity});
    ASSERT_TRUE(peer.has_value());
    testing::PeerSocketScript script;
    script.frames = {testing::PeerFrame::text(frame(0))};
    (*peer)->websocket("/ws/btcusdt@kline_1m", script);
    FeedSettings settings;
    if (c.trust) settings.tls.extra_trust_anchors_pem = {ca->certificate_pem()};
    auto s = services(settings);
    // Set after services(), which fills in the exchange's endpoints. Trailing slashes are cut off
    // because the feed adds a path that begins with one; "/ws" after a base ending in "/" would
    // otherwise give a double slash.
    s.settings.endpoints.stream_base = (*peer)->ws_url("").substr(0, (*peer)->ws_url("").find_last_not_of('/') + 1);
    start(s);
    if (c.connects) {
      EXPECT_EQ(take(1), std::vector<std::int64_t>{at(0)});
    } else {
      // A refused certificate is treated like any failed attempt: the feed logs it and sleeps
      // before the next try. The connection counter stays at zero, since the stream was not
      // opened.
      run_until([&] { return timers_->pending() == 1; });
      EXPECT_TRUE(log_->contains("DATASET", log::Level::warn, "BTCUSDT: the kline stream could not be opened: "));
      EXPECT_EQ(source_->stats()->connections.load(), 0u);
    }
    // Ends the feed while the peer of this round still exists, since both the peer and its
    // identity go away with the loop body.
    source_.reset();
    drain_io();
  }
}

}  // namespace
}  // namespace qv::engine::quant::data::live
