#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "quarvelline/base/random.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/engine/quant/remote/remote_client.h"
#include "quarvelline/engine/quant/remote/wire.h"

namespace qv::engine::quant::remote {

// The one protocol version this engine speaks; "initialize" always offers exactly [1].
inline constexpr std::uint32_t kRemoteProtocolVersion = 1;

// The time-outs of remote sessions, in milliseconds (the configuration's remote_algorithm section).
struct RemoteTimeouts {
  std::uint64_t connect_timeout_ms = 5000;
  std::uint64_t call_timeout_ms = 30000;
  std::uint64_t step_timeout_ms = 10000;
  friend bool operator==(const RemoteTimeouts&, const RemoteTimeouts&) = default;
};

// The process-wide time-outs: written once at start-up, read whenever an instance is created.
struct RemoteAlgorithmSettings {
  mutable std::shared_mutex lock;
  std::optional<RemoteTimeouts> timeouts;
};
extern RemoteAlgorithmSettings REMOTE_ALGORITHM_SETTINGS;

// Stores the configured time-outs, replacing earlier ones.
void set_remote_algorithm_config(RemoteTimeouts timeouts);
// The stored time-outs, or the defaults 5000 / 30000 / 10000 ms.
RemoteTimeouts remote_algorithm_config();

// What remote instances take from the engine.
struct RemoteServices {
  // The clock and ids of the orders the program asks for.
  algorithm::OrderSource orders;
  // Where session ids are drawn.
  std::shared_ptr<RandomSource> session_ids;
  SessionSeams seams;
  // Sent as the engine's version in "initialize".
  std::string engine_version = "0.1.0-alpha.1";
};

// The kind's definition: id 7b0e2c4a-5d61-4f8e-9a3b-2c1d0e9f8a77, name "Remote".
sdk::quant::algorithm::Definition remote_algorithm_definition();

// Registers the Remote kind in `factory`.
Status<algorithm::AlgorithmFactoryError> register_remote_algorithm(algorithm::AlgorithmFactory& factory,
                                                                   std::shared_ptr<const RemoteServices> services);

// A strategy that runs as a program of the user's, spoken to over JSON-RPC 2.0. Creating one
// contacts nobody; the first operation that needs the program opens the session (the
// "initialize" handshake), which lives as long as the instance.
class RemoteAlgorithm final : public algorithm::Algorithm {
 public:
  RemoteAlgorithm(const std::optional<json::Value>& parameters, std::shared_ptr<const RemoteServices> services,
                  RemoteTimeouts timeouts);
  ~RemoteAlgorithm() override;

  std::unique_ptr<algorithm::Algorithm> clone_box() const override;
  std::optional<json::Value> parameters() const override;
  const sdk::quant::algorithm::Definition& definition() const override;
  algorithm::AlgorithmStatus validate(algorithm::Tickers tickers) const override;
  std::optional<std::string> indicators() const override;
  const sdk::quant::indicators::IndicatorSet* indicator_set() const override { return &indicator_set_; }
  sdk::quant::indicators::IndicatorSet* indicator_set_mut() override { return &indicator_set_; }
  std::vector<std::string> indicator_names() const override;
  std::vector<double> indicator_outputs() const override { return indicator_set_.current_values(); }
  void update_indicators(const algorithm::Candles& candles) override { indicator_set_.update(candles); }
  std::optional<json::Value> store_indicators() const override;
  algorithm::AlgorithmStatus restore_indicators(const json::Value& saved) override;
  void set_seed(std::uint64_t seed) override;
  void set_order_ids(std::shared_ptr<RandomSource> ids) override { orders_ = orders_.with_ids(std::move(ids)); }
  algorithm::AlgorithmStatus prepare(algorithm::Tickers tickers) override;
  algorithm::AlgorithmStatus setup(algorithm::Tickers tickers) override;
  void fills(const std::vector<algorithm::OrderFill>& fills) override;
  algorithm::Actions step(const algorithm::Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                          const algorithm::Candles& candles, const sdk::quant::AccountView& account) override;
  std::optional<json::Value> store_state() const override;
  algorithm::AlgorithmStatus restore_state(const json::Value& saved) override;

  // "Remote", and the program's name in parentheses once it has told it.
  std::string label() const;
  // Executions reported and not yet taken by a step the program answered.
  const std::vector<algorithm::OrderFill>& pending_fills() const { return pending_fills_; }

 private:
  struct Session {
    RemoteClient client;
    std::string name;
    std::optional<std::string> declaration;
    std::uint64_t seq = 0;
  };

  Result<Session*, sdk::quant::AlgorithmError> open_session() const;
  // Opens the session when needed, then calls.
  Result<json::Value, sdk::quant::AlgorithmError> call(std::string_view method, json::Value params) const;
  Result<json::Value, sdk::quant::AlgorithmError> call_on(Session& session, std::string_view method,
                                                          json::Value params) const;
  // The algorithm's error for a failed call.
  sdk::quant::AlgorithmError call_error(std::string_view method, const RemoteCallError& error) const;
  // The step's actions, or its failure.
  Result<algorithm::Actions, sdk::quant::AlgorithmError> exchange_step(const algorithm::Holdings& holdings,
                                                                      const std::vector<sdk::quant::Order>& open_orders,
                                                                      const algorithm::Candles& candles,
                                                                      const sdk::quant::AccountView& account);

  std::shared_ptr<const RemoteServices> services_;
  std::variant<RemoteParameters, std::string> parameters_;
  RemoteTimeouts timeouts_;
  algorithm::OrderSource orders_;
  std::uint64_t seed_ = 0;
  sdk::quant::indicators::IndicatorSet indicator_set_;
  std::vector<Uuid> setup_tickers_;
  std::vector<algorithm::OrderFill> pending_fills_;
  // The step's params, written into the same room at every step.
  std::string step_params_;
  // The session opens on first use, also from operations that only read.
  mutable std::optional<Session> session_;
};

}  // namespace qv::engine::quant::remote
