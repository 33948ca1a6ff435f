/*
 * Runs several child strategies on one account as if they were one strategy. The factory path
 * builds the children from the parameters, setup gives each its tickers, and each step runs them
 * in order and joins their actions. A shared ledger maps order ids to the child's position in the
 * list; it decides which orders and fills a child sees and which cancels it may make. Fills have
 * to arrive before the step that no longer lists their order as open, because that step drops the
 * order's ledger entry. Labels key the saved state, the seeds and the indicator names.
 */
#include "quarvelline/engine/quant/algorithm/builtin/group.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "builtin/builtin_common.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/text.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"
#include "quarvelline/sdk/quant/seed.h"

namespace qv::engine::quant::algorithm::builtin {

namespace group {
// Unknown keys are refused, so a misspelt optional key such as "tickers" is an error and does not
// quietly give the child every ticker.
auto json_description(json::type_t<ChildSpec>) {
  return json::record<ChildSpec>("ChildSpec", json::field("label", &ChildSpec::label),
                                 json::field("algorithm", &ChildSpec::algorithm),
                                 json::optional_field("parameters", &ChildSpec::parameters).omitted_when_none(),
                                 json::optional_field("tickers", &ChildSpec::tickers).omitted_when_none())
      .refusing_unknown();
}
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::field("children", &Parameters::children),
                                  json::defaulted_field("netting", &Parameters::netting))
      .refusing_unknown();
}

// The saved forms of the ledger and of the whole group.
struct SavedLedger {
  std::uint64_t children = 0;
  std::map<sdk::quant::OrderId, std::uint64_t> owners;
  std::vector<sdk::quant::OrderId> orphans;
};
auto json_description(json::type_t<SavedLedger>) {
  return json::record<SavedLedger>("Ledger", json::field("children", &SavedLedger::children),
                                   json::field("owners", &SavedLedger::owners),
                                   json::field("orphans", &SavedLedger::orphans));
}
// A child without state is stored as an empty value under its label, which lets restore tell
// "nothing to save" from "not in this save". The version is compared before any child is touched.
struct Envelope {
  std::uint32_t version = 0;
  std::map<std::string, std::optional<json::Value>> children;
  SavedLedger ledger;
};
auto json_description(json::type_t<Envelope>) {
  return json::record<Envelope>("Envelope", json::field("version", &Envelope::version),
                                json::field("children", &Envelope::children),
                                json::field("ledger", &Envelope::ledger));
}
}  // namespace group

namespace {
// Restore accepts exactly this number, so a change in the layout of Envelope calls for a new one.
constexpr std::uint32_t kStateVersion = 1;
// The parent chain is looked up this far: the 18th ancestor no longer counts.
constexpr int kMaxAncestors = 17;
constexpr const char* kGroupName = "Group";

std::unexpected<sdk::quant::AlgorithmError> refuse(std::string text) {
  return std::unexpected(sdk::quant::AlgorithmError::validation_error(fmt::format("{}: {}", kGroupName, text)));
}

}  // namespace

// The schema is written by hand and has to follow the field names read for ChildSpec and
// Parameters. Both records refuse unknown keys, so a property listed here alone would be offered
// and then rejected.
sdk::quant::algorithm::Definition GroupAlgorithm::build_definition() {
  return make_definition("c4a7d2e9-3f1b-4e68-9a5c-7b2d8e1f0a36", "Group",
                         "Several strategies on one account. Each child sees the whole balance and trades it on its "
                         "own, never sees another's orders, and is refused by the broker what another has already "
                         "spent.",
                         {}, json_literal(R"json({
    "type": "object",
    "required": ["children"],
    "properties": {
      "children": {"type": "array", "title": "Children", "minItems": 1,
        "items": {"type": "object", "required": ["label", "algorithm"],
          "properties": {
            "label": {"type": "string", "title": "Label", "minLength": 1},
            "algorithm": {"type": "string", "format": "uuid", "title": "Algorithm"},
            "parameters": {"type": ["object", "null"], "title": "Parameters"},
            "tickers": {"type": ["array", "null"], "title": "Tickers",
              "description": "Which of the group's tickers this child reads; all of them when omitted",
              "items": {"type": "string", "format": "uuid"}}}}},
      "netting": {"type": "boolean", "title": "Netting", "description": "Reserved; must be false", "default": false}
    }})json"));
}

// This literal has to equal the id given in build_definition. Both build and validate compare
// child ids with it to keep a group from holding another group.
sdk::quant::algorithm::AlgorithmId GroupAlgorithm::group_id() {
  static const sdk::quant::algorithm::AlgorithmId id = sdk::quant::algorithm::AlgorithmId::from_literal("c4a7d2e9-3f1b-4e68-9a5c-7b2d8e1f0a36");
  return id;
}

// The parameters arrive as a result that may hold an error; it is kept as it is, and validate and
// setup report it later.
GroupAlgorithm::GroupAlgorithm(Result<group::Parameters, std::string> parameters, std::vector<Child> children)
    : BuiltinAlgorithm(build_definition()),
      children_(std::move(children)),
      parameters_(std::move(parameters)) {
  ledger_.child_count = children_.size();
}

// Children are owned through pointers, so a copy needs its own clone of each one. The ledger can
// be copied unchanged because the clones keep the same positions.
GroupAlgorithm::GroupAlgorithm(const GroupAlgorithm& other)
    : BuiltinAlgorithm(other), parameters_(other.parameters_), ledger_(other.ledger_) {
  children_.reserve(other.children_.size());
  for (const Child& c : other.children_) children_.push_back({c.entry, c.tickers, c.algorithm->clone_box()});
}

Result<group::Parameters, std::string> GroupAlgorithm::parse_parameters(const std::optional<json::Value>& parameters) {
  if (!parameters) return std::unexpected(std::string("a group names its children in its parameters"));
  auto read = json::read_from_value<group::Parameters>(*parameters);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

std::unique_ptr<GroupAlgorithm> GroupAlgorithm::assemble(Result<group::Parameters, std::string> parameters,
                                                         std::vector<Child> children) {
  return std::unique_ptr<GroupAlgorithm>(new GroupAlgorithm(std::move(parameters), std::move(children)));
}

Result<std::unique_ptr<GroupAlgorithm>, AlgorithmFactoryError> GroupAlgorithm::build(
    const AlgorithmFactory& factory, const std::optional<json::Value>& parameters) {
  auto read = parse_parameters(parameters);
  // Unreadable parameters do not fail the build. They give a group without children that carries
  // the error, and validate then returns it as an invalid-parameters error.
  if (!read) return assemble(std::move(read), {});
  std::vector<Child> children;
  for (const group::ChildSpec& entry : read->children) {
    if (entry.algorithm == group_id()) {
      return std::unexpected(AlgorithmFactoryError::creation_failed(
          group_id(), fmt::format("child {} is a group; a group cannot hold another group", entry.label)));
    }
    auto created = factory.create(entry.algorithm, entry.parameters);
    if (!created) {
      return std::unexpected(AlgorithmFactoryError::creation_failed(
          group_id(), fmt::format("child {}: {}", entry.label, created.error().message())));
    }
    // The child's tickers stay empty until setup resolves them. The entry is copied, because the
    // parameters it comes from are moved into the group afterwards.
    children.push_back({entry, {}, std::move(*created)});
  }
  return assemble(std::move(read), std::move(children));
}

std::optional<json::Value> GroupAlgorithm::parameters() const {
  if (!parameters_) return std::nullopt;
  return json::to_value(*parameters_);
}

// The kind of the error is kept and only the text gains the label, so a caller that branches on
// the kind sees what the child reported. For invalid parameters the label goes into the name part
// and the reason stays untouched.
sdk::quant::AlgorithmError GroupAlgorithm::wrap_child_error(const std::string& label, const sdk::quant::AlgorithmError& error) {
  switch (error.kind()) {
    case sdk::quant::AlgorithmError::Kind::NotFound: return sdk::quant::AlgorithmError::not_found(fmt::format("{}: {}", label, error.text()));
    case sdk::quant::AlgorithmError::Kind::InvalidParameters:
      return sdk::quant::AlgorithmError::invalid_parameters(fmt::format("{} / {}", label, error.text()), error.reason());
    case sdk::quant::AlgorithmError::Kind::ValidationError:
      return sdk::quant::AlgorithmError::validation_error(fmt::format("{}: {}", label, error.text()));
    case sdk::quant::AlgorithmError::Kind::ExecutionError:
      return sdk::quant::AlgorithmError::execution_error(fmt::format("{}: {}", label, error.text()));
  }
  return error;
}

// An omitted list means all of the group's tickers, while a list that is present but empty is
// refused. The result follows the order of the child's own list, which matters to a child that
// reads the first ticker.
Result<Tickers, sdk::quant::AlgorithmError> GroupAlgorithm::resolve_tickers(const group::ChildSpec& entry,
                                                                const Tickers& tickers) const {
  if (!entry.tickers) return tickers;
  Tickers out;
  for (const sdk::quant::TickerId& id : *entry.tickers) {
    auto found = std::find_if(tickers.begin(), tickers.end(), [&](const sdk::market::Ticker& t) { return t.id == id; });
    if (found == tickers.end()) {
      return refuse(fmt::format("child {} reads ticker {}, which the group does not", entry.label, id.to_string()));
    }
    out.push_back(*found);
  }
  if (out.empty()) return refuse(fmt::format("child {} reads no ticker at all", entry.label));
  return out;
}

AlgorithmStatus GroupAlgorithm::validate(Tickers tickers) const {
  if (!parameters_) return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(kGroupName, parameters_.error()));
  const group::Parameters& p = *parameters_;
  if (p.children.empty()) return refuse("a group needs at least one child");
  // The two lists differ when the object was made from parameters without building the children;
  // the checks below would then pass over children that do not exist.
  if (p.children.size() != children_.size()) {
    return refuse("the children were not built; a group is created through the algorithm factory");
  }
  if (p.netting) return refuse("netting is reserved and not available yet; set it to false");
  std::set<std::string_view> labels;
  for (const group::ChildSpec& entry : p.children) {
    if (text::trim_white_space(entry.label).empty()) return refuse("every child needs a label");
    // The slash separates label and name in indicator_names, so a label containing one would make
    // those names ambiguous.
    if (entry.label.find_first_of("/.@") != std::string::npos) {
      return refuse(fmt::format("child label {} may not contain '/', '.' or '@'", entry.label));
    }
    // Saved states and indicator states are keyed by label, so a second child with the same label
    // would overwrite the first one's entry.
    if (!labels.insert(entry.label).second) return refuse(fmt::format("child label {} is used twice", entry.label));
  }
  for (const Child& child : children_) {
    const std::string& label = child.entry.label;
    if (child.algorithm->id() == group_id()) {
      return refuse(fmt::format("child {} is a group; a group cannot hold another group", label));
    }
    auto resolved = resolve_tickers(child.entry, tickers);
    if (!resolved) return std::unexpected(resolved.error());
    if (auto valid = child.algorithm->validate(*resolved); !valid) {
      return std::unexpected(wrap_child_error(label, valid.error()));
    }
    // A child's indicator declaration is checked against its resolved tickers, so a declaration
    // that does not fit them is refused here, ahead of setup, with the child's label attached.
    if (auto declaration = child.algorithm->indicators()) {
      if (auto fault = sdk::quant::indicators::IndicatorSet::check_declaration(*declaration, *resolved)) {
        return std::unexpected(wrap_child_error(label, sdk::quant::AlgorithmError::from_indicator_error(*fault)));
      }
    }
  }
  return {};
}

// Besides ownership this forgets which orders were already warned about, so after a new setup the
// same id can be reported again.
void GroupAlgorithm::reset_ledger() {
  ledger_.owners.clear();
  ledger_.orphans.clear();
  ledger_.child_count = children_.size();
  ledger_.reported.clear();
}

AlgorithmStatus GroupAlgorithm::setup(Tickers tickers) {
  if (!parameters_) return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(kGroupName, parameters_.error()));
  reset_ledger();
  for (Child& child : children_) {
    auto resolved = resolve_tickers(child.entry, tickers);
    if (!resolved) return std::unexpected(resolved.error());
    // Children go through prepare here, not a bare setup call. The resolved tickers are stored
    // only once that succeeds, and candles_of depends on them to pick the child's candles.
    if (auto prepared = child.algorithm->prepare(*resolved); !prepared) {
      return std::unexpected(wrap_child_error(child.entry.label, prepared.error()));
    }
    child.tickers = std::move(*resolved);
  }
  return {};
}

void GroupAlgorithm::set_seed(std::uint64_t seed) {
  // Each seed is derived from the label and not from the position, so adding or reordering
  // children leaves the seeds of the others unchanged.
  for (Child& child : children_) child.algorithm->set_seed(sdk::quant::derive_seed(seed, "child/" + child.entry.label));
}

// The children step one after another within the group's step: one source serves them all.
void GroupAlgorithm::set_order_ids(std::shared_ptr<RandomSource> ids) {
  for (Child& child : children_) child.algorithm->set_order_ids(ids);
}

// Names and indicator_outputs walk the children in the same order, so the entries of the two lists
// line up as long as each child's own lists do. Child "a" with an indicator "x" appears as "a/x".
std::vector<std::string> GroupAlgorithm::indicator_names() const {
  std::vector<std::string> names;
  for (const Child& child : children_) {
    for (const std::string& name : child.algorithm->indicator_names()) names.push_back(child.entry.label + "/" + name);
  }
  return names;
}

std::vector<double> GroupAlgorithm::indicator_outputs() const {
  std::vector<double> outputs;
  for (const Child& child : children_) {
    const std::vector<double> own = child.algorithm->indicator_outputs();
    outputs.insert(outputs.end(), own.begin(), own.end());
  }
  return outputs;
}

// A ticker without a candle is left out, so the result can be empty; before setup it always is,
// because no child has tickers yet.
Candles GroupAlgorithm::candles_of(const Child& child, const Candles& candles) const {
  Candles own;
  for (const sdk::market::Ticker& t : child.tickers) {
    if (auto it = candles.find(t.id); it != candles.end()) own.insert(*it);
  }
  return own;
}

void GroupAlgorithm::update_indicators(const Candles& candles) {
  for (Child& child : children_) {
    Candles own = candles_of(child, candles);
    // A child with no candle of its own is not updated, so its indicators do not move on account
    // of another child's market.
    if (!own.empty()) child.algorithm->update_indicators(own);
  }
}

// Children that return nothing are omitted, and a group in which no child returns anything gives
// no value at all.
std::optional<json::Value> GroupAlgorithm::store_indicators() const {
  json::Object saved;
  for (const Child& child : children_) {
    if (auto state = child.algorithm->store_indicators()) saved.set(child.entry.label, std::move(*state));
  }
  if (saved.empty()) return std::nullopt;
  return json::Value(std::move(saved));
}

AlgorithmStatus GroupAlgorithm::restore_indicators(const json::Value& saved) {
  if (!saved.is_object()) return refuse("the indicator state is not keyed by child");
  for (Child& child : children_) {
    const json::Value* part = saved.find(child.entry.label);
    // A child without a saved part is passed over and keeps the indicators it has. This is looser
    // than restore, which refuses a save that lacks a child.
    if (part == nullptr) continue;
    if (auto restored = child.algorithm->restore_indicators(*part); !restored) {
      return std::unexpected(wrap_child_error(child.entry.label, restored.error()));
    }
  }
  return {};
}

// One cold child is enough to make the group report a reason. Two of them are joined in one line,
// such as "a: reason one; b: reason two".
std::optional<std::string> GroupAlgorithm::cold_reason() const {
  std::string joined;
  for (const Child& child : children_) {
    if (auto reason = child.algorithm->cold_reason()) {
      if (!joined.empty()) joined += "; ";
      joined += fmt::format("{}: {}", child.entry.label, *reason);
    }
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Gives each open order an owner if one can be found through its parents, then forgets orders that
// are no longer open. An order without an owner is returned only when first seen, so the caller
// warns once and not at every step.
std::vector<sdk::quant::OrderId> GroupAlgorithm::attribute_open_orders(group::Ledger& ledger,
                                                           const std::vector<sdk::quant::Order>& open_orders) {
  std::unordered_map<sdk::quant::OrderId, const sdk::quant::Order*> open;
  open.reserve(open_orders.size());
  for (const sdk::quant::Order& order : open_orders) open.emplace(order.id, &order);
  std::vector<sdk::quant::OrderId> new_orphans;
  for (const sdk::quant::Order& order : open_orders) {
    if (ledger.owners.contains(order.id)) continue;
    bool inherited = false;
    std::optional<sdk::quant::OrderId> ancestor = order.parent_id;
    // The walk goes up through orders that are still open until it meets an owned one. If order 3
    // has parent 2, and 2 has parent 1 owned by child 0, then 3 goes to child 0 even though 2 has
    // no entry yet. The limit also ends the walk if parents refer to each other in a circle.
    for (int looked = 0; ancestor && looked < kMaxAncestors; ++looked) {
      if (auto owner = ledger.owners.find(*ancestor); owner != ledger.owners.end()) {
        ledger.owners[order.id] = owner->second;
        inherited = true;
        break;
      }
      auto parent = open.find(*ancestor);
      // A parent that is neither owned nor open offers no further link to follow, so the order
      // becomes an orphan.
      if (parent == open.end()) break;
      ancestor = parent->second->parent_id;
    }
    if (!inherited && ledger.orphans.insert(order.id).second) new_orphans.push_back(order.id);
  }
  // Pruning has to come after the walk. A parent that has just been filled is no longer open, but
  // its entry is still needed to pass the owner on to the orders it left behind.
  std::erase_if(ledger.owners, [&](const auto& entry) { return !open.contains(entry.first); });
  std::erase_if(ledger.orphans, [&](const sdk::quant::OrderId& id) { return !open.contains(id); });
  return new_orphans;
}

// A fill can arrive for an order that no step has listed yet, so its parent is tried as well. The
// owner found that way is recorded, and later fills of the same order are matched directly. Only
// one level of parent is looked at here.
std::optional<std::size_t> GroupAlgorithm::owner_of_fill(group::Ledger& ledger, const OrderFill& fill) {
  if (auto owner = ledger.owners.find(fill.order_id); owner != ledger.owners.end()) return owner->second;
  if (fill.parent_order_id) {
    if (auto owner = ledger.owners.find(*fill.parent_order_id); owner != ledger.owners.end()) {
      const std::size_t index = owner->second;
      ledger.owners[fill.order_id] = index;
      return index;
    }
  }
  return std::nullopt;
}

void GroupAlgorithm::fills(const std::vector<OrderFill>& fills) {
  std::vector<std::vector<OrderFill>> batches(children_.size());
  for (const OrderFill& fill : fills) {
    auto owner = owner_of_fill(ledger_, fill);
    // The bound check matters because owner positions can come from a restored ledger; a position
    // beyond the children is handled like a missing owner.
    if (owner && *owner < batches.size()) {
      batches[*owner].push_back(fill);
    } else if (ledger_.reported.insert(fill.order_id).second) {
      algorithm_log.warn("{}: a fill against order {} belongs to no child; dropped", kGroupName,
                         fill.order_id.to_string());
    }
  }
  for (std::size_t i = 0; i < children_.size(); ++i) {
    // Each child gets its fills in one call and in the order they arrived; a child without fills
    // is not called.
    if (!batches[i].empty()) children_[i].algorithm->fills(batches[i]);
  }
}

// Every child is given the same holdings, with nothing taken off for what an earlier child has
// just ordered. The returned actions keep the order of the children and, within a child, its own
// order.
Actions GroupAlgorithm::step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
                             const sdk::quant::AccountView& account) {
  // Attribution runs before any child does, so orders that inherit an owner are already visible to
  // that child in this step.
  for (const sdk::quant::OrderId& id : attribute_open_orders(ledger_, open_orders)) {
    algorithm_log.warn("{}: open order {} belongs to no child and is shown to none", kGroupName, id.to_string());
  }
  Actions result;
  for (std::size_t index = 0; index < children_.size(); ++index) {
    Child& child = children_[index];
    std::vector<sdk::quant::Order> own_orders;
    for (const sdk::quant::Order& order : open_orders) {
      auto owner = ledger_.owners.find(order.id);
      if (owner != ledger_.owners.end() && owner->second == index) own_orders.push_back(order);
    }
    const Candles own_candles = candles_of(child, candles);
    // Unlike update_indicators, this runs a child even when it has no candles, so it can still
    // react to its orders and the account.
    for (sdk::quant::Action& action : child.algorithm->run(holdings, own_orders, own_candles, account)) {
      if (const auto* submit = std::get_if<sdk::quant::Action::SubmitOrder>(&action.value)) {
        // The id is recorded before the action is moved away, since submit points into it. From
        // here on the same child may cancel the order, even later in this very list, and its fills
        // can be routed.
        ledger_.owners[submit->order.id] = index;
        result.push_back(std::move(action));
        continue;
      }
      // An action that is neither a submit nor a cancel is taken to be a close; std::get throws
      // for any other alternative, so a new kind of action needs its own branch here.
      const sdk::quant::OrderId target = std::holds_alternative<sdk::quant::Action::CancelOrder>(action.value)
                                 ? std::get<sdk::quant::Action::CancelOrder>(action.value).order_id
                                 : std::get<sdk::quant::Action::CloseOrder>(action.value).order_id;
      auto owner = ledger_.owners.find(target);
      // A cancel or close passes only if the ledger names this child as owner, so one child cannot
      // withdraw another's order or an orphan.
      if (owner != ledger_.owners.end() && owner->second == index) {
        result.push_back(std::move(action));
      } else if (ledger_.reported.insert(target).second) {
        algorithm_log.warn("{}: child {} asked to cancel or close order {}, which is not its own; dropped",
                           kGroupName, child.entry.label, target.to_string());
      }
    }
  }
  return result;
}

std::optional<json::Value> GroupAlgorithm::capture() const {
  group::Envelope envelope;
  envelope.version = kStateVersion;
  for (const Child& child : children_) envelope.children[child.entry.label] = child.algorithm->capture();
  envelope.ledger.children = ledger_.child_count;
  for (const auto& [id, index] : ledger_.owners) envelope.ledger.owners[id] = index;
  envelope.ledger.orphans.assign(ledger_.orphans.begin(), ledger_.orphans.end());
  // The set has no fixed order, so sorting makes equal states produce equal saved values.
  std::sort(envelope.ledger.orphans.begin(), envelope.ledger.orphans.end());
  return json::to_value(envelope);
}

// The saved children and the group's children must match exactly by label. The version and the
// number of children are compared first, before any child is changed.
AlgorithmStatus GroupAlgorithm::restore(const json::Value& saved) {
  auto read = json::read_from_value<group::Envelope>(saved);
  if (!read) {
    return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(
        kGroupName, fmt::format("saved state is not readable: {}", read.error().message())));
  }
  group::Envelope& envelope = *read;
  if (envelope.version != kStateVersion) {
    return refuse(fmt::format("saved state is version {}, this engine writes {}", envelope.version, kStateVersion));
  }
  if (envelope.ledger.children != children_.size()) {
    return refuse(fmt::format("saved state holds {} children, this group has {}", envelope.ledger.children,
                              children_.size()));
  }
  for (Child& child : children_) {
    auto entry = envelope.children.find(child.entry.label);
    if (entry == envelope.children.end()) {
      return refuse(fmt::format("saved state has nothing for child {}", child.entry.label));
    }
    std::optional<json::Value> part = std::move(entry->second);
    // Each matched entry is removed, so whatever is left after the loop belongs to a label this
    // group does not have.
    envelope.children.erase(entry);
    // An empty part means the child had no state when it was saved, so it is left as it is.
    if (!part) continue;
    if (auto restored = child.algorithm->restore(*part); !restored) {
      return std::unexpected(wrap_child_error(child.entry.label, restored.error()));
    }
  }
  if (!envelope.children.empty()) {
    return refuse(
        fmt::format("saved state names a child {} this group does not have", envelope.children.begin()->first));
  }
  // The ledger is replaced only after all children have been restored. The next step then prunes
  // the orders that are no longer open. Ids already warned about are not part of the save, and the
  // set in memory stays as it is.
  ledger_.owners.clear();
  for (const auto& [id, index] : envelope.ledger.owners) ledger_.owners[id] = static_cast<std::size_t>(index);
  ledger_.orphans = std::unordered_set<sdk::quant::OrderId>(envelope.ledger.orphans.begin(), envelope.ledger.orphans.end());
  ledger_.child_count = static_cast<std::size_t>(envelope.ledger.children);
  algorithm_log.info("{}: restored {} children", kGroupName, ledger_.child_count);
  return {};
}

}  // namespace qv::engine::quant::algorithm::builtin
