// Messages of the broker's error.
#include "quarvelline/engine/core/broker/execution_context_error.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace qv::engine::core::broker {
namespace {

// One row per error kind: name serves debug(), prefix serves message().
struct Form {
  std::string_view name;
  std::string_view prefix;
};
// The row number is the kind's number, so rows have to keep the enum's order. The two texts can
// differ: HoldingError is shown as a balance error.
constexpr std::array<Form, 10> kForms{{
    {"InitializationError", "Initialization error: "},
    {"UpdateError", "Update error: "},
    {"ExecutionError", "Execution error: "},
    {"UnknownAssetId", "Unknown AssetId: "},
    {"HoldingError", "Balance error: "},
    {"UnknownTickerId", "Unknown TickerId: "},
    {"IoError", "IO Error: "},
    {"CatalogError", "Catalog error: "},
    {"SerializationError", "Serialization error: "},
    {"JoinError", "Background task error: "},
}};

}  // namespace

std::string ExecutionContextError::message() const {
  return fmt::format("{}{}", kForms[static_cast<std::size_t>(kind_)].prefix, text_);
}

// The {:?} form quotes and escapes the text, so row 1 with the text late reads
// UpdateError("late").
std::string ExecutionContextError::debug() const {
  return fmt::format("{}({:?})", kForms[static_cast<std::size_t>(kind_)].name, text_);
}

}  // namespace qv::engine::core::broker
