// Algorithm identifiers, categories and the definition reader.
#include "quarvelline/sdk/quant/algorithm/definition.h"

#include <string>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"

namespace qv::sdk::quant::algorithm {

void AlgorithmId::invalid_uuid_literal() {}

// On failure the parser's own message is kept behind the prefix, so the caller learns what was
// wrong with the text.
Result<AlgorithmId> AlgorithmId::parse(std::string_view text) {
  auto uuid = qv::Uuid::parse(text);
  if (!uuid) return fail("UUID parsing failed: {}", uuid.error().message());
  return AlgorithmId(*uuid);
}

// The text is looked up in the category's JSON description, so there is no second list of names
// here to keep in step.
std::string_view as_str(AlgorithmCategory category) {
  return json::description_of<AlgorithmCategory>().text_of(category);
}

Result<Definition> Definition::from_json(std::string_view text) { return json::from_text<Definition>(text); }

std::string Definition::to_json() const { return json::to_text(*this); }

}  // namespace qv::sdk::quant::algorithm
