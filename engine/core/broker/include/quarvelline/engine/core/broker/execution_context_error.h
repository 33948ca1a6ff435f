/*
 * Pairs an error kind with one piece of text and, for a failure of the account arithmetic, the
 * typed balance error behind it. Each named factory fixes the kind at compile time and hands its
 * text to the base class, and the detail accessor reads that text back. A constant table holds,
 * for each kind, the patterns that the text is set into for the message and for the debug form.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quarvelline/base/error_table.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/sdk/quant/balance_error.h"

namespace qv::engine::core::broker {

// Each kind has one row in `forms` and one factory in the class, so adding a kind touches all
// three places. The rows stand in the order of these enumerators.
enum class ExecutionContextErrorKind : std::uint8_t {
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

// The error of every broker and recorder operation of a run. The broker produces the first
// three (with a text) and UnknownAssetId and HoldingError from the account arithmetic. Its
// debug form is the variant's name with its content: UpdateError("...").
class ExecutionContextError : public TabledError<ExecutionContextError, ExecutionContextErrorKind> {
 public:
  // The first pattern gives the message, the second the debug form, where the text appears quoted.
  // For example, update("no price") reads as "Update error: no price" and as UpdateError("no
  // price").
  static constexpr std::array forms{
      Form{Kind::InitializationError, "Initialization error: {}", "InitializationError({:?})"},
      Form{Kind::UpdateError, "Update error: {}", "UpdateError({:?})"},
      Form{Kind::ExecutionError, "Execution error: {}", "ExecutionError({:?})"},
      Form{Kind::UnknownAssetId, "Unknown AssetId: {}", "UnknownAssetId({:?})"},
      Form{Kind::HoldingError, "Balance error: {}", "HoldingError({:?})"},
      Form{Kind::UnknownTickerId, "Unknown TickerId: {}", "UnknownTickerId({:?})"},
      Form{Kind::IoError, "IO Error: {}", "IoError({:?})"},
      Form{Kind::CatalogError, "Catalog error: {}", "CatalogError({:?})"},
      Form{Kind::SerializationError, "Serialization error: {}", "SerializationError({:?})"},
      Form{Kind::JoinError, "Background task error: {}", "JoinError({:?})"},
  };

  static ExecutionContextError initialization(std::string text) {
    return {of<Kind::InitializationError>, std::move(text)};
  }
  static ExecutionContextError update(std::string text) { return {of<Kind::UpdateError>, std::move(text)}; }
  static ExecutionContextError execution(std::string text) { return {of<Kind::ExecutionError>, std::move(text)}; }
  // The id is kept only as text, so a caller that needs the Uuid again has to parse detail().
  static ExecutionContextError unknown_asset(const Uuid& asset) { return {of<Kind::UnknownAssetId>, asset.to_string()}; }
  static ExecutionContextError unknown_ticker(const Uuid& ticker) {
    return {of<Kind::UnknownTickerId>, ticker.to_string()};
  }
  // Keeps the failure twice: its message as the text, for printing, and the error itself, so that
  // callers can tell balance failures apart without comparing strings.
  static ExecutionContextError holding(sdk::quant::BalanceError error) {
    ExecutionContextError e{of<Kind::HoldingError>, error.message()};
    e.balance_ = error;
    return e;
  }
  static ExecutionContextError io(std::string text) { return {of<Kind::IoError>, std::move(text)}; }
  static ExecutionContextError catalog(std::string text) { return {of<Kind::CatalogError>, std::move(text)}; }
  static ExecutionContextError serialization(std::string text) {
    return {of<Kind::SerializationError>, std::move(text)};
  }
  static ExecutionContextError join(std::string text) { return {of<Kind::JoinError>, std::move(text)}; }

  // What the variant carries: the text, the id, or the balance error's message.
  const std::string& detail() const { return word(0); }
  // Set by holding() alone and empty for the other kinds, so test it before dereferencing.
  const std::optional<sdk::quant::BalanceError>& balance_error() const { return balance_; }

  // Compares the balance error along with the base part, so two holding errors are equal only when
  // both agree.
  friend bool operator==(const ExecutionContextError&, const ExecutionContextError&) = default;

 private:
  using TabledError::TabledError;

  std::optional<sdk::quant::BalanceError> balance_;
};

}  // namespace qv::engine::core::broker
