/*
 * Checks a memory pool that rounds large buffers up to size classes, carves them from mapped
 * regions or maps them alone, and passes small or strongly aligned requests on to an underlying
 * Arrow pool. The tests take buffers through Allocate, Reallocate and Free, then hold the pool's
 * counters against the buffers' addresses, their contents and the kernel's view of which pages are
 * resident. Freed large buffers stay cached up to a cap, and ReleaseUnused empties that cache.
 * Free and Reallocate are given the size and alignment the buffer currently has, since the pool's
 * accounting goes by them.
 */
#include "buffer_pool.h"

#include <arrow/memory_pool.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qv::columnar::detail {
namespace {

// The smallest size served from the classes: 16,384 bytes is pooled, 16,383 goes to the underlying
// pool.
constexpr std::int64_t kLarge = 16 << 10;
// The limit on cached bytes, 1 MiB, counted in class sizes and not in the sizes asked for.
constexpr std::int64_t kCap = 1 << 20;
// mincore works in pages and needs a page-aligned address, so the counts below hold for pages of
// this size.
constexpr std::int64_t kPage = 4096;

// The pages of [buffer, buffer + bytes) that are resident; -1 when some are not mapped at all.
std::int64_t resident_pages(const std::uint8_t* buffer, std::int64_t bytes) {
  // One answer byte per page, rounded up so that a partly used last page has its slot: 100,000
  // bytes need 25.
  std::vector<unsigned char> pages(static_cast<std::size_t>((bytes + kPage - 1) / kPage));
  if (::mincore(const_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(bytes), pages.data()) != 0) {
    // ENOMEM is how mincore reports unmapped addresses. Other errors get a value of their own, so
    // that a wrong call cannot pass for an unmapped buffer.
    return errno == ENOMEM ? -1 : -2;
  }
  // Only the lowest bit of each byte says whether the page is resident; the other bits are
  // reserved and must be masked off.
  return std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

TEST(BufferPoolTest, SizeClassesAreWholePagesAtMostAQuarterAboveTheSize) {
  struct Case {
    std::int64_t size;
    std::int64_t bytes;
  };
  // Classes step by a quarter of the power of two below them. From 65,536 the step is 16,384, so
  // 100,000 lands on 65,536 + 3 * 16,384 = 114,688; one byte past 1 MiB adds a whole step of
  // 262,144 and gives 1,310,720.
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
  // The step of 1021 does not divide the page size, so the sizes tried fall at shifting offsets
  // within a page instead of on the boundaries alone.
  for (std::int64_t size = 16384; size <= (4 << 20); size += 1021) {
    const auto c = BufferPool::size_class(size);
    ASSERT_GE(c.bytes, size);
    ASSERT_EQ(c.bytes % 4096, 0);
    // The extra page leaves room for rounding: 16,385 may take up to 24,577 bytes and takes
    // 20,480.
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
  // bytes_allocated counts what was asked for, 100,000, while cached_bytes below counts the whole
  // class, 114,688.
  EXPECT_EQ(pool.bytes_allocated(), 100'000);
  pool.Free(first, 100'000, 64);
  EXPECT_EQ(pool.bytes_allocated(), 0);
  EXPECT_EQ(pool.cached_bytes(), BufferPool::size_class(100'000).bytes);

  std::uint8_t* again = nullptr;  // another size of the same class
  // 110,000 also rounds up to 114,688, so the cached buffer fits and its address comes back; the
  // cache is then empty.
  ASSERT_TRUE(pool.Allocate(110'000, 64, &again).ok());
  EXPECT_EQ(again, first);
  EXPECT_EQ(pool.cached_bytes(), 0);
  std::memset(again, 1, 110'000);
  pool.Free(again, 110'000, 64);
  // The peak is the larger of the two sizes and not their sum, because the first buffer was freed
  // before the second was taken. The reuse still counts as an allocation.
  EXPECT_EQ(pool.max_memory(), 110'000);
  EXPECT_EQ(pool.num_allocations(), 2);
}

TEST(BufferPoolTest, SmallBuffersAndLargeAlignmentsGoToTheCLibrary) {
  struct Case {
    std::int64_t size;
    std::int64_t alignment;
  };
  // The last case is large enough for a class but asks for an alignment beyond a page, more than
  // page-aligned carving promises, so it too has to go to the underlying pool.
  const Case cases[] = {{0, 64}, {1, 64}, {kLarge - 1, 64}, {kLarge, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    arrow::MemoryPool* system = arrow::system_memory_pool();
    BufferPool pool(system, kLarge, kCap);
    // The system pool is shared by the whole process and may already hold bytes, so only the
    // difference from here on is compared.
    const std::int64_t before = system->bytes_allocated();
    std::uint8_t* buffer = nullptr;
    ASSERT_TRUE(pool.Allocate(c.size, c.alignment, &buffer).ok());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % static_cast<std::uintptr_t>(c.alignment), 0U);
    EXPECT_EQ(system->bytes_allocated() - before, c.size);
    pool.Free(buffer, c.size, c.alignment);
    EXPECT_EQ(system->bytes_allocated(), before);
    // A buffer from the underlying pool is returned to it at once; nothing of it may stay in the
    // class cache.
    EXPECT_EQ(pool.cached_bytes(), 0);
  }
}

TEST(BufferPoolTest, ReallocationKeepsTheBytesAcrossClassesAndAcrossTheThreshold) {
  struct Case {
    std::int64_t from;
    std::int64_t to;
    bool same_place;
  };
  // 100,000 and 110,000 share the class of 114,688 bytes, 300,000 belongs to 327,680 and 20,000 to
  // 20,480. Sizes of 1,000 lie below the threshold, so the last two cases move between the two
  // sources of memory.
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
    // Because 31 is odd, the pattern repeats only after 256 bytes, so a copy shifted by less than
    // that would show.
    for (std::int64_t i = 0; i < c.from; ++i) buffer[i] = static_cast<std::uint8_t>(i * 31);
    std::uint8_t* const before = buffer;
    ASSERT_TRUE(pool.Reallocate(c.from, c.to, 64, &buffer).ok());
    EXPECT_EQ(buffer == before, c.same_place);
    // Only the bytes both sizes have in common are kept; what lies past the old size after growing
    // has no defined content.
    const std::int64_t kept = std::min(c.from, c.to);
    std::int64_t wrong = 0;
    // Mismatches are counted and checked once, so a bad copy gives one failure instead of one per
    // byte.
    for (std::int64_t i = 0; i < kept; ++i) wrong += buffer[i] != static_cast<std::uint8_t>(i * 31) ? 1 : 0;
    EXPECT_EQ(wrong, 0);
    // The new size replaces the old one in the count. If both were counted, the final Free would
    // not bring it back to zero.
    EXPECT_EQ(pool.bytes_allocated(), c.to);
    pool.Free(buffer, c.to, 64);
    EXPECT_EQ(pool.bytes_allocated(), 0);
  }
}

TEST(BufferPoolTest, FreedBuffersPastTheCapGiveTheirPagesBack) {
  BufferPool pool(arrow::system_memory_pool(), kLarge, kCap);
  constexpr std::int64_t kSize = 256 << 10;  // four of them fill the cap
  constexpr std::int64_t kPages = kSize / kPage;
  std::vector<std::uint8_t*> buffers(6);
  for (auto& b : buffers) {
    ASSERT_TRUE(pool.Allocate(kSize, 64, &b).ok());
    // Writing touches each page and makes it resident; without this the counts after Free would
    // say nothing about what the pool gave back.
    std::memset(b, 0xab, kSize);
  }
  for (auto* b : buffers) pool.Free(b, kSize, 64);
  EXPECT_EQ(pool.cached_bytes(), kCap);
  // The first four are held with their pages; the last two gave theirs back.
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    // These buffers are carved from a region, so a dropped one loses its pages but stays mapped:
    // mincore answers 0 and not -1. It asks the kernel without touching the memory, so the check
    // itself brings no page back.
    EXPECT_EQ(resident_pages(buffers[i], kSize), i < 4 ? kPages : 0);
  }
  // The cached four lose their pages too, while the region keeps its addresses for later
  // allocations.
  pool.ReleaseUnused();
  EXPECT_EQ(pool.cached_bytes(), 0);
  for (auto* b : buffers) EXPECT_EQ(resident_pages(b, kSize), 0);
  // The addresses are handed out again, reading as fresh zeroed pages.
  std::vector<std::uint8_t*> again(buffers.size());
  for (auto& b : again) ASSERT_TRUE(pool.Allocate(kSize, 64, &b).ok());
  // The order in which freed addresses come back is not part of the contract, so both lists are
  // sorted before they are compared.
  auto sorted = buffers;
  auto sorted_again = again;
  std::ranges::sort(sorted);
  std::ranges::sort(sorted_again);
  EXPECT_EQ(sorted, sorted_again);
  EXPECT_EQ(pool.regions(), 1);
  for (auto* b : again) {
    // The buffers held 0xab before, so zeros throughout show that the old pages really went. This
    // must be read before the write on the next line.
    EXPECT_EQ(std::count(b, b + kSize, 0), kSize);
    b[kSize - 1] = 1;
    pool.Free(b, kSize, 64);
  }
}

TEST(BufferPoolTest, BuffersAreCarvedPageAlignedFromRegionsAndTheLargestMappedAlone) {
  constexpr std::int64_t kRegion = 1 << 20;  // a quarter of it is the largest class carved
  struct Case {
    std::int64_t size;
    std::int64_t count;
    std::int64_t regions;  // reserved once they are all taken
  };
  // 100,000 takes a class of 114,688: nine make 1,032,192 bytes and fit a region of 1,048,576, ten
  // would need 1,146,880. One byte past 256 KiB moves up to a class of 327,680, over the quarter,
  // and reserves no region.
  const Case cases[] = {
      {256 << 10, 4, 1},         // four fill a region exactly
      {256 << 10, 9, 3},         // the ninth starts a third region
      {100'000, 9, 1},           // nine of 112 KiB in one
      {100'000, 10, 2},          // the tenth does not fit the rest of the first
      {(256 << 10) + 1, 3, 0},   // past a quarter of a region: mapped alone
      {4 << 20, 2, 0},           // larger than a region
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    BufferPool pool(arrow::system_memory_pool(), kLarge, kCap, kRegion);
    std::vector<std::pair<std::uint8_t*, std::uint8_t>> buffers;
    for (std::int64_t i = 0; i < c.count; ++i) {
      std::uint8_t* buffer = nullptr;
      ASSERT_TRUE(pool.Allocate(c.size, 64, &buffer).ok());
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % kPage, 0U);
      // Marks start at 1, so a buffer wrongly replaced by fresh zeroed pages cannot pass for a
      // marked one.
      const auto mark = static_cast<std::uint8_t>(i + 1);
      std::memset(buffer, mark, static_cast<std::size_t>(c.size));
      buffers.emplace_back(buffer, mark);
    }
    EXPECT_EQ(pool.regions(), c.regions);
    EXPECT_EQ(pool.bytes_allocated(), c.size * c.count);
    // No buffer overlaps another: each still holds its own mark throughout.
    for (const auto& [buffer, mark] : buffers) {
      EXPECT_EQ(std::count(buffer, buffer + c.size, mark), c.size);
      pool.Free(buffer, c.size, 64);
    }
    EXPECT_EQ(pool.bytes_allocated(), 0);
    EXPECT_LE(pool.cached_bytes(), kCap);
  }
}

TEST(BufferPoolTest, BuffersMappedAlonePastTheCapAreUnmapped) {
  constexpr std::int64_t kRegion = 1 << 20;
  // 640 KiB is itself a class size, so it is not rounded up. Two of them make 1,310,720 bytes,
  // past the cap of 1,048,576, so only the first one freed can stay.
  constexpr std::int64_t kSize = 640 << 10;  // mapped alone; one fills the cap
  BufferPool pool(arrow::system_memory_pool(), kLarge, kCap, kRegion);
  std::uint8_t* kept = nullptr;
  std::uint8_t* dropped = nullptr;
  ASSERT_TRUE(pool.Allocate(kSize, 64, &kept).ok());
  ASSERT_TRUE(pool.Allocate(kSize, 64, &dropped).ok());
  std::memset(kept, 1, kSize);
  std::memset(dropped, 2, kSize);
  pool.Free(kept, kSize, 64);
  pool.Free(dropped, kSize, 64);
  const std::int64_t bytes = BufferPool::size_class(kSize).bytes;
  EXPECT_EQ(pool.cached_bytes(), bytes);
  EXPECT_EQ(resident_pages(kept, kSize), kSize / kPage);
  // The address range itself is gone, unlike a carved buffer, which would stay mapped and give 0.
  EXPECT_EQ(resident_pages(dropped, bytes), -1);
  pool.ReleaseUnused();
  EXPECT_EQ(pool.cached_bytes(), 0);
  // For a buffer mapped alone, releasing the cache means unmapping it, so this range is gone as
  // well.
  EXPECT_EQ(resident_pages(kept, bytes), -1);
  EXPECT_EQ(pool.regions(), 0);
}

TEST(BufferPoolTest, ASmallCapKeepsTheResidentBytesBoundedOverManyRounds) {
  // A long run's shapes come back round after round; what stays resident between rounds is
  // the cap, however many rounds there are.
  constexpr std::int64_t kRegion = 4 << 20;
  BufferPool pool(arrow::system_memory_pool(), kLarge, 256 << 10, kRegion);
  // Their classes are 20,480, 81,920, 163,840, 327,680 and 786,432 bytes. The first three already
  // come to 266,240, just past the cap of 262,144, so each round has to drop pages. All stay
  // within a quarter of the region and are carved.
  const std::int64_t sizes[] = {20'000, 70'000, 150'000, 300'000, 700'000};
  std::vector<std::pair<std::uint8_t*, std::int64_t>> live;
  std::int64_t regions_after_first = 0;
  for (int round = 0; round < 50; ++round) {
    for (std::int64_t size : sizes) {
      std::uint8_t* buffer = nullptr;
      ASSERT_TRUE(pool.Allocate(size, 64, &buffer).ok());
      std::memset(buffer, round, static_cast<std::size_t>(size));
      live.emplace_back(buffer, size);
    }
    for (const auto& [buffer, size] : live) pool.Free(buffer, size, 64);
    // The first round sets how much address space these shapes need. The later rounds must manage
    // with the same regions, which holds only if dropped buffers have their addresses reused.
    if (round == 0) regions_after_first = pool.regions();
    std::int64_t resident = 0;
    // The whole class is measured, since pages past the asked size would count as resident too.
    // Carved ranges stay mapped, so no -1 lowers the sum.
    for (const auto& [buffer, size] : live) resident += resident_pages(buffer, BufferPool::size_class(size).bytes) * kPage;
    ASSERT_LE(resident, 256 << 10) << "round " << round;
    ASSERT_LE(pool.cached_bytes(), 256 << 10);
    live.clear();
  }
  EXPECT_EQ(pool.regions(), regions_after_first);
}

TEST(BufferPoolTest, ThreadsShareTheListsSafely) {
  BufferPool pool(arrow::system_memory_pool(), kLarge, kCap);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and the slots are read after the
  // joins.
  std::vector<int> failures(8, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&pool, &failures, t] {
      for (int round = 0; round < 200; ++round) {
        // Spreads the sizes from 16,384 to at most 216,383, so threads meet in some classes and
        // differ in others. Thread 1 in round 1 asks for 16,384 + 112,648 = 129,032 bytes.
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

TEST(BufferPoolTest, ManyThreadsCarveAndReuseWithoutSharingABuffer) {
  // Small regions, so that threads exhaust them and reserve new ones at the same time; each
  // thread holds several buffers at once and checks its marks before freeing them.
  constexpr std::int64_t kRegion = 1 << 20;
  // The cap is half a region, so buffers are also dropped and taken up again while other threads
  // carve.
  BufferPool pool(arrow::system_memory_pool(), kLarge, 512 << 10, kRegion);
  constexpr std::size_t kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &failures, t] {
      struct Held {
        std::uint8_t* buffer;
        std::int64_t size;
        std::uint8_t mark;
      };
      std::vector<Held> held;
      for (int round = 0; round < 300; ++round) {
        // Sizes reach up to 266,383, a little past the quarter of a region (262,144), so buffers
        // mapped alone can mix with carved ones.
        const std::int64_t size =
            kLarge + static_cast<std::int64_t>((t * 7919 + static_cast<std::size_t>(round) * 104'729) % 250'000);
        std::uint8_t* buffer = nullptr;
        if (!pool.Allocate(size, 64, &buffer).ok()) {
          ++failures[t];
          continue;
        }
        // The thread fills the upper four bits and the round the lower four, so 16 threads use the
        // byte exactly, up to 255. Threads never share a mark, and the buffers one thread holds at
        // a time differ as well.
        const auto mark = static_cast<std::uint8_t>(t * 16 + static_cast<std::size_t>(round) % 16);
        std::memset(buffer, mark, static_cast<std::size_t>(size));
        held.push_back(Held{buffer, size, mark});
        // From the fourth buffer on, each round frees the oldest, so a buffer lives through
        // several rounds in which other threads could overwrite it.
        if (held.size() < 4) continue;
        const Held oldest = held.front();
        held.erase(held.begin());
        // Checked before Free, because afterwards the memory may already belong to another thread.
        if (std::count(oldest.buffer, oldest.buffer + oldest.size, oldest.mark) != oldest.size) ++failures[t];
        pool.Free(oldest.buffer, oldest.size, 64);
      }
      // The last buffers held are freed here, or the final count of allocated bytes could not be
      // zero.
      for (const Held& h : held) pool.Free(h.buffer, h.size, 64);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(pool.bytes_allocated(), 0);
  EXPECT_LE(pool.cached_bytes(), 512 << 10);
  // With a single region the threads would never have competed to reserve another one, and the
  // test would miss its point.
  EXPECT_GT(pool.regions(), 1);
}

}  // namespace
}  // namespace qv::columnar::detail
