/*
 * Checks that ids survive the trip from text to value and back, sort like their texts, and are
 * generated as expected. Parsing is tested with accepted spellings and with exact error messages
 * for refused ones. Name-based ids are compared with fixed results, first on one thread and then
 * on several at once. Random ids are checked for repeatability under a seed and for their version
 * and variant bits.
 */
#include "quarvelline/base/uuid.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/random.h"

namespace qv {
namespace {

// Whatever form was read, writing gives back this one: lower case, hyphenated, with no braces or
// prefix.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, ReadsEveryFormInEitherCase) {
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",     "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (auto text : forms) {
    SCOPED_TRACE(text);
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->to_string(), kId);
  }
}

// Code that orders by id (as the fills an instance is handed are) gets the order of the texts.
TEST(UuidTest, IdsCompareAsTheirTexts) {
  // The values differ in places where a wrong comparison would show: the last byte, the first bit
  // of the second eight bytes, and the first bit of the whole id. Compared as signed numbers,
  // 80000000-... would sort before 7fffffff-..., against the order of the texts.
  const std::string_view ids[] = {
      "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001",
      "00000000-0000-0000-0000-0000000000f0", "00000000-0000-0000-8000-000000000000",
      "0fffffff-ffff-ffff-ffff-ffffffffffff", "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c9", "7fffffff-0000-0000-0000-000000000000",
      "80000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-fffffffffffe",
  };
  for (const std::string_view a : ids) {
    for (const std::string_view b : ids) {
      SCOPED_TRACE(std::string(a) + " " + std::string(b));
      const Uuid x = *Uuid::parse(a);
      const Uuid y = *Uuid::parse(b);
      EXPECT_EQ(x < y, x.to_string() < y.to_string());
      // Comparing the input texts works because the list holds them in lower case with hyphens;
      // another spelling of the same id would break this check.
      EXPECT_EQ(x == y, a == b);
    }
  }
}

TEST(UuidTest, RefusesWithTheReadersReason) {
  struct Case { std::string_view text; std::string_view want; };
  // Character positions count from 1 and include any prefix: the x is the 35th character of its
  // id, and the nine of "urn:uuid:" make it 44. Groups are numbered from 0. A bad character is
  // reported ahead of a wrong group count, as "not-a-uuid" shows. A brace without its partner is
  // treated as a bad character.
  const Case cases[] = {
      {"", "invalid length: found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"67e5504410b1426f9247bb680e5fe0cz", "invalid character: found `z` at 32"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-1", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8]", "invalid character: found `{` at 1"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0x8", "invalid character: found `x` at 44"},
      {"not-a-uuid", "invalid character: found `n` at 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.want);
  }
}

// Each thread hashes with a context of its own: ids made at once on several threads, one after
// another on each, are each what they would be alone (an empty name and a long one included).
TEST(UuidTest, NameBasedIdsMadeOnSeveralThreadsAtOnceAreExact) {
  const auto ns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const std::string long_name(1000, 'x');
  // Computed before any thread starts and checked against fixed texts below, so the threads are
  // not measured against a result that is itself wrong. The 1,000-byte name spans many of SHA-1's
  // 64-byte blocks.
  const Uuid expected[3] = {Uuid::v5(ns, "python.org"), Uuid::v5(ns, ""), Uuid::v5(ns, long_name)};
  EXPECT_EQ(expected[0].to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(expected[1].to_string(), "4ebd0208-8328-5d69-8c44-ec50939c0967");
  EXPECT_EQ(expected[2].to_string(), "f6d12730-a238-51ed-bf69-3689855f9bbf");
  // A slot per thread, sized before the threads start, lets them count mismatches without a lock,
  // since distinct int elements may be written at the same time.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        wrong[t] += Uuid::v5(ns, "python.org") != expected[0];
        wrong[t] += Uuid::v5(ns, "") != expected[1];
        wrong[t] += Uuid::v5(ns, long_name) != expected[2];
      }
    });
  }
  // Joining makes the counts complete and visible here before they are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(UuidTest, NameBasedIdsAreStableAndRandomOnesCarryVersionFour) {
  auto ns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");  // the DNS namespace
  EXPECT_EQ(Uuid::v5(ns, "python.org").to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // Two generators with the same seed must give the same first id, so a seeded run can be
  // repeated.
  SeededRandom a(7);
  SeededRandom b(7);
  auto id = a.uuid_v4();
  EXPECT_EQ(id, b.uuid_v4());
  EXPECT_EQ(id.version(), 4);
  // The mask keeps the top two bits of byte 8, which must be 10 for the standard variant: 0x92,
  // for example, gives 0x80.
  EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
  const auto system = SystemRandom::instance();
  ASSERT_TRUE(system.has_value()) << system.error().message();
  // Two random ids could be equal in principle, but with 122 random bits the chance is negligible.
  EXPECT_NE((*system)->uuid_v4(), (*system)->uuid_v4());
}

}  // namespace
}  // namespace qv
