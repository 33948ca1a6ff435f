// Reading a text that holds a secret (ReaderContext::secret): every string gets a buffer of its
// own, so moving the value copies no string's bytes, and whatever reading built and drops is
// wiped. Measured against the same texts read without the flag, on every block the program frees.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/freed_blocks/freed_blocks.h"

namespace qv::json {
namespace {

using qv::testing::freed_blocks::FreedBlockWatch;

constexpr std::string_view kShort = "sk-7QwXyZ";  // fits a string's inline buffer

TEST(SecretTextTest, AMovedValueKeepsEveryStringWhereItWas) {
  const std::string text = R"({"a":"sk-7QwXyZ","b":["sk-7QwXyZ"]})";
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "secret" : "plain");
    auto read = parse_value(text, {.secret = secret});
    ASSERT_TRUE(read);
    for (Value* held : {read->as_object().find("a"), &read->as_object().find("b")->as_array().front()}) {
      const char* before = held->as_string().data();
      const Value moved = std::move(*held);
      EXPECT_EQ(moved.as_string(), kShort);
      // A plain short string lives inside its value and moves with its bytes; a secret one
      // hands its buffer on.
      EXPECT_EQ(moved.as_string().data() == before, secret);
    }
  }
}

TEST(SecretTextTest, NoBlockReadingFreesHoldsTheSecret) {
  const std::string items = [] {
    std::string out = "[";
    for (int i = 0; i < 40; ++i) out += std::string(i == 0 ? "" : ",") + "\"sk-7QwXyZ\"";
    return out + "]";
  }();
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"read whole and wiped", R"({"k":)" + items + "}", true},
      {"a fault after the value", R"({"k":)" + items + "} x", false},
      {"a fault inside it", R"({"k":)" + items.substr(0, items.size() - 1) + ",", false},
      {"an escape in the string", R"({"k":"sk-7Qw\u0058yZ and more than sixteen bytes"})", true},
  };
  for (const Case& c : cases) {
    for (bool secret : {false, true}) {
      SCOPED_TRACE(c.name + (secret ? ", secret" : ", plain"));
      std::size_t hits = 0;
      {
        FreedBlockWatch watch({kShort});
        {
          auto read = parse_value(c.text, {.secret = secret});
          EXPECT_EQ(read.has_value(), c.reads);
          if (read) wipe_strings(*read);
        }
        hits = watch.hits();
      }
      // The reader's own buffers (where escapes are undone) are wiped whatever the flag, and a
      // value read whole is wiped by its owner. The measure: without the flag, a value dropped
      // by a fault halfway is freed as it was.
      if (secret || c.reads) {
        EXPECT_EQ(hits, 0u);
      } else {
        EXPECT_GT(hits, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace qv::json
