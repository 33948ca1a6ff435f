/*
 * Tests the registry that maps algorithm ids to definitions and constructors. One group fixes the
 * ids and names of the built-ins and checks that each served parameter schema agrees with the
 * strategy it describes. The other walks an entry through its states: registered, unloaded (still
 * listed, but creation fails), registered again, and unregistered. Creation returns either a
 * strategy or an error whose kind and text tell these states apart, and the last test pins the
 * wording of the remaining errors.
 */
#include "quarvelline/engine/quant/algorithm/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quarvelline/base/json/writer.h"
#include "quarvelline/engine/quant/algorithm/builtin/cash.h"
#include "quarvelline/engine/quant/algorithm/builtin/macd_crossover.h"
#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

// These two ids repeat entries of the list in the first test and must change together with them.
const sdk::quant::algorithm::AlgorithmId kCash = sdk::quant::algorithm::AlgorithmId::from_literal("0b5a9c72-4d6e-4f18-9a3b-7c2e5d0f8a41");
const sdk::quant::algorithm::AlgorithmId kGroup = sdk::quant::algorithm::AlgorithmId::from_literal("c4a7d2e9-3f1b-4e68-9a5c-7b2d8e1f0a36");

TEST(AlgorithmFactoryTest, BuiltinsHaveTheirFixedIdsAndNames) {
  const AlgorithmFactory factory = AlgorithmFactory::with_builtins(seeded_orders());
  // A set makes the comparison independent of the order in which the factory lists its
  // definitions.
  std::set<std::string> listed;
  for (const sdk::quant::algorithm::Definition& d : factory.definitions()) {
    listed.insert(d.id.to_string() + " " + d.name);
    EXPECT_TRUE(factory.is_available(d.id)) << d.name;
    auto created = factory.create(d.id, std::nullopt);
    ASSERT_TRUE(created) << d.name << ": " << created.error().message();
    EXPECT_EQ((*created)->id(), d.id);
    // The factory's listing and the strategy's own definition must agree in full, or a client
    // would be shown something other than what it gets.
    EXPECT_EQ((*created)->definition(), d);
  }
  // The ids are spelled out rather than taken from the classes, so changing one by accident fails
  // here.
  const std::set<std::string> want = {
      "80ce2218-01cf-4ba6-91a5-cc26115f2f59 Random",
      "f2f674e0-2158-4335-9bf1-d210f67f8b54 Buy and Hold",
      "0b5a9c72-4d6e-4f18-9a3b-7c2e5d0f8a41 Cash",
      "5b1e0c47-3a2d-4f68-9c0b-8d6e1f4a72c3 Dollar-Cost Averaging",
      "9d4c1f38-6b70-4a2e-8f51-3ea0c7b95d26 Constant Mix",
      "3b8e5d61-7a24-4f95-8c03-2e9d1f7a6b48 Equal Weight",
      "c4a7d2e9-3f1b-4e68-9a5c-7b2d8e1f0a36 Group",
      "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05 SMA Crossover",
      "7c1e4a92-5d3b-4f08-9a6e-2b8d0c4f1e37 SMA Long/Short",
      "7a6d3e05-1b48-4c9f-8d21-4f0b7c9e6a35 RSI Threshold",
      "4c8f2b61-9d07-4e35-a1f8-6b3d0c7e9542 Time-Series Momentum",
      "6e9b4c28-0a53-4d71-b6f2-8c1e5a07d394 MACD Crossover",
      "8f5a1d73-2c60-4e94-9b38-0d7f6a2e4c81 Bollinger Band Reversion",
      "2d7c8e94-5f13-4a06-b872-9e4a1c0d6f57 Donchian Breakout",
      "1a4f7b52-8d36-4c07-a9e5-3b62c0d84e19 ATR Trailing Stop",
  };
  // Every built-in but the remote kind, which its own area registers.
  EXPECT_EQ(listed, want);
  // When the sets differ, this names each missing entry, which is easier to read than two whole
  // sets.
  for (const std::string& w : want) EXPECT_TRUE(listed.contains(w)) << w;
}

// Equal values; numbers compare by value, so a schema may write a whole float default as 2.
bool same_value(const json::Value& a, const json::Value& b) {
  // Integers and floats are brought to double, so 2 and 2.0 match although their dumped texts
  // differ.
  const auto number = [](const json::Value& v) -> std::optional<double> {
    switch (v.kind()) {
      case json::Value::Kind::unsigned_integer:
      case json::Value::Kind::negative_integer:
      case json::Value::Kind::floating: return v.as_double();
      default: return std::nullopt;
    }
  };
  // If just one side is a number, the text comparison below decides.
  if (number(a) && number(b)) return *number(a) == *number(b);
  return json::dump(a) == json::dump(b);
}

// A schema is derived from its strategy's parameter record: every default it serves is the
// one a strategy made without parameters reads back, and it names every parameter.
TEST(AlgorithmFactoryTest, SchemasServeTheDefaultsOfTheParameterRecords) {
  const AlgorithmFactory factory = AlgorithmFactory::with_builtins(seeded_orders());
  for (const sdk::quant::algorithm::Definition& d : factory.definitions()) {
    SCOPED_TRACE(d.name);
    auto created = factory.create(d.id, std::nullopt);
    ASSERT_TRUE(created) << created.error().message();
    const std::optional<json::Value> parameters = (*created)->parameters();
    if (!d.parameter_schema || d.parameter_schema->is_null()) {
      // A strategy without a schema must not have parameters either; no value, a value that is not
      // an object and an empty object all pass.
      EXPECT_FALSE(parameters.has_value() && parameters->is_object() && !parameters->as_object().empty());
      continue;
    }
    ASSERT_TRUE(d.parameter_schema->is_object());
    const json::Value* properties = d.parameter_schema->find("properties");
    ASSERT_NE(properties, nullptr);
    // The skip comes after the schema checks, so Group must still serve an object with properties.
    if (d.name == "Group") continue;  // its children are given, not defaulted
    ASSERT_TRUE(parameters.has_value());
    ASSERT_TRUE(parameters->is_object());
    for (const json::Member& member : parameters->as_object()) {
      const std::string& name = member.name;
      const json::Value& value = member.value;
      SCOPED_TRACE(name);
      const json::Value* property = properties->find(name);
      // This runs from the record to the schema: a parameter added to a strategy but left out of
      // its schema stops here.
      ASSERT_NE(property, nullptr) << "a parameter the schema does not name";
      const json::Value* fallback = property->find("default");
      ASSERT_NE(fallback, nullptr);
      EXPECT_TRUE(same_value(*fallback, value)) << json::dump(*fallback) << " against " << json::dump(value);
    }
    // Every record member was found in the schema by name, so equal counts also rule out a schema
    // property that the record lacks.
    EXPECT_EQ(properties->as_object().size(), parameters->as_object().size());
  }
}

TEST(AlgorithmFactoryTest, AChangedDefaultChangesTheServedSchema) {
  // The served default of MACD's fast period is the record's, whatever the record says.
  const sdk::quant::algorithm::Definition macd = builtin::MacdCrossoverAlgorithm::build_definition();
  // Built without parameters, so its settings are the record's own defaults.
  const builtin::MacdCrossoverAlgorithm made(std::nullopt, seeded_orders());
  const json::Value* fast = macd.parameter_schema->find("properties")->find("fast_period");
  ASSERT_NE(fast, nullptr);
  // Both sides are derived at run time and compared as text; no period is written in the test, so
  // changing the default does not break it.
  EXPECT_EQ(json::dump(*fast->find("default")), std::to_string(made.settings().fast_period));
  EXPECT_EQ(json::dump(*fast->find("minimum")), "1");
  // All four are listed as required even though the strategy above was made without any; the list
  // describes a full parameter object, not what the constructor insists on.
  EXPECT_EQ(json::dump(*macd.parameter_schema->find("required")),
            R"(["fast_period","slow_period","signal_period","committed"])");
}

// One factory serves the whole test, so the order of the steps matters: Cash must stay registered
// until the duplicate check is done, and it is removed only at the end.
TEST(AlgorithmFactoryTest, ErrorsOfRegistrationAndCreation) {
  AlgorithmFactory factory = AlgorithmFactory::with_builtins(seeded_orders());
  const sdk::quant::algorithm::AlgorithmId unknown = sdk::quant::algorithm::AlgorithmId(id_of("nobody"));

  auto missing = factory.create(unknown, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "algorithm with id " + unknown.to_string() + " is not registered");

  // A second constructor for a built-in is refused and the built-in stays.
  auto duplicate = factory.register_algorithm(builtin::CashAlgorithm::build_definition(), [](const auto&) -> AlgorithmBox {
    return nullptr;
  });
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "algorithm with id " + kCash.to_string() + " is already registered");
  auto cash = factory.create(kCash, std::nullopt);
  ASSERT_TRUE(cash);
  // The refused constructor returns null, so a strategy that is not null proves the original
  // constructor is still in use.
  EXPECT_NE(cash->get(), nullptr);

  // A kind whose constructor is gone is listed but not loaded.
  sdk::quant::algorithm::Definition plugin = builtin::CashAlgorithm::build_definition();
  plugin.id = sdk::quant::algorithm::AlgorithmId(id_of("plugin"));
  plugin.name = "My Plugin";
  // A Cash strategy serves as the plugin's product, since only the state of the registry entry
  // matters here.
  ASSERT_TRUE(factory.register_algorithm(plugin, [](const auto&) -> AlgorithmBox {
    return std::make_unique<builtin::CashAlgorithm>(seeded_orders());
  }));
  // Unloading drops the constructor but keeps the definition, which is how the error below can
  // still give the name.
  factory.unload(plugin.id);
  EXPECT_FALSE(factory.is_available(plugin.id));
  auto unloaded = factory.create(plugin.id, std::nullopt);
  ASSERT_FALSE(unloaded);
  // NotLoaded is kept apart from NotRegistered so that the message can point to the startup log
  // instead of calling the id unknown.
  EXPECT_EQ(unloaded.error().kind(), AlgorithmFactoryError::Kind::NotLoaded);
  EXPECT_EQ(unloaded.error().message(),
            "algorithm My Plugin (" + plugin.id.to_string() +
                ") is registered but its library did not load; check the engine's startup log and plugins");
  EXPECT_EQ(unloaded.error().debug(), "NotLoaded { id: " + plugin.id.to_string() + ", name: \"My Plugin\" }");
  const auto defs = factory.definitions();
  EXPECT_TRUE(std::any_of(defs.begin(), defs.end(), [&](const sdk::quant::algorithm::Definition& d) { return d.id == plugin.id; }));
  // Registering it again (its library reloaded) replaces the kept definition.
  plugin.name = "My Plugin 2";
  // The id is already listed, yet this succeeds, because the entry has no constructor; the same
  // call for the loaded Cash was refused above.
  ASSERT_TRUE(factory.register_algorithm(plugin, [](const auto&) -> AlgorithmBox {
    return std::make_unique<builtin::CashAlgorithm>(seeded_orders());
  }));
  EXPECT_TRUE(factory.create(plugin.id, std::nullopt));

  // Unregistering a built-in removes it from the listing and from creation.
  for (const sdk::quant::algorithm::AlgorithmId& id : {kCash, kGroup}) {
    // Unlike unloading, this removes the definition too, so creation reports NotRegistered rather
    // than NotLoaded.
    factory.unregister(id);
    auto gone = factory.create(id, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), AlgorithmFactoryError::Kind::NotRegistered);
  }
  factory.unregister(unknown);  // changes nothing
}

TEST(AlgorithmFactoryErrorTest, Messages) {
  const sdk::quant::algorithm::AlgorithmId id = sdk::quant::algorithm::AlgorithmId(id_of("x"));
  const std::string t = id.to_string();
  struct Case {
    AlgorithmFactoryError error;
    std::string message;
  };
  // Errors about one algorithm put its id before the detail, while the lock and catch-all errors
  // carry only their text. These kinds are built directly, as the tests above do not bring them
  // about through a factory.
  const Case cases[] = {
      {AlgorithmFactoryError::definition_mismatch(id, "other name"), "definition mismatch for algorithm " + t + ": other name"},
      {AlgorithmFactoryError::creation_failed(id, "child a: boom"), "failed to create algorithm " + t + ": child a: boom"},
      {AlgorithmFactoryError::lock_error("poisoned"), "Unable to acquire algorithm factory lock: poisoned"},
      {AlgorithmFactoryError::other("odd"), "unknown algorithm factory error: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
