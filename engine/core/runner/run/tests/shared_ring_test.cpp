/*
 * Feeds SharedRing the same pushes and pops as a std::deque and expects both to agree on contents,
 * size, ends and middle element. The feed helper keeps the pair in step, so a test only picks how
 * much to push and drop and then compares. The copy test gives the copy a deque of its own, since
 * the two rings part ways once either one changes. Assignment, clearing, moving and popping past
 * the end are checked against literal lists instead.
 */
#include "quarvelline/engine/core/runner/run/shared_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qv::engine::core::runner::run {
namespace {

// Taken from the ring of int while the tests hold strings, so the sizes below sit on chunk edges
// as long as both have the same kChunk.
constexpr std::size_t kChunk = SharedRing<int>::kChunk;

std::vector<std::string> contents(const SharedRing<std::string>& ring) { return {ring.begin(), ring.end()}; }
std::vector<std::string> contents(const std::deque<std::string>& q) { return {q.begin(), q.end()}; }

// Pushes `count` numbered texts into the ring and the deque, then drops `drop` from both.
void feed(SharedRing<std::string>& ring, std::deque<std::string>& model, int& next, std::size_t count,
          std::size_t drop) {
  for (std::size_t i = 0; i < count; ++i) {
    ring.push_back(std::to_string(next));
    model.push_back(std::to_string(next));
    ++next;
  }
  // Stops once the model is empty, so a drop larger than the content pops only what is there: 5
  // pushed and 9 to drop makes five pops on each side.
  for (std::size_t i = 0; i < drop && !model.empty(); ++i) {
    ring.pop_front();
    model.pop_front();
  }
}

TEST(SharedRingTest, BehavesAsAQueueAcrossChunkBoundaries) {
  struct Case {
    std::size_t push;
    std::size_t drop;
  };
  // The sizes lie around one chunk and several. With 3 * kChunk pushed and 2 * kChunk + 7 dropped,
  // kChunk - 7 elements remain.
  const Case cases[] = {{0, 0},           {1, 0},          {1, 1},          {kChunk - 1, 0},   {kChunk, 0},
                        {kChunk + 1, 0},  {kChunk, 1},     {kChunk + 1, kChunk}, {3 * kChunk, 2 * kChunk + 7},
                        {2 * kChunk, 2 * kChunk}, {5, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.push << " pushed, " << c.drop << " dropped");
    SharedRing<std::string> ring;
    std::deque<std::string> model;
    int next = 0;
    feed(ring, model, next, c.push, c.drop);
    // Positions count elements that really left, so {5, 9} expects the front at 5, level with the
    // end.
    const std::uint64_t dropped = std::min(c.push, c.drop);
    ASSERT_EQ(ring.size(), model.size());
    EXPECT_EQ(ring.empty(), model.empty());
    EXPECT_EQ(contents(ring), contents(model));
    EXPECT_EQ(ring.front_position(), dropped);
    EXPECT_EQ(ring.end_position(), c.push);
    if (!model.empty()) {
      EXPECT_EQ(ring.front(), model.front());
      EXPECT_EQ(ring.back(), model.back());
      // Indexes count from the current front, unlike positions, which keep growing as elements are
      // dropped.
      EXPECT_EQ(ring[model.size() / 2], model[model.size() / 2]);
    }
    // It goes on after being emptied or dropped into.
    feed(ring, model, next, kChunk + 3, 2);
    EXPECT_EQ(contents(ring), contents(model));
    EXPECT_EQ(ring.end_position(), c.push + kChunk + 3);
  }
}

TEST(SharedRingTest, ACopyKeepsWhatItWasMadeWithWhileBothGoOn) {
  // Copies made at a chunk's start, middle and end, and of a ring whose front is mid-chunk.
  for (const std::size_t before : {std::size_t{0}, std::size_t{1}, kChunk / 2, kChunk - 1, kChunk, 2 * kChunk + 5}) {
    SCOPED_TRACE(::testing::Message() << before << " before the copy");
    SharedRing<std::string> ring;
    std::deque<std::string> model;
    int next = 0;
    // Leaves `before` elements with the front at position 3. When `before` is 0 the copy is made
    // of an empty ring.
    feed(ring, model, next, before + 3, 3);
    SharedRing<std::string> copy = ring;
    const std::vector<std::string> was = contents(model);
    EXPECT_EQ(copy.front_position(), ring.front_position());
    EXPECT_EQ(copy.generation(), ring.generation());

    // The original appends into the slots after the copy's end and drops its front.
    std::deque<std::string> copy_model(model);
    // More than a whole chunk is pushed, so the appends cross a chunk boundary wherever the copy
    // was made.
    feed(ring, model, next, kChunk + 10, kChunk / 3);
    EXPECT_EQ(contents(copy), was);
    EXPECT_EQ(contents(ring), contents(model));

    // The copy appends into a chunk of its own: neither sees the other's.
    int copy_next = 100'000;
    // The copy's texts count from 100000, so one landing in the original, or the other way round,
    // shows up as a wrong text.
    feed(copy, copy_model, copy_next, 5, 1);
    EXPECT_EQ(contents(copy), contents(copy_model));
    feed(ring, model, next, 3, 0);
    EXPECT_EQ(contents(ring), contents(model));
    EXPECT_EQ(contents(copy), contents(copy_model));

    // A change in place through either leaves the other alone.
    if (!model.empty()) {
      ring.back() = "changed";
      model.back() = "changed";
      ring.front() = "front";
      model.front() = "front";
    }
    EXPECT_EQ(contents(copy), contents(copy_model));
    EXPECT_EQ(contents(ring), contents(model));
    if (!copy_model.empty()) {
      copy[0] = "mine";
      copy_model[0] = "mine";
    }
    EXPECT_EQ(contents(copy), contents(copy_model));
    EXPECT_EQ(contents(ring), contents(model));
  }
}

TEST(SharedRingTest, AssignmentReplacesTheContentsAndTheGeneration) {
  SharedRing<std::string> ring{"a", "b"};
  const std::uint64_t first = ring.generation();
  ring = {"c"};
  EXPECT_NE(ring.generation(), first);
  EXPECT_EQ(contents(ring), (std::vector<std::string>{"c"}));
  SharedRing<std::string> other{"x", "y", "z"};
  const std::uint64_t before = ring.generation();
  ring = other;
  // The generation must differ from the ring's own earlier one; nothing is required of it relative
  // to the generation of `other`.
  EXPECT_NE(ring.generation(), before);
  EXPECT_EQ(contents(ring), contents(other));
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(contents(other), (std::vector<std::string>{"x", "y", "z"}));
  SharedRing<std::string> moved = std::move(other);
  EXPECT_EQ(contents(moved), (std::vector<std::string>{"x", "y", "z"}));
  moved.pop_front();
  moved.pop_front();
  moved.pop_front();
  moved.pop_front();  // nothing left: nothing happens
  EXPECT_TRUE(moved.empty());
  // The fourth pop must not carry the front beyond the end, so both positions still meet.
  EXPECT_EQ(moved.front_position(), moved.end_position());
}

}  // namespace
}  // namespace qv::engine::core::runner::run
