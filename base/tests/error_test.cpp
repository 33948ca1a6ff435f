#include "quarvelline/base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

Result<int> parse_port(std::string_view text) {
  if (text.empty()) return fail("Invalid port: {}", "empty");
  return 8080;
}

Result<int> load() {
  auto port = parse_port("");
  if (!port) return fail_wrapped("Failed to load configuration: {}", port.error());
  return *port;
}

TEST(ErrorTest, WrapsLowerLayersWithThePrefix) {
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to load configuration: Invalid port: empty");
  EXPECT_EQ(Error("x: {}").wrapped("Failed: {}").message(), "Failed: x: {}");
}

}  // namespace
}  // namespace qv
