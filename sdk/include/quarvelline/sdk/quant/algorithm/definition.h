#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/uuid.h"

namespace qv::sdk::quant::algorithm {

// The identity of an algorithm definition.
class AlgorithmId {
 public:
  constexpr AlgorithmId() = default;
  constexpr explicit AlgorithmId(qv::Uuid uuid) : uuid_(uuid) {}
  // A literal spelled in the engine, read while compiling as from_literal reads it, so that
  // a definition can name its id as text: make_definition("3f2b6d1e-…", …).
  consteval AlgorithmId(const char* literal)  // NOLINT(google-explicit-constructor)
      : AlgorithmId(from_literal(literal)) {}

  // The identifier a literal in the engine spells, in any standard UUID text form. Evaluated
  // while compiling: a literal that is no UUID does not build (the compiler names
  // invalid_uuid_literal).
  static consteval AlgorithmId from_literal(std::string_view text) {
    const auto uuid = qv::Uuid::read(text);
    if (!uuid) invalid_uuid_literal();
    return AlgorithmId(*uuid);
  }
  // The identifier of a text from outside; fails with "UUID parsing failed: {reason}".
  static Result<AlgorithmId> parse(std::string_view text);

  const qv::Uuid& uuid() const { return uuid_; }
  // Hyphenated lower case.
  std::string to_string() const { return uuid_.to_string(); }

  friend constexpr auto operator<=>(const AlgorithmId&, const AlgorithmId&) = default;

 private:
  // Not constexpr, so that reaching it stops the constant evaluation of from_literal.
  static void invalid_uuid_literal();

  qv::Uuid uuid_;
};

// What kind of strategy an algorithm is.
enum class AlgorithmCategory : std::uint8_t {
  ai,
  stochastic,
  technical_analysis,
  event_driven,
  fundamental,
  volatility_based,
  simple_baseline,
  test,
};
std::string_view as_str(AlgorithmCategory category);

// The published description of an algorithm.
struct Definition {
  AlgorithmId id;
  std::string name;
  std::string description;
  std::set<AlgorithmCategory> category;
  // The schema of the parameters; absent when the algorithm takes none.
  std::optional<json::Value> parameter_schema;
  // The indicator declaration; absent when the algorithm declares no indicators.
  std::optional<json::Value> indicators;

  // A definition read back from JSON text (object or positional form); the error names the
  // fault and its position.
  static Result<Definition> from_json(std::string_view text);
  // The object form: "parameter_schema" null when absent, "indicators" left out when absent.
  std::string to_json() const;

  friend bool operator==(const Definition&, const Definition&) = default;
};

}  // namespace qv::sdk::quant::algorithm
