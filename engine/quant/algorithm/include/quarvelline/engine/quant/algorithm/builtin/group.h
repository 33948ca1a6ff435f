#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"
#include "quarvelline/engine/quant/algorithm/factory.h"

namespace qv::engine::quant::algorithm::builtin {

namespace group {
// One child of a group as its parameters name it.
struct ChildSpec {
  std::string label;
  sdk::quant::algorithm::AlgorithmId algorithm;
  std::optional<json::Value> parameters;
  // Which of the group's tickers the child reads; all of them when absent.
  std::optional<std::vector<sdk::quant::TickerId>> tickers;
  friend bool operator==(const ChildSpec&, const ChildSpec&) = default;
};

struct Parameters {
  std::vector<ChildSpec> children;
  bool netting = false;  // reserved; validation refuses true
  friend bool operator==(const Parameters&, const Parameters&) = default;
};

// Which child owns which open order of the shared account.
struct Ledger {
  std::unordered_map<sdk::quant::OrderId, std::size_t> owners;
  std::unordered_set<sdk::quant::OrderId> orphans;
  std::size_t child_count = 0;
  // Orders whose foreign cancel or close, or unowned fill, has been reported. Never saved.
  std::unordered_set<sdk::quant::OrderId> reported;
};
}  // namespace group

// Several child strategies run as one instance on one account. Each child sees the whole
// balance and account view but only its own open orders and fills; the group keeps the
// ledger of who owns which order and drops what a child may not touch.
class GroupAlgorithm final : public BuiltinAlgorithm {
 public:
  struct Child {
    group::ChildSpec entry;
    Tickers tickers;  // resolved at set-up
    AlgorithmBox algorithm;
  };

  static sdk::quant::algorithm::Definition build_definition();
  static sdk::quant::algorithm::AlgorithmId group_id();

  // Creates every child through `factory`; unreadable parameters give a group without
  // children that validation refuses. A child that is a group, or that the factory cannot
  // create, fails the build.
  static Result<std::unique_ptr<GroupAlgorithm>, AlgorithmFactoryError> build(
      const AlgorithmFactory& factory, const std::optional<json::Value>& parameters);
  // The parameters, or the reason they could not be read.
  static Result<group::Parameters, std::string> parse_parameters(const std::optional<json::Value>& parameters);
  static std::unique_ptr<GroupAlgorithm> assemble(Result<group::Parameters, std::string> parameters,
                                                  std::vector<Child> children);

  GroupAlgorithm(const GroupAlgorithm& other);
  GroupAlgorithm& operator=(const GroupAlgorithm&) = delete;

  AlgorithmBox clone_box() const override { return std::make_unique<GroupAlgorithm>(*this); }
  // Its children may be of any kind, plug-ins and remote programs among them.
  bool steps_independently() const override { return false; }
  std::optional<json::Value> parameters() const override;
  AlgorithmStatus validate(Tickers tickers) const override;
  std::vector<std::string> indicator_names() const override;
  std::vector<double> indicator_outputs() const override;
  void update_indicators(const Candles& candles) override;
  std::optional<json::Value> store_indicators() const override;
  AlgorithmStatus restore_indicators(const json::Value& saved) override;
  std::optional<std::string> cold_reason() const override;
  void set_seed(std::uint64_t seed) override;
  void set_order_ids(std::shared_ptr<RandomSource> ids) override;
  AlgorithmStatus prepare(Tickers tickers) override { return setup(std::move(tickers)); }
  AlgorithmStatus setup(Tickers tickers) override;
  Actions run(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
              const sdk::quant::AccountView& account) override {
    return step(holdings, open_orders, candles, account);
  }
  void fills(const std::vector<OrderFill>& fills) override;
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;
  std::optional<json::Value> capture() const override;
  AlgorithmStatus restore(const json::Value& saved) override;

  // Attributes every open order to a child through its parent chain; returns the orders that
  // became orphans in this call.
  static std::vector<sdk::quant::OrderId> attribute_open_orders(group::Ledger& ledger, const std::vector<sdk::quant::Order>& open_orders);
  static std::optional<std::size_t> owner_of_fill(group::Ledger& ledger, const OrderFill& fill);
  // A child's error with its label in front.
  static sdk::quant::AlgorithmError wrap_child_error(const std::string& label, const sdk::quant::AlgorithmError& error);
  Result<Tickers, sdk::quant::AlgorithmError> resolve_tickers(const group::ChildSpec& entry, const Tickers& tickers) const;

  const std::vector<Child>& children() const { return children_; }
  const group::Ledger& ledger() const { return ledger_; }

 private:
  GroupAlgorithm(Result<group::Parameters, std::string> parameters, std::vector<Child> children);

  void reset_ledger();
  Candles candles_of(const Child& child, const Candles& candles) const;

  std::vector<Child> children_;
  Result<group::Parameters, std::string> parameters_;
  group::Ledger ledger_;
};

}  // namespace qv::engine::quant::algorithm::builtin
