/*
 * Checks that wrapping an error puts a prefix before the lower layer's message, and that Result
 * converts, compares and gives up its value as std::expected does. Two small functions play the
 * layers: parse_port fails on empty text and load wraps that failure.
 */
#include "quarvelline/base/error.h"

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Any text but an empty one gives 8080 without being read, so a test picks success or failure by
// its argument.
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
  // The inner message contains braces itself; they must survive as plain text and not be taken for
  // a placeholder.
  EXPECT_EQ(Error("x: {}").wrapped("Failed: {}").message(), "Failed: x: {}");
}

// Result is std::expected with the compiler's refusal to drop it: everything a caller does with
// one still works, and a plain std::expected converts to one.
TEST(ErrorTest, ResultBehavesAsExpected) {
  static_assert(std::is_base_of_v<Result<int>::expected_type, Result<int>>);
  static_assert(std::is_same_v<Status<>, Result<void, Error>>);

  Result<int> port = parse_port("8080");
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 8080);
  EXPECT_EQ(port, Result<int>(8080));
  EXPECT_EQ(port.value_or(0), 8080);

  Result<long> wider = port;
  EXPECT_EQ(*wider, 8080);

  // Goes through the plain std::expected base and back.
  Result<int> copied = Result<int>::expected_type(port);
  EXPECT_EQ(copied, port);
  EXPECT_NE(copied, Result<int>(8081));

  Result<int> refused = parse_port("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid port: empty");
  EXPECT_NE(refused, port);
  EXPECT_EQ(refused, Result<int>(std::unexpected(Error("Invalid port: empty"))));
  EXPECT_EQ(refused, std::unexpected(Error("Invalid port: empty")));
  EXPECT_EQ(port, 8080);

  Status<> done{};
  EXPECT_TRUE(done);
  Status<> failed = fail("no: {}", 1);
  EXPECT_EQ(failed.error(), Error("no: 1"));
}

}  // namespace
}  // namespace qv
