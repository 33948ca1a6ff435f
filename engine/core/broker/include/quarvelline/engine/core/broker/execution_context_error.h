#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quarvelline/base/uuid.h"
#include "quarvelline/sdk/quant/balance_error.h"

namespace qv::engine::core::broker {

// The error of every broker and recorder operation of a run. The broker produces the first
// three (with a text) and UnknownAssetId and HoldingError from the account arithmetic.
class ExecutionContextError {
 public:
  enum class Kind : std::uint8_t {
    InitializationError,
    UpdateError,
    ExecutionError,
    UnknownAssetId,
    HoldingError,
    UnknownTickerId,
    IoError,
    CatalogError,
    SerializationError,
    JoinError,
  };

  static ExecutionContextError initialization(std::string text) { return {Kind::InitializationError, std::move(text)}; }
  static ExecutionContextError update(std::string text) { return {Kind::UpdateError, std::move(text)}; }
  static ExecutionContextError execution(std::string text) { return {Kind::ExecutionError, std::move(text)}; }
  static ExecutionContextError unknown_asset(const Uuid& asset) { return {Kind::UnknownAssetId, asset.to_string()}; }
  static ExecutionContextError unknown_ticker(const Uuid& ticker) { return {Kind::UnknownTickerId, ticker.to_string()}; }
  static ExecutionContextError holding(sdk::quant::BalanceError error) {
    ExecutionContextError e{Kind::HoldingError, error.message()};
    e.balance_ = error;
    return e;
  }
  static ExecutionContextError io(std::string text) { return {Kind::IoError, std::move(text)}; }
  static ExecutionContextError catalog(std::string text) { return {Kind::CatalogError, std::move(text)}; }
  static ExecutionContextError serialization(std::string text) { return {Kind::SerializationError, std::move(text)}; }
  static ExecutionContextError join(std::string text) { return {Kind::JoinError, std::move(text)}; }

  Kind kind() const { return kind_; }
  // What the variant carries: the text, the id, or the balance error's message.
  const std::string& detail() const { return text_; }
  const std::optional<sdk::quant::BalanceError>& balance_error() const { return balance_; }
  // "Initialization error: {}", "Update error: {}", "Execution error: {}", "Unknown AssetId: {}",
  // "Balance error: {}", "Unknown TickerId: {}", "IO Error: {}", "Catalog error: {}",
  // "Serialization error: {}" or "Background task error: {}".
  std::string message() const;
  // The variant's name with its content: UpdateError("...").
  std::string debug() const;

  friend bool operator==(const ExecutionContextError&, const ExecutionContextError&) = default;

 private:
  ExecutionContextError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<sdk::quant::BalanceError> balance_;
};

}  // namespace qv::engine::core::broker
