// The build description and the health answer.
#include <gtest/gtest.h>

#include "quarvelline/engine/api/service/info_routes.h"

namespace qv::engine::api::service {
namespace {

// The whole text is compared, so a key that is added, dropped or moved must change this literal
// too. Branch, commit_date, build_number and build_id are left unset here and must still appear,
// as null.
TEST(InfoRoutesTest, BuildInfoWritesEveryKeyInOrderWithNulls) {
  BuildInfo b;
  b.version = "0.4.0-beta.1";
  b.built_at = "2026-01-01T00:00:00Z";
  b.profile = "release";
  b.target = "x86_64-linux";
  b.compiler = "g++ 12.2.0";
  b.os = "linux";
  b.commit = std::string(40, 'a');
  b.commit_short = std::string(8, 'a');
  b.dirty = false;
  EXPECT_EQ(to_json(b),
            R"({"name":"quarvelline","version":"0.4.0-beta.1","commit":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("commit_short":"aaaaaaaa","branch":null,"dirty":false,"commit_date":null,"built_at":"2026-01-01T00:00:00Z",)"
            R"("build_number":null,"build_id":null,"profile":"release","target":"x86_64-linux","compiler":"g++ 12.2.0",)"
            R"("os":"linux"})");
}

TEST(InfoRoutesTest, HealthTimeEndsInAnOffsetAndVersionsAreSemantic) {
  // A whole second is written without a fraction, while 1500 ms becomes "01.500" with three
  // digits. The offset is spelled "+00:00", never "Z".
  EXPECT_EQ(health_time(UtcMillis{std::chrono::milliseconds{0}}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(health_time(UtcMillis{std::chrono::milliseconds{1500}}), "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(to_json(HealthStatus{"ok", "t", "1.0.0"}), R"({"status":"ok","time":"t","version":"1.0.0"})");
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1.2.3", true},   {"0.0.0", true},     {"1.2.3-rc.1", true}, {"1.2.3+build.5", true}, {"1.2.3-alpha+sha.1", true},
      {"1.2", false},    {"1.2.3.4", false},  {"01.2.3", false},    {"1.2.3-", false},       {"1.2.3-01", false},
      {"v1.2.3", false}, {"1.2.3+", false},   {"", false},          {"1.2.x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An accepted version comes back unchanged, pre-release and build parts included. A leading
    // zero is refused in a number ("01.2.3") and in a numeric pre-release part ("1.2.3-01").
    auto v = canonical_version(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    if (v) {
      EXPECT_EQ(*v, c.text);
    }
  }
  BuildInfo bad;
  // "one" is no semantic version, so info_handlers() must fail when it is called, before any
  // request could see the value.
  bad.version = "one";
  ManualClock clock;
  EXPECT_FALSE(info_handlers(bad, clock));
}

}  // namespace
}  // namespace qv::engine::api::service
