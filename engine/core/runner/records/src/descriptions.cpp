/*
 * Puts an algorithm instance into text: its label with the id in parentheses, or the bare id when
 * there is no label.
 */
#include "quarvelline/engine/core/runner/records/descriptions.h"

#include <fmt/format.h>

namespace qv::engine::core::runner::records {

std::string describe_instance(const AlgorithmInstanceId& instance, const AlgorithmDescription& description) {
  if (description.label) return fmt::format("{} ({})", *description.label, instance.to_string());
  return instance.to_string();
}

}  // namespace qv::engine::core::runner::records
