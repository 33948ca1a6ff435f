// Algorithm identifiers, categories and the definition reader.
#include "quarvelline/quant/algorithm/definition.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/quant/algorithm/definition_json.h"

namespace qv::quant::algorithm {

AlgorithmId AlgorithmId::from_literal(std::string_view text) {
  auto uuid = qv::Uuid::parse(text);
  if (!uuid) {
    // A malformed literal in the engine itself: nothing can sensibly continue.
    const std::string message = "Invalid UUID string: " + uuid.error().message();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }
  return AlgorithmId(*uuid);
}

Result<AlgorithmId> AlgorithmId::parse(std::string_view text) {
  auto uuid = qv::Uuid::parse(text);
  if (!uuid) return fail("UUID parsing failed: {}", uuid.error().message());
  return AlgorithmId(*uuid);
}

std::string_view as_str(AlgorithmCategory category) {
  return json::description_of<AlgorithmCategory>().text_of(category);
}

Result<Definition> Definition::from_json(std::string_view text) { return json::from_text<Definition>(text); }

std::string Definition::to_json() const { return json::to_text(*this); }

}  // namespace qv::quant::algorithm
