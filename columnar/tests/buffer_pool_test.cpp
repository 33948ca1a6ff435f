#include "buffer_pool.h"

#include <arrow/memory_pool.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::columnar::detail {
namespace {

constexpr std::int64_t kLarge = 16 << 10;
constexpr std::int64_t kCap = 1 << 20;

TEST(BufferPoolTest, SizeClassesAreWholePagesAtMostAQuarterAboveTheSize) {
  struct Case {
    std::int64_t size;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {16384, 16384}, {16385, 20480}, {20480, 20480}, {20481, 24576}, {32768, 32768},
      {32769, 40960}, {100'000, 114'688}, {1 << 20, 1 << 20}, {(1 << 20) + 1, 1'310'720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(BufferPool::size_class(c.size).bytes, c.bytes);
  }
  // Every size up to 4 MiB: its class holds it, is whole pages, wastes at most a quarter, and
  // a larger size never falls in a smaller class.
  std::size_t previous = 0;
  for (std::int64_t size = 16384; size <= (4 << 20); size += 1021) {
    const auto c = BufferPool::size_class(size);
    ASSERT_GE(c.bytes, size);
    ASSERT_EQ(c.bytes % 4096, 0);
    ASSERT_LE(c.bytes, size + size / 4 + 4096);
    ASSERT_GE(c.index, previous);
    previous = c.index;
  }
}

TEST(BufferPoolTest, AFreedLargeBufferIsHandedOutAgainForItsClass) {
  BufferPool pool(arrow::system_memory_pool(), kLarge, kCap);
  std::uint8_t* first = nullptr;
  ASSERT_TRUE(pool.Allocate(100'000, 64, &first).ok());
  std::memset(first, 7, 100'000);
  EXPECT_EQ(pool.bytes_allocated(), 100'000);
  pool.Free(first, 100'000, 64);
  EXPECT_EQ(pool.bytes_allocated(), 0);
  EXPECT_EQ(pool.cached_bytes(), BufferPool::size_class(100'000).bytes);

  std::uint8_t* again = nullptr;  // another size of the same class
  ASSERT_TRUE(pool.Allocate(110'000, 64, &again).ok());
  EXPECT_EQ(again, first);
  EXPECT_EQ(pool.cached_bytes(), 0);
  std::memset(again, 1, 110'000);
  pool.Free(again, 110'000, 64);
  EXPECT_EQ(pool.max_memory(), 110'000);
  EXPECT_EQ(pool.num_allocations(), 2);
}

TEST(BufferPoolTest, SmallBuffersAndLargeAlignmentsGoToTheCLibrary) {
  struct Case {
    std::int64_t size;
    std::int64_t alignment;
  };
  const Case cases[] = {{0, 64}, {1, 64}, {kLarge - 1, 64}, {kLarge, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    arrow::MemoryPool* system = arrow::system_memory_pool();
    BufferPool pool(system, kLarge, kCap);
    const std::int64_t before = system->bytes_allocated();
    std::uint8_t* buffer = nullptr;
    ASSERT_TRUE(pool.Allocate(c.size, c.alignment, &buffer).ok());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % static_cast<std::uintptr_t>(c.alignment), 0U);
    EXPECT_EQ(system->bytes_allocated() - before, c.size);
    pool.Free(buffer, c.size, c.alignment);
    EXPECT_EQ(system->bytes_allocated(), before);
    EXPECT_EQ(pool.cached_bytes(), 0);
  }
}

TEST(BufferPoolTest, ReallocationKeepsTheBytesAcrossClassesAndAcrossTheThreshold) {
  struct Case {
    std::int64_t from;
    std::int64_t to;
    bool same_place;
  };
  const Case cases[] = {
      {100'000, 110'000, true},   // within a class: in place
      {110'000, 100'000, true},   // shrinking within it
      {100'000, 300'000, false},  // to a larger class
      {300'000, 20'000, false},   // to a smaller one
      {1'000, 200'000, false},    // from the C library's
      {200'000, 1'000, false},    // back to it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    BufferPool pool(arrow::system_memory_pool(), kLarge, kCap);
    std::uint8_t* buffer = nullptr;
    ASSERT_TRUE(pool.Allocate(c.from, 64, &buffer).ok());
    for (std::int64_t i = 0; i < c.from; ++i) buffer[i] = static_cast<std::uint8_t>(i * 31);
    std::uint8_t* const before = buffer;
    ASSERT_TRUE(pool.Reallocate(c.from, c.to, 64, &buffer).ok());
    EXPECT_EQ(buffer == before, c.same_place);
    const std::int64_t kept = std::min(c.from, c.to);
    std::int64_t wrong = 0;
    for (std::int64_t i = 0; i < kept; ++i) wrong += buffer[i] != static_cast<std::uint8_t>(i * 31) ? 1 : 0;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(pool.bytes_allocated(), c.to);
    pool.Free(buffer, c.to, 64);
    EXPECT_EQ(pool.bytes_allocated(), 0);
  }
}

TEST(BufferPoolTest, FreedBuffersPastTheCapAreUnmapped) {
  BufferPool pool(arrow::system_memory_pool(), kLarge, kCap);
  constexpr std::int64_t kSize = 256 << 10;  // four of them fill the cap
  std::vector<std::uint8_t*> buffers(6);
  for (auto& b : buffers) ASSERT_TRUE(pool.Allocate(kSize, 64, &b).ok());
  for (auto* b : buffers) pool.Free(b, kSize, 64);
  EXPECT_EQ(pool.cached_bytes(), kCap);
  pool.ReleaseUnused();
  EXPECT_EQ(pool.cached_bytes(), 0);
  std::uint8_t* fresh = nullptr;
  ASSERT_TRUE(pool.Allocate(kSize, 64, &fresh).ok());
  fresh[kSize - 1] = 1;
  pool.Free(fresh, kSize, 64);
}

TEST(BufferPoolTest, ThreadsShareTheListsSafely) {
  BufferPool pool(arrow::system_memory_pool(), kLarge, kCap);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&pool, &failures, t] {
      for (int round = 0; round < 200; ++round) {
        const std::int64_t size = kLarge + static_cast<std::int64_t>((t * 7919 + static_cast<std::size_t>(round) * 104'729) % 200'000);
        std::uint8_t* buffer = nullptr;
        if (!pool.Allocate(size, 64, &buffer).ok()) {
          ++failures[t];
          continue;
        }
        std::memset(buffer, static_cast<int>(t), static_cast<std::size_t>(size));
        if (buffer[size - 1] != static_cast<std::uint8_t>(t)) ++failures[t];
        pool.Free(buffer, size, 64);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(pool.bytes_allocated(), 0);
  EXPECT_LE(pool.cached_bytes(), kCap);
}

}  // namespace
}  // namespace qv::columnar::detail
