/*
 * Checks that a seeded random source can be resumed from its seed and the number of values drawn.
 * One source is advanced by drawing, another is built at the same position, and both must then
 * give the same values and counts.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/random.h"

namespace qv {
namespace {

std::vector<std::uint64_t> draw(SeededRandom& source, std::size_t count) {
  std::vector<std::uint64_t> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(source.next_u64());
  return values;
}

TEST(SeededRandomTest, ASkippedAheadSourceGoesOnWhereTheFirstWouldBe) {
  struct Case {
    std::uint64_t seed;
    std::uint64_t skipped;
  };
  const Case cases[] = {{7, 0}, {7, 1}, {7, 13}, {0, 1000}, {~std::uint64_t{0}, 3}};  // the last wraps the state
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", skipped " << c.skipped);
    SeededRandom first(c.seed);
    EXPECT_EQ(first.drawn(), 0U);
    draw(first, c.skipped);
    EXPECT_EQ(first.drawn(), c.skipped);

    SeededRandom resumed(c.seed, c.skipped);
    EXPECT_EQ(resumed.drawn(), c.skipped);
    EXPECT_EQ(draw(resumed, 5), draw(first, 5));
    EXPECT_EQ(resumed.drawn(), c.skipped + 5);
    EXPECT_EQ(first.drawn(), resumed.drawn());
  }
}

TEST(SeededRandomTest, EveryDrawIsCountedUuidsIncluded) {
  SeededRandom source(42);
  source.uuid_v4();
  const std::uint64_t after_uuid = source.drawn();
  EXPECT_GT(after_uuid, 0U);
  // The first source has made one UUID, so the resumed one must produce the second. Had the UUID
  // drawn more values than were counted, the two would differ here.
  SeededRandom resumed(42, after_uuid);
  EXPECT_EQ(resumed.uuid_v4(), source.uuid_v4());
}

}  // namespace
}  // namespace qv
