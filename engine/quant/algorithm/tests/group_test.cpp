/*
 * Exercises a group algorithm that runs several child algorithms on one account and must keep
 * their orders, fills, seeds, indicators and saved state apart. The helpers write the group's JSON
 * parameters, and a ScriptedFactory supplies children whose scripts hold the replies they will
 * give and record what they were shown. A ledger test queues replies, runs a cycle, then reads the
 * scripts, the returned actions, the log or the ledger. Submitting an order makes a child its
 * owner, and later open orders, cancels and fills are routed by that owner or by the owner of an
 * ancestor order.
 */
#include "quarvelline/engine/quant/algorithm/builtin/group.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quarvelline/sdk/quant/seed.h"
#include "support/scripted_algorithm.h"
#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const std::string kScripted = ScriptedAlgorithm::kind_id().to_string();
// Used for a child whose own rule fails: it names no tickers, so it gets both of the group's,
// while it accepts exactly one.
const std::string kCashId = "0b5a9c72-4d6e-4f18-9a3b-7c2e5d0f8a41";
// Must equal the id behind GroupAlgorithm::group_id(), because the build errors start with it and
// the nested-group case is recognised by it.
const std::string kGroupId = "c4a7d2e9-3f1b-4e68-9a5c-7b2d8e1f0a36";

// One child entry of the scripted kind, reading script `label`.
std::string child(const std::string& label, const std::string& extra = "") {
  // Doubled braces are fmt's escape for literal ones. `extra` lands inside the child object after
  // its parameters, so it has to start with a comma. The label is pasted unescaped, which lets the
  // blank-label case pass a JSON `\t` through.
  return fmt::format(R"({{"label": "{}", "algorithm": "{}", "parameters": {{"script": "{}"}}{}}})", label, kScripted,
                     label, extra);
}

// Writes the children key alone, so netting takes its default; cases about netting spell out their
// JSON by hand. No entries would give an empty list.
std::string children(std::initializer_list<std::string> entries) {
  std::string out = R"({"children": [)";
  bool first = true;
  for (const std::string& s : entries) {
    if (!first) out += ", ";
    out += s;
    first = false;
  }
  return out + "]}";
}

// Reports a failed build with its message and then returns null. It has to use EXPECT, since
// gtest's ASSERT macros return without a value and this function returns a pointer.
std::unique_ptr<builtin::GroupAlgorithm> build(ScriptedFactory& f, const std::string& parameters) {
  auto built = builtin::GroupAlgorithm::build(f.factory, js(parameters));
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  return built ? std::move(*built) : nullptr;
}

// Build refuses just what stops a child from being created. Bad parameters of the group itself
// pass build and surface in validate, as the validation test shows.
TEST(GroupBuildTest, BuildingAndItsFailures) {
  ScriptedFactory f;
  struct Case {
    const char* what;
    std::string parameters;
    std::string error;
  };
  const sdk::quant::algorithm::AlgorithmId unknown = sdk::quant::algorithm::AlgorithmId(id_of("unknown kind"));
  // Both messages wrap the reason in the group's id and then name the child by label. In the first
  // case child a is fine, so the error must single out inner.
  const Case cases[] = {
      {"a child that is a group",
       children({child("a"), fmt::format(R"({{"label": "inner", "algorithm": "{}"}})", kGroupId)}),
       "failed to create algorithm " + kGroupId + ": child inner is a group; a group cannot hold another group"},
      {"a child the factory cannot create",
       children({fmt::format(R"({{"label": "a", "algorithm": "{}"}})", unknown.to_string())}),
       "failed to create algorithm " + kGroupId + ": child a: algorithm with id " + unknown.to_string() +
           " is not registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = builtin::GroupAlgorithm::build(f.factory, js(c.parameters));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), AlgorithmFactoryError::Kind::CreationFailed);
    EXPECT_EQ(built.error().message(), c.error);
  }
  // Through the factory, the group id assembles a group with its children.
  auto created = f.factory.create(builtin::GroupAlgorithm::group_id(), js(children({child("a"), child("b")})));
  ASSERT_TRUE(created);
  EXPECT_TRUE((*created)->validate({btc()}));
  // The echoed parameters are the effective ones: netting appears as false although it was not
  // given, keys come out in alphabetical order, and a child without its own tickers shows no
  // tickers key.
  EXPECT_EQ(text((*created)->parameters()),
            fmt::format(R"({{"children":[{{"algorithm":"{0}","label":"a","parameters":{{"script":"a"}}}},)"
                        R"({{"algorithm":"{0}","label":"b","parameters":{{"script":"b"}}}}],"netting":false}})",
                        kScripted));
}

// Each case has to build and is then judged by validate, so a group with unreadable parameters
// exists and carries its error until it is asked.
TEST(GroupValidationTest, ChecksInOrder) {
  ScriptedFactory f;
  const sdk::market::Ticker outside = sol_eur();
  struct Case {
    const char* what;
    std::optional<std::string> parameters;  // none: no parameters at all
    std::optional<std::string> refusal;
  };
  // Refusals come in two families: text that cannot be parsed into parameters gives "Invalid
  // Parameters", while parsed parameters that break a rule of the group give this prefix.
  const std::string v = "Algorithm Validation Error: Group: ";
  // A label of a space, a tab and U+3000 counts as blank, yet labels are compared untrimmed, so "
  // a" and "a" may stand side by side. A child's error keeps its own family and only gains the
  // label: c reports a validation error, d reports invalid parameters under "d / Dollar-Cost
  // Averaging".
  const Case cases[] = {
      {"no parameters", std::nullopt,
       "Invalid Parameters for Algorithm Group: a group names its children in its parameters"},
      {"no children key", "{}", "Invalid Parameters for Algorithm Group: missing field `children`"},
      {"netting null", R"({"children": [], "netting": null})",
       "Invalid Parameters for Algorithm Group: invalid type: null, expected a boolean"},
      {"unknown key", R"({"children": [], "nets": 1})",
       "Invalid Parameters for Algorithm Group: unknown field `nets`, expected `children` or `netting`"},
      {"unknown child key", children({child("a", R"(, "weight": 1)")}),
       "Invalid Parameters for Algorithm Group: unknown field `weight`, expected one of `label`, `algorithm`, "
       "`parameters`, `tickers`"},
      {"no children", R"({"children": []})", v + "a group needs at least one child"},
      {"netting", R"({"children": [)" + child("a") + R"(], "netting": true})",
       v + "netting is reserved and not available yet; set it to false"},
      {"blank label", children({child(" \\t\u3000")}), v + "every child needs a label"},
      {"dotted label", children({child("a.b")}), v + "child label a.b may not contain '/', '.' or '@'"},
      {"label twice", children({child("a"), child("b"), child("a")}), v + "child label a is used twice"},
      {"blank then a is accepted", children({child(" a"), child("a")}), std::nullopt},
      {"empty tickers", children({child("a", R"(, "tickers": [])")}), v + "child a reads no ticker at all"},
      {"ticker outside the group", children({child("a", R"(, "tickers": [")" + outside.id.to_string() + R"("])")}),
       v + "child a reads ticker " + outside.id.to_string() + ", which the group does not"},
      {"a child's own error keeps its variant",
       children({fmt::format(R"({{"label": "c", "algorithm": "{}"}})", kCashId)}),
       "Algorithm Validation Error: c: CashAlgorithm requires exactly one trading pair."},
      {"invalid parameters name the child",
       children({R"({"label": "d", "algorithm": "5b1e0c47-3a2d-4f68-9c0b-8d6e1f4a72c3", "parameters": {"notional": -5}, "tickers": [")" +
                 btc().id.to_string() + R"("]})"}),
       "Invalid Parameters for Algorithm d / Dollar-Cost Averaging: the contribution must be a positive amount, not "
       "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = builtin::GroupAlgorithm::build(f.factory, c.parameters ? std::optional(js(*c.parameters)) : std::nullopt);
    ASSERT_TRUE(built);
    // The group reads btc and eth here, which is what makes sol_eur an outside ticker and gives
    // the cash child one pair too many.
    auto valid = (*built)->validate({btc(), eth()});
    // Folding the result into an optional lets one comparison cover both outcomes: an accepted
    // group gives none, a refused one its full text.
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().fmt()), c.refusal);
    if (!c.parameters) {
      EXPECT_FALSE((*built)->parameters());
      // Set-up repeats the check and refuses with the same text, so skipping validate does not let
      // a group without parameters start.
      EXPECT_EQ((*built)->setup({btc()}).error().fmt(), *c.refusal);
    }
  }
  // The registered constructor builds no children.
  auto bare = builtin::GroupAlgorithm::assemble(builtin::GroupAlgorithm::parse_parameters(js(children({child("a")}))), {});
  // The parameters name one child but the list handed to assemble is empty, and validate notices
  // the mismatch.
  EXPECT_EQ(bare->validate({btc()}).error().fmt(),
            v + "the children were not built; a group is created through the algorithm factory");
}

TEST(GroupTest, TickersSeedsIndicatorsAndColdReasons) {
  ScriptedFactory f;
  // Only x narrows its tickers; fast and slow name none and inherit the group's.
  auto group = build(f, children({child("fast"), child("x", R"(, "tickers": [")" + eth().id.to_string() + R"("])"),
                                  child("slow")}));
  // The reasons are set in the reverse of child order on purpose: the joined text must follow the
  // children, fast before slow, and leave out x, which has no reason.
  f.script("slow").cold_reason = "needs a warm-up file";
  f.script("fast").cold_reason = "no history";
  ASSERT_TRUE(group->prepare({btc(), eth(), sol_eur()}));
  EXPECT_EQ(f.script("fast").prepared_with, (Tickers{btc(), eth(), sol_eur()}));
  EXPECT_EQ(f.script("x").prepared_with, (Tickers{eth()}));

  group->set_seed(77);
  // A child's seed is derived from the group's seed and "child/" plus the label, so siblings draw
  // different random streams from one group seed.
  EXPECT_EQ(f.script("x").seed, sdk::quant::derive_seed(77, "child/x"));
  EXPECT_NE(f.script("x").seed, f.script("fast").seed);
  // The seed follows the label, not the position.
  auto other = build(f, children({child("x"), child("y")}));
  other->set_seed(77);
  EXPECT_EQ(f.script("x").seed, sdk::quant::derive_seed(77, "child/x"));
  // Both groups write to the same script x, because they share the factory, so the value expected
  // after 77 could be left over from the first group. Changing to 78 shows that this group reaches
  // the script.
  other->set_seed(78);
  EXPECT_NE(f.script("x").seed, sdk::quant::derive_seed(77, "child/x"));

  // Names are prefixed with the label in child order. Validation refuses '/' in a label, so the
  // first slash marks where the label ends.
  EXPECT_EQ(group->indicator_names(), (std::vector<std::string>{"fast/sma", "x/sma", "slow/sma"}));
  EXPECT_EQ(group->indicator_outputs().size(), 3U);
  EXPECT_EQ(group->cold_reason(), "fast: no history; slow: needs a warm-up file");

  // Each child's indicators get only its own candles; a child without any is not called.
  group->update_indicators(candles_of(btc(), 10));
  // The candles are for btc alone. Fast reads it and is updated once; x reads only eth and is left
  // out.
  EXPECT_EQ(f.script("fast").indicator_updates.size(), 1U);
  EXPECT_TRUE(f.script("x").indicator_updates.empty());
  // State is keyed by label, and the text is sorted by key, so slow precedes x here although x is
  // the earlier child.
  EXPECT_EQ(text(group->store_indicators()), R"({"fast":0.0,"slow":0.0,"x":0.0})");
  EXPECT_EQ(group->restore_indicators(js("[1]")).error().fmt(),
            "Algorithm Validation Error: Group: the indicator state is not keyed by child");
  // An entry for an unknown child is ignored, while a value the child cannot read fails with that
  // child's label. The next check also omits fast and slow, which is allowed; a full restore is
  // stricter about both.
  EXPECT_EQ(group->restore_indicators(js(R"({"x": "bad", "nobody": 1})")).error().fmt(),
            "Algorithm Validation Error: x: not a number");
  EXPECT_TRUE(group->restore_indicators(js(R"({"x": 1, "nobody": 1})")));
}

// The ledger: two children on one account.
class GroupLedgerTest : public testing::Test {
 protected:
  void SetUp() override {
    group_ = build(f_, children({child("one"), child("two")}));
    ASSERT_TRUE(group_->prepare({btc()}));
  }

  // Every call must give a new id, since ownership is looked up by order id. Passing a parent
  // makes a dependent order, as a broker creates from an entry.
  sdk::quant::Order order(std::optional<sdk::quant::OrderId> parent = std::nullopt) {
    sdk::quant::Order o = orders_.market(btc().id, sdk::quant::OrderSide::buy, 1.0);
    o.parent_id = parent;
    return o;
  }
  // Runs one cycle in which `open` is what the broker reports as working. Each child uses up one
  // queued reply per cycle and does nothing once its queue is empty.
  Actions step(const std::vector<sdk::quant::Order>& open) { return group_->run({}, open, candles_of(btc(), 10), {}); }
  // The order id and parent id decide which child receives the fill; price and quantity are mere
  // filler.
  static OrderFill fill_of(const sdk::quant::Order& o) {
    OrderFill fill;
    fill.order_id = o.id;
    fill.parent_order_id = o.parent_id;
    fill.ticker = o.ticker;
    fill.price = 10;
    fill.quantity = 1;
    return fill;
  }

  ScriptedFactory f_;
  OrderSource orders_ = seeded_orders(99);
  std::unique_ptr<builtin::GroupAlgorithm> group_;
};

TEST_F(GroupLedgerTest, EachChildSeesOnlyItsOwnOrdersAndFills) {
  const sdk::quant::Order a = order(), b = order();
  f_.script("one").replies.push_back({sdk::quant::Action::submit_order({}, a)});
  f_.script("two").replies.push_back({sdk::quant::Action::submit_order({}, b)});
  // Ownership is learned from the submit actions as they pass through, so this cycle has to come
  // before the orders show up as open.
  EXPECT_EQ(step({}).size(), 2U);
  EXPECT_EQ(step({a, b}).size(), 0U);
  EXPECT_EQ(f_.script("one").open_orders_seen.back(), (std::vector<sdk::quant::Order>{a}));
  EXPECT_EQ(f_.script("two").open_orders_seen.back(), (std::vector<sdk::quant::Order>{b}));

  // The fills arrive interleaved but reach each child in a single call holding just its own: one
  // for a, two for b.
  group_->fills({fill_of(b), fill_of(a), fill_of(b)});
  ASSERT_EQ(f_.script("one").fills_seen.size(), 1U);
  EXPECT_EQ(f_.script("one").fills_seen[0].size(), 1U);
  EXPECT_EQ(f_.script("two").fills_seen[0].size(), 2U);
}

TEST_F(GroupLedgerTest, ForeignCancelsUnownedFillsAndOrphansAreDroppedAndReportedOnce) {
  LogCapture log;
  const sdk::quant::Order a = order();
  f_.script("one").replies.push_back({sdk::quant::Action::submit_order({}, a)});
  step({});
  // two cancels one's order, twice; then one cancels it itself.
  f_.script("two").replies.push_back({sdk::quant::Action::cancel_order({}, a.id)});
  f_.script("two").replies.push_back({sdk::quant::Action::close_order({}, a.id)});
  // An empty reply keeps the queues in step: in the first cycle only two acts, in the second two
  // tries to close while one cancels.
  f_.script("one").replies.push_back({});
  f_.script("one").replies.push_back({sdk::quant::Action::cancel_order({}, a.id)});
  EXPECT_TRUE(step({a}).empty());
  auto own = step({a});
  ASSERT_EQ(own.size(), 1U);
  EXPECT_EQ(own[0].type(), "cancel_order");
  // Two different actions, a cancel and a close, aimed at the same order still give one report.
  EXPECT_EQ(log.count(fmt::format("Group: child two asked to cancel or close order {}, which is not its own; dropped",
                                  a.id.to_string())),
            1U);

  const sdk::quant::Order stranger = order();
  // The stranger has no parent and was never submitted by a child, so nothing links it to an
  // owner.
  group_->fills({fill_of(stranger)});
  group_->fills({fill_of(stranger)});
  EXPECT_EQ(log.count(fmt::format("Group: a fill against order {} belongs to no child; dropped", stranger.id.to_string())),
            1U);
  EXPECT_TRUE(f_.script("one").fills_seen.empty());

  for (int i = 0; i < 3; ++i) step({a, stranger});
  EXPECT_EQ(log.count(fmt::format("Group: open order {} belongs to no child and is shown to none",
                                  stranger.id.to_string())),
            1U);
  // Child two still runs with an empty list; an order without an owner hides itself, not the
  // cycle.
  EXPECT_EQ(f_.script("two").open_orders_seen.back(), std::vector<sdk::quant::Order>{});
  EXPECT_TRUE(group_->ledger().orphans.contains(stranger.id));

  // With no open orders the ledger empties.
  step({});
  // Entries last only as long as their orders are open, which keeps the ledger from growing
  // without end.
  EXPECT_TRUE(group_->ledger().owners.empty());
  EXPECT_TRUE(group_->ledger().orphans.empty());

  // After set-up nothing reported is remembered.
  ASSERT_TRUE(group_->setup({btc()}));
  group_->fills({fill_of(stranger)});
  EXPECT_EQ(log.count(fmt::format("Group: a fill against order {} belongs to no child; dropped", stranger.id.to_string())),
            2U);
}

TEST_F(GroupLedgerTest, DependentOrdersFollowTheirParents) {
  const sdk::quant::Order entry = order();
  f_.script("two").replies.push_back({sdk::quant::Action::submit_order({}, entry)});
  step({});
  // The broker created a take-profit order from the entry, which has filled and left.
  const sdk::quant::Order exit = order(entry.id);
  // The entry is no longer open in this cycle, so its owner must still be in the ledger when the
  // exit is attributed; dropping closed orders first would orphan the exit.
  step({exit});
  EXPECT_EQ(f_.script("two").open_orders_seen.back(), (std::vector<sdk::quant::Order>{exit}));
  // A dependent order created and filled within one cycle reaches the owner of its parent.
  const sdk::quant::Order quick = order(exit.id);
  // This order was never in an open list, so the parent id on the fill is the only link.
  // Attribution also records it as owned by two.
  group_->fills({fill_of(quick)});
  ASSERT_EQ(f_.script("two").fills_seen.size(), 1U);
  EXPECT_TRUE(group_->ledger().owners.contains(quick.id));
}

// The deepest order has depth - 1 unowned ancestors and then the root. At 17 the root is the
// seventeenth ancestor and is found; at 18 it is the eighteenth, beyond the limit, and the order
// is an orphan.
TEST_F(GroupLedgerTest, ParentChainsEndAfterSeventeenAncestors) {
  for (int depth : {17, 18}) {
    SCOPED_TRACE(depth);
    ASSERT_TRUE(group_->setup({btc()}));
    const sdk::quant::Order root = order();
    f_.script("one").replies.push_back({sdk::quant::Action::submit_order({}, root)});
    step({});
    // A chain root <- o1 <- ... <- o(depth) in which only the root is owned (and no longer open).
    std::vector<sdk::quant::Order> chain;
    sdk::quant::OrderId parent = root.id;
    for (int i = 0; i < depth; ++i) {
      chain.push_back(order(parent));
      parent = chain.back().id;
    }
    // The deepest is attributed first, so its walk meets only unowned ancestors until the root.
    std::vector<sdk::quant::Order> open = {chain.back()};
    // The rest must be present because the walk reads their parent ids. Placed first, o1 would be
    // attributed from the root, then o2 from o1, and the deepest would find an owner after a
    // single step.
    open.insert(open.end(), chain.begin(), chain.end() - 1);
    // A copy, so attribution can change it without touching the group's own ledger.
    builtin::group::Ledger ledger = group_->ledger();
    auto orphans = builtin::GroupAlgorithm::attribute_open_orders(ledger, open);
    EXPECT_EQ(!orphans.empty() && orphans.front() == chain.back().id, depth == 18);
  }
}

TEST_F(GroupLedgerTest, CaptureAndRestoreContinueIdentically) {
  const sdk::quant::Order a = order(), b = order();
  f_.script("one").replies.push_back({sdk::quant::Action::submit_order({}, a)});
  f_.script("two").replies.push_back({sdk::quant::Action::submit_order({}, b)});
  step({});
  step({a, b});
  const auto saved = group_->capture();
  ASSERT_TRUE(saved);

  // A second factory gives the resumed group its own scripts, so what its children see cannot mix
  // with the first group's records.
  ScriptedFactory g;
  auto resumed = build(g, children({child("one"), child("two")}));
  ASSERT_TRUE(resumed->prepare({btc()}));
  ASSERT_TRUE(resumed->restore(*saved));
  EXPECT_EQ(resumed->capture(), saved);
  EXPECT_EQ(resumed->ledger().owners, group_->ledger().owners);
  // Both groups go through the same further cycle, so equality afterwards shows they continue
  // alike and not just that the saved text survives.
  group_->run({}, {a, b}, candles_of(btc(), 10), {});
  resumed->run({}, {a, b}, candles_of(btc(), 10), {});
  EXPECT_EQ(g.script("one").open_orders_seen.back(), f_.script("one").open_orders_seen.back());
  EXPECT_EQ(resumed->capture(), group_->capture());
  auto copy = group_->clone_box();
  EXPECT_EQ(copy->capture(), group_->capture());
}

TEST_F(GroupLedgerTest, RestoreRefusals) {
  // A valid ledger for this two-child group, so cases that reuse it fail for another reason.
  const std::string ledger = R"("ledger": {"children": 2, "owners": {}, "orphans": []})";
  struct Case {
    const char* what;
    std::string saved;
    std::optional<std::string> refusal;
  };
  const std::string v = "Algorithm Validation Error: Group: ";
  // Some cases are wrong in two ways to fix the order of checks. Version 2 and the wrong child
  // count both come with no children, yet report the version or the count and not a missing child.
  // Null is a valid entry, but a missing key is refused.
  const Case cases[] = {
      {"null children are left as they are", R"({"version": 1, "children": {"one": null, "two": {"algorithm": 4}}, )" + ledger + "}",
       std::nullopt},
      {"version 2", R"({"version": 2, "children": {}, )" + ledger + "}",
       v + "saved state is version 2, this engine writes 1"},
      {"child count", R"({"version": 1, "children": {}, "ledger": {"children": 3, "owners": {}, "orphans": []}})",
       v + "saved state holds 3 children, this group has 2"},
      {"a child missing", R"({"version": 1, "children": {"one": null}, )" + ledger + "}",
       v + "saved state has nothing for child two"},
      {"a child left over", R"({"version": 1, "children": {"one": null, "two": null, "three": 1}, )" + ledger + "}",
       v + "saved state names a child three this group does not have"},
      {"a child refuses", R"({"version": 1, "children": {"one": null, "two": {"algorithm": "x"}}, )" + ledger + "}",
       "Invalid Parameters for Algorithm two / Scripted: not a count"},
      {"not readable", R"({"version": 1})",
       "Invalid Parameters for Algorithm Group: saved state is not readable: missing field `children`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto restored = group_->restore(js(c.saved));
    EXPECT_EQ(restored ? std::nullopt : std::optional(restored.error().fmt()), c.refusal);
  }
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
