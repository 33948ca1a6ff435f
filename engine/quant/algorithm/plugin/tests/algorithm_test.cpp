/*
 * Exercises PluginAlgorithm, the adapter that runs an algorithm living in a plug-in library,
 * against scripted libraries picked with variant(). Each test drives the adapter from one side and
 * a Probe on the same library from the other: the probe sets the replies and status codes the
 * plug-in gives, then reads back the calls, inputs and seeds it received. Scripted replies and
 * statuses stay in force until changed, so the order of statements within a test matters. Log
 * lines are captured and checked too, since run and fills report failures only there.
 */
#include "quarvelline/engine/quant/algorithm/plugin/algorithm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/random.h"
#include "support/test_plugins.h"

namespace qv::engine::quant::algorithm::plugin {
namespace {

using sdk::quant::OrderSide;
using testing::Probe;
using testing::variant;
using std::chrono::milliseconds;

// The last bytes order these ids as kUsdt (a1), kBtc (b1), kEth (e1). The frame test relies on
// kUsdt sorting before kBtc.
const Uuid kBtc = *Uuid::parse("00000000-0000-4000-8000-0000000000b1");
const Uuid kUsdt = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const Uuid kEth = *Uuid::parse("00000000-0000-4000-8000-0000000000e1");
const Uuid kPair = *Uuid::parse("10000000-0000-4000-8000-000000000001");
const Uuid kOrder = *Uuid::parse("20000000-0000-4000-8000-000000000002");

// A reply frame as a plug-in writes it.
std::vector<std::uint8_t> reply(const std::vector<qv_action_record>& actions, const std::vector<double>& values) {
  // The header holds the two counts and takes 16 bytes, followed by 112 bytes per action and 8 per
  // value. One action and two values give 16 + 112 + 16 = 144 bytes. The sizes are spelled out so
  // that the tests pin the layout.
  qv_reply_header header{static_cast<std::uint32_t>(actions.size()), static_cast<std::uint32_t>(values.size()), {}};
  const auto* h = reinterpret_cast<const std::uint8_t*>(&header);
  std::vector<std::uint8_t> out(h, h + sizeof header);
  const auto* a = reinterpret_cast<const std::uint8_t*>(actions.data());
  out.insert(out.end(), a, a + 112 * actions.size());
  const auto* v = reinterpret_cast<const std::uint8_t*>(values.data());
  out.insert(out.end(), v, v + 8 * values.size());
  return out;
}

// A complete limit order that decodes without error. A test passes an infinite price to obtain a
// record that is refused.
qv_action_record limit_buy(double price) {
  qv_action_record r{};
  r.kind = QV_ACTION_SUBMIT_ORDER;
  sdk::abi::put_id(r.ticker_id, kPair);
  r.quantity = 0.5;
  r.side = QV_SIDE_BUY;
  r.order_type = QV_ORDER_TYPE_LIMIT;
  // A limit order has no trigger price, and NaN fills the field to say so.
  r.trigger_price = std::numeric_limits<double>::quiet_NaN();
  r.limit_price = price;
  r.leverage = 1;
  return r;
}

qv_action_record cancel(const Uuid& order) {
  qv_action_record r{};
  r.kind = QV_ACTION_CANCEL_ORDER;
  sdk::abi::put_id(r.order_id, order);
  return r;
}

class PluginAlgorithmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the library is loaded, so that lines logged during loading are captured as
    // well.
    qv::log::install(capture_, qv::log::Level::trace);
    load("good");
  }
  // The log sink is global, so it is silenced here to keep later tests from writing into this
  // fixture's capture.
  void TearDown() override { qv::log::install(capture_, qv::log::Level::off); }

  // Opens the library twice over, once for the adapter and once for the probe, so both must be
  // given the same variant. The assertion leaves only this function, not the test that called it.
  void load(std::string_view name) {
    auto loaded = PluginLibrary::load(variant(name));
    ASSERT_TRUE(loaded) << loaded.error().message();
    library_ = *loaded;
    probe_ = std::make_unique<Probe>(variant(name));
  }
  // Each algorithm gets a fresh generator with seed 11, so the first order id it hands out can be
  // predicted by building another SeededRandom(11).
  std::unique_ptr<PluginAlgorithm> make(std::optional<json::Value> parameters = std::nullopt) {
    return std::make_unique<PluginAlgorithm>(library_->algorithms()[0], std::move(parameters), library_,
                                             OrderSource(clock_, std::make_shared<SeededRandom>(11)));
  }
  bool logged(qv::log::Level level, std::string_view fragment) const { return capture_->contains("ALGORITHM", level, fragment); }

  // The step's inputs: one candle, two holdings and four open orders.
  Actions step(PluginAlgorithm& algorithm) {
    // The counts of 1 candle, 2 holdings, 4 orders and 1 borrowing are checked byte for byte by
    // the frame test; changing them here changes the expected size there.
    Candles candles{{kPair, sdk::quant::OHLC{}}};
    Holdings holdings{{kUsdt, {1000, 0}}, {kBtc, {0.5, 0.1}}};
    std::vector<sdk::quant::Order> orders;
    for (int i = 0; i < 4; ++i) {
      // The loop index seeds each order's id, which keeps the four ids repeatable from run to run.
      orders.push_back(sdk::quant::Order::limit(kPair, OrderSide::buy, 0.1, 90.0 + i, {}, now(), SeededRandom(static_cast<std::uint64_t>(i)).uuid_v4()));
    }
    auto account = sdk::quant::AccountView::empty();
    account.borrowings[kEth] = {1, 0.01};
    return algorithm.run(holdings, orders, candles, account);
  }
  // The manual clock stands still unless a test moves it, so orders decoded during a step can be
  // compared with this instant exactly.
  qv::Instant now() const { return qv::Instant(clock_->now_utc()); }

  std::shared_ptr<qv::log::CapturingSink> capture_ = std::make_shared<qv::log::CapturingSink>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(UtcMillis(milliseconds(1'704'067'200'000)));
  std::shared_ptr<PluginLibrary> library_;
  std::unique_ptr<Probe> probe_;
};

// Follows the life of an instance: none until an operation needs it, one per algorithm object, and
// gone when the object is destroyed. Index 0 of the probe stands for qv_instance_new, as the panic
// message further down shows, so calls(0) counts creation attempts.
TEST_F(PluginAlgorithmTest, TheInstanceIsCreatedLazilyWithTheSeedHeldThenAndReleasedOnDrop) {
  auto algorithm = make(*json::parse_value(R"({"window": 3})"));
  EXPECT_FALSE(algorithm->has_instance());
  algorithm->fills({});  // nothing to tell: no instance either
  EXPECT_EQ(probe_->calls(0), 0u);
  algorithm->set_seed(7);
  ASSERT_TRUE(algorithm->prepare({}));
  EXPECT_EQ(probe_->last_seed(), 7u);
  // The parameters went in with a space after the colon and arrive without it: the adapter sends
  // the parsed value encoded afresh, not the caller's text.
  EXPECT_EQ(probe_->last_params(), R"({"window":3})");
  algorithm->set_seed(7);  // the seed it was created with: nothing to say
  EXPECT_FALSE(capture_->contains("ALGORITHM", qv::log::Level::error, "seeded after"));
  // The instance already exists with seed 7, so a different seed can no longer reach it. The
  // adapter logs an error where the identical seed above passed quietly.
  algorithm->set_seed(8);
  EXPECT_TRUE(logged(qv::log::Level::error, "Scripted: seeded after its instance was created; the seed will not take effect."));

  auto copy = algorithm->clone_box();
  EXPECT_TRUE(copy->validate({}));  // its own instance, seed 0
  // The first creation came from prepare on the original and the second from validate on the copy.
  // The copy starts from seed 0, so neither 7 nor 8 is carried over by cloning.
  EXPECT_EQ(probe_->calls(0), 2u);
  EXPECT_EQ(probe_->last_seed(), 0u);
  EXPECT_EQ(probe_->live_instances(), 2);
  copy.reset();
  EXPECT_EQ(probe_->live_instances(), 1);

  // A failed creation leaves no instance; the next operation tries again.
  auto other = make();
  probe_->set_status(0, QV_STATUS_PANICKED);
  auto prepared = other->prepare({});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "Algorithm Execution Error: Scripted: the plugin panicked during qv_instance_new");
  EXPECT_FALSE(other->has_instance());
  // The scripted panic stays set until cleared; without this line the second prepare would fail
  // like the first.
  probe_->set_status(0, 0);
  EXPECT_TRUE(other->prepare({}));
  EXPECT_TRUE(other->has_instance());

  // The library outlives the library handle of the test as long as an algorithm holds it.
  algorithm.reset();
  other.reset();
  EXPECT_EQ(probe_->live_instances(), 0);
}

// The setup reply is a JSON array of series names. An empty or blank reply means no series, while
// a reply that cannot be read fails the preparation and leaves the earlier names standing.
TEST_F(PluginAlgorithmTest, SetupRepliesNameTheSeries) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", std::nullopt, {}},
      {"  \n", std::nullopt, {}},
      {R"(["fast", "slow"] )", std::nullopt, {"fast", "slow"}},
      {R"({"fast": 1})", "Algorithm Validation Error: Scripted: the series names it reported are not readable: ", {"kept"}},
      {R"(["a"] more)", "Algorithm Validation Error: Scripted: the series names it reported are not readable: ", {"kept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto algorithm = make();
    // Every case starts with the name "kept" in place. That separates a reply that clears the
    // names, which leaves an empty list, from a failed one, which leaves "kept".
    probe_->set_reply(QV_METHOD_SETUP, R"(["kept"])");
    ASSERT_TRUE(algorithm->prepare({}));
    probe_->set_reply(QV_METHOD_SETUP, c.reply);
    auto prepared = algorithm->prepare({});
    if (c.error) {
      ASSERT_FALSE(prepared);
      // Only the beginning is compared, because the parser's own wording follows it.
      EXPECT_EQ(prepared.error().message().substr(0, c.error->size()), *c.error);
    } else {
      EXPECT_TRUE(prepared);
    }
    EXPECT_EQ(algorithm->indicator_names(), c.names);
    // An algorithm with series has a reason to be cold and one without series has none, whatever
    // the outcome of the last preparation.
    EXPECT_EQ(algorithm->cold_reason().has_value(), !c.names.empty());
  }
  auto algorithm = make();
  probe_->set_reply(QV_METHOD_SETUP, R"(["fast"])");
  ASSERT_TRUE(algorithm->prepare({}));
  EXPECT_EQ(algorithm->cold_reason(), "its indicators live across the plugin boundary, which carries no warm-up yet");
  sdk::market::Ticker ticker;
  ticker.id = kPair;
  ticker.symbol = "BTCUSDT";
  ticker.base = kBtc;
  ticker.quote = kUsdt;
  ticker.market = "BINANCE";
  ticker.provider = sdk::market::HistoricalDataProvider::binance;
  ASSERT_TRUE(algorithm->validate({ticker}));
  // Pins the JSON sent for a ticker: the field order, ids as text and an unset broker written as
  // null instead of being left out.
  EXPECT_EQ(probe_->last_input(QV_METHOD_VALIDATE),
            R"([{"id":"10000000-0000-4000-8000-000000000001","symbol":"BTCUSDT","base":"00000000-0000-4000-8000-0000000000b1",)"
            R"("quote":"00000000-0000-4000-8000-0000000000a1","market":"BINANCE","broker":null,"provider":"binance"}])");
}

// Covers both directions of a step: the frame sent to the plug-in, and the decoding of its reply
// into actions and indicator values. After a bad reply the step yields no actions and the instance
// stays in use.
TEST_F(PluginAlgorithmTest, RunSendsTheStepFrameAndDecodesTheReply) {
  auto algorithm = make();
  probe_->set_reply(QV_METHOD_SETUP, R"(["fast", "slow"])");
  ASSERT_TRUE(algorithm->prepare({}));
  probe_->set_reply(QV_METHOD_STEP, reply({limit_buy(95), cancel(kOrder)}, {1.5, 2.5}));
  Actions actions = step(*algorithm);
  ASSERT_EQ(actions.size(), 2u);
  const auto& submitted = std::get<sdk::quant::Action::SubmitOrder>(actions[0].value).order;
  EXPECT_EQ(submitted.order_type, sdk::quant::OrderType::limit(95));
  EXPECT_EQ(submitted.created_at, now());
  // A second generator with the same seed yields the same first id, which shows that the id came
  // from the order source and not from the plug-in's record.
  EXPECT_EQ(submitted.id, SeededRandom(11).uuid_v4());  // from the order source's ids
  EXPECT_EQ(actions[1], sdk::quant::Action::cancel_order({}, kOrder));
  EXPECT_EQ(algorithm->indicator_outputs(), (std::vector<double>{1.5, 2.5}));

  // What it was sent: 1 candle, 2 holdings in byte order of their ids, 4 orders, 1 borrowing.
  const std::string sent = probe_->last_input(QV_METHOD_STEP);
  // 160 + 128 + 96 + 640 + 48 = 1072 bytes. Adding an input to step() must show up in this sum.
  ASSERT_EQ(sent.size(), 160u + 128 + 2 * 48 + 4 * 160 + 48);
  std::uint32_t counts[4];
  std::memcpy(counts, sent.data(), 16);
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(counts[2], 4u);
  EXPECT_EQ(counts[3], 1u);
  // The first holding starts at 144, which is 16 bytes of counts plus one candle of 128, and the
  // second follows 48 bytes later at 192.
  EXPECT_EQ(std::memcmp(sent.data() + 144, kUsdt.bytes().data(), 16), 0);  // ...a1 before ...b1
  EXPECT_EQ(std::memcmp(sent.data() + 192, kBtc.bytes().data(), 16), 0);

  // Three values for two series: no actions, the values of the last good reply stay.
  probe_->set_reply(QV_METHOD_STEP, reply({limit_buy(95)}, {1, 2, 3}));
  EXPECT_TRUE(step(*algorithm).empty());
  EXPECT_TRUE(logged(qv::log::Level::error, "Scripted: step failed: Algorithm Execution Error: Scripted: reported 3 indicator values, but declared 2 series."));
  EXPECT_EQ(algorithm->indicator_outputs(), (std::vector<double>{1.5, 2.5}));

  struct Case {
    std::vector<std::uint8_t> reply;
    std::int32_t status;
    std::string logged;
  };
  // Twelve bytes are fewer than the 16-byte header, so not even the counts can be read.
  std::vector<std::uint8_t> twelve(12, 0);
  qv_action_record bad = limit_buy(std::numeric_limits<double>::infinity());
  const Case cases[] = {
      {twelve, 0, "Scripted: step failed: Algorithm Execution Error: payload is 12 bytes, but its header describes 16"},
      {[] {
         auto r = reply({}, {1, 2});
         // Changes the low byte of the action count on a little-endian machine. The header then
         // describes 16 + 3 * 112 + 2 * 8 = 368 bytes, while the frame has 16 + 2 * 8 = 32.
         r[0] = 3;  // announces three actions it does not carry
         return r;
       }(),
       0, "payload is 32 bytes, but its header describes 368"},
      {reply({limit_buy(95), bad}, {7, 8}), 0,
       "Scripted: step failed: Algorithm Execution Error: a limit order needs a price this record does not carry"},
      {{}, -5, "Scripted: step failed: Algorithm Execution Error: Scripted: step failed with status -5"},
      {{}, QV_STATUS_PANICKED, "Algorithm Execution Error: Scripted: the plugin panicked during step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // The last two cases carry no reply and depend on the status alone; the previous scripted
    // reply stays set but is not decoded.
    if (!c.reply.empty()) probe_->set_reply(QV_METHOD_STEP, c.reply);
    probe_->set_status(QV_METHOD_STEP, c.status);
    const std::uint64_t before = probe_->calls(QV_METHOD_STEP);
    EXPECT_TRUE(step(*algorithm).empty());
    EXPECT_TRUE(logged(qv::log::Level::error, c.logged));
    EXPECT_EQ(probe_->calls(QV_METHOD_STEP), before + 1);  // the same instance is called again every step
  }
  // The values 7 and 8 came with the infinite-price order. Their number matched the two series, so
  // they were taken although the actions were refused, and the failing statuses after that did not
  // change them.
  EXPECT_EQ(algorithm->indicator_outputs(), (std::vector<double>{7, 8}));  // the undecodable reply's values stay

  // With a refusal the reply bytes are the plug-in's own explanation, not a frame, and they end up
  // in the logged message.
  probe_->set_status(QV_METHOD_STEP, QV_STATUS_REFUSED);
  probe_->set_reply(QV_METHOD_STEP, std::string_view("no more orders today"));
  EXPECT_TRUE(step(*algorithm).empty());
  EXPECT_TRUE(logged(qv::log::Level::error,
                     "Scripted: step failed: Invalid Parameters for Algorithm Scripted: no more orders today"));
}

// A plug-in can answer that its reply needs a larger buffer. The adapter then enlarges the buffer
// and calls again within the same step, so one step may cost two calls.
TEST_F(PluginAlgorithmTest, AStepReplyThatNeedsMoreRoomGrowsTheBufferOnce) {
  auto algorithm = make();
  ASSERT_TRUE(algorithm->prepare({}));
  probe_->set_reply(QV_METHOD_STEP, reply({cancel(kOrder)}, {}));
  probe_->set_ask(QV_METHOD_STEP, 10000, false);
  EXPECT_EQ(step(*algorithm).size(), 1u);
  EXPECT_EQ(probe_->capacity(QV_METHOD_STEP, 0), 4096u);
  EXPECT_GE(probe_->capacity(QV_METHOD_STEP, 1), 10000u);
  EXPECT_EQ(step(*algorithm).size(), 1u);  // the grown buffer is kept: one call
  // Two calls for the first step, at 4096 bytes and then at 10000 or more, plus one for the second
  // step make three.
  EXPECT_EQ(probe_->calls(QV_METHOD_STEP), 3u);

  // With the last argument true the step ends in status -1 and yields no actions, even though the
  // size asked for is within the cap.
  probe_->set_ask(QV_METHOD_STEP, 20000, true);
  EXPECT_TRUE(step(*algorithm).empty());
  EXPECT_TRUE(logged(qv::log::Level::error, "Scripted: step failed with status -1"));
  // Eight bytes over the cap is enough to be turned down after a single call, with a warning in
  // place of a larger buffer.
  probe_->set_ask(QV_METHOD_STEP, QV_MAX_BUFFER_BYTES + 8, true);
  const std::uint64_t before = probe_->calls(QV_METHOD_STEP);
  EXPECT_TRUE(step(*algorithm).empty());
  EXPECT_EQ(probe_->calls(QV_METHOD_STEP), before + 1) << "a reply beyond the cap is not asked for again";
  EXPECT_TRUE(logged(qv::log::Level::warn, "replies are capped at 67108864 bytes"));
}

// Executions must not be lost when delivery fails: they are queued, and the queue is sent before
// the next step.
TEST_F(PluginAlgorithmTest, FillsThatDoNotArriveAreSentAgainBeforeTheNextStep) {
  auto algorithm = make();
  ASSERT_TRUE(algorithm->prepare({}));
  const OrderFill fill{kOrder, std::nullopt, kPair, OrderSide::buy, 100, 0.5, 0.05, kUsdt, now()};
  probe_->set_status(QV_METHOD_FILLS, -3);
  algorithm->fills({fill});
  EXPECT_EQ(algorithm->pending_fills(), 1u);
  EXPECT_TRUE(logged(qv::log::Level::error, "Scripted: fills were not delivered: Scripted: fills failed with status -3"));
  // The second attempt carries the queued fill together with the new one in a single call, so the
  // queue grows to 2 while the call count also reaches 2.
  algorithm->fills({fill});  // still failing: both kept
  EXPECT_EQ(algorithm->pending_fills(), 2u);
  probe_->set_status(QV_METHOD_FILLS, 0);
  step(*algorithm);
  EXPECT_EQ(algorithm->pending_fills(), 0u);
  const std::string frame = probe_->last_input(QV_METHOD_FILLS);
  // Both fills travel in one frame of 16 + 2 * 120 = 256 bytes. The count stands at its start, and
  // each record begins with the order id.
  ASSERT_EQ(frame.size(), 16u + 2 * 120);
  std::uint32_t count = 0;
  std::memcpy(&count, frame.data(), 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::memcmp(frame.data() + 16, kOrder.bytes().data(), 16), 0);
  // Two failed deliveries and the successful one made by the step.
  EXPECT_EQ(probe_->calls(QV_METHOD_FILLS), 3u);
  step(*algorithm);
  EXPECT_EQ(probe_->calls(QV_METHOD_FILLS), 3u) << "nothing pending, nothing sent";
}

// Stands outside the fixture because it needs another library and counts log lines exactly; the
// fixture would load "good" as well and capture at trace level.
TEST(PluginFillsTest, ALibraryWithoutTheFillsMethodIsToldOnceAndNeverAgain) {
  auto capture = std::make_shared<qv::log::CapturingSink>();
  qv::log::install(capture, qv::log::Level::info);
  auto library = PluginLibrary::load(variant("no_fills"));
  ASSERT_TRUE(library);
  Probe probe(variant("no_fills"));
  auto clock = std::make_shared<ManualClock>();
  PluginAlgorithm algorithm((*library)->algorithms()[0], std::nullopt, *library,
                            OrderSource(clock, std::make_shared<SeededRandom>(1)));
  const OrderFill fill{kOrder, kOrder, kPair, OrderSide::sell, 100, 0.5, 0.05, kUsdt, {}};
  algorithm.fills({fill});
  EXPECT_TRUE(algorithm.fills_unsupported());
  // Fills are queued only when a delivery may still succeed. Here the method is missing, so they
  // are dropped instead of piling up.
  EXPECT_EQ(algorithm.pending_fills(), 0u);
  algorithm.fills({fill, fill});
  // The second batch does not reach the library: the adapter remembers the first answer and stops
  // calling.
  EXPECT_EQ(probe.calls(QV_METHOD_FILLS), 1u);
  EXPECT_EQ(capture->lines().size(), 1u + 1u);  // the load's line and the one warning
  EXPECT_TRUE(capture->contains("ALGORITHM", qv::log::Level::warn,
                                "Scripted: was built before fills crossed the plugin boundary; it will not be told about executions"));
  qv::log::install(capture, qv::log::Level::off);
}

// Parameters and state pass through the plug-in as JSON. The test separates an empty answer, an
// unreadable answer and a failed call, which are handled differently for parameters.
TEST_F(PluginAlgorithmTest, ParametersCaptureAndRestoreGoThroughTheirMethods) {
  const json::Value given = *json::parse_value(R"({"window": 5})");
  auto algorithm = make(given);
  // The algorithm was built with a window of 5, but the plug-in reports 3, and the plug-in's
  // answer wins.
  EXPECT_EQ(algorithm->parameters(), *json::parse_value(R"({"window":3})"));
  probe_->set_reply(QV_METHOD_PARAMETERS, "");
  EXPECT_EQ(algorithm->parameters(), std::nullopt);
  probe_->set_reply(QV_METHOD_PARAMETERS, "{not json");
  EXPECT_EQ(algorithm->parameters(), std::nullopt);
  probe_->set_status(QV_METHOD_PARAMETERS, -4);
  // Only a failed call falls back to the parameters given at construction; the empty and the
  // unreadable answer above gave no value at all.
  EXPECT_EQ(algorithm->parameters(), given);
  EXPECT_TRUE(logged(qv::log::Level::warn,
                     "Scripted: could not read parameters: Algorithm Execution Error: Scripted: parameters failed with status -4"));

  EXPECT_EQ(algorithm->capture(), *json::parse_value(R"({"seen":0})"));
  probe_->set_reply(QV_METHOD_STORE_STATE, "");
  EXPECT_EQ(algorithm->capture(), std::nullopt);
  // A failed capture also gives no value, like an empty one, so the logged error is what tells the
  // two apart.
  probe_->set_status(QV_METHOD_STORE_STATE, QV_STATUS_PANICKED);
  EXPECT_EQ(algorithm->capture(), std::nullopt);
  EXPECT_TRUE(logged(qv::log::Level::error, "Scripted: could not capture its state: Algorithm Execution Error: Scripted: "
                                            "the plugin panicked during store_state"));

  ASSERT_TRUE(algorithm->restore(*json::parse_value(R"({"z": [1, 2], "a": "x"})")));
  // The keys went in as z, a and are sent as a, z: the encoded value has its keys in sorted order
  // and no spaces.
  EXPECT_EQ(probe_->last_input(QV_METHOD_RESTORE_STATE), R"({"a":"x","z":[1,2]})");
  probe_->set_status(QV_METHOD_RESTORE_STATE, QV_STATUS_REFUSED);
  probe_->set_reply(QV_METHOD_RESTORE_STATE, std::string_view("that state is not mine"));
  auto refused = algorithm->restore(json::Value(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid Parameters for Algorithm Scripted: that state is not mine");
}

// These parts of the algorithm interface have no separate counterpart in a plug-in, where prepare,
// run, capture and restore cover the work. Each refuses in its own way: an error, an empty result
// or a logged line.
TEST_F(PluginAlgorithmTest, TheOperationsAPluginDoesNotServeRefuseWithoutReachingIt) {
  auto algorithm = make();
  EXPECT_EQ(algorithm->setup({}).error().message(),
            "Algorithm Execution Error: Scripted: setup was called directly; a plugin is prepared through initialize.");
  EXPECT_EQ(algorithm->restore_state(json::Value(1)).error().message(),
            "Algorithm Execution Error: Scripted: restore_state is not separable for a plugin; use restore.");
  EXPECT_EQ(algorithm->restore_indicators(json::Value(1)).error().message(),
            "Algorithm Validation Error: Scripted: there are no indicators here to restore");
  EXPECT_TRUE(algorithm->step({}, {}, {}, sdk::quant::AccountView::empty()).empty());
  EXPECT_TRUE(logged(qv::log::Level::error, "Scripted: step was called directly; a plugin is stepped through run."));
  EXPECT_EQ(algorithm->store_state(), std::nullopt);
  EXPECT_TRUE(logged(qv::log::Level::warn, "Scripted: store_state is not separable for a plugin; use capture."));
  EXPECT_EQ(algorithm->indicator_set(), nullptr);
  EXPECT_EQ(algorithm->indicators(), std::nullopt);
  EXPECT_EQ(algorithm->name(), "Scripted");
  EXPECT_FALSE(algorithm->has_instance());
  // No creation was attempted by any of the calls above, so asking for one of these operations has
  // no side effect in the library.
  EXPECT_EQ(probe_->calls(0), 0u);
}

// Registration is keyed by the definition's id, so registering the same definition twice is
// refused and unloading that id makes later creation fail with NotLoaded.
TEST_F(PluginAlgorithmTest, TheFactoryBuildsAlgorithmsOverTheLibrary) {
  AlgorithmFactory factory;
  const auto& definition = library_->algorithms()[0];
  OrderSource orders(clock_, std::make_shared<SeededRandom>(1));
  ASSERT_TRUE(register_plugin(factory, definition, library_, orders));
  auto again = register_plugin(factory, definition, library_, orders);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "algorithm with id c0ffee00-0000-4000-8000-000000000001 is already registered");
  // A JSON array is used to show that the factory hands the parameters on without demanding an
  // object; they reach the plug-in when prepare creates the instance.
  auto built = factory.create(definition.id, *json::parse_value("[1]"));
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->name(), "Scripted");
  ASSERT_TRUE((*built)->prepare({}));
  EXPECT_EQ(probe_->last_params(), "[1]");
  factory.unload(definition.id);
  EXPECT_EQ(factory.create(definition.id, std::nullopt).error().kind(), AlgorithmFactoryError::Kind::NotLoaded);
}

}  // namespace
}  // namespace qv::engine::quant::algorithm::plugin
