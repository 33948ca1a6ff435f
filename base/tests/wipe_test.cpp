#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/wipe.h"

namespace qv {
namespace {

// An allocator that keeps a copy of every block it is handed back, as it was at that moment.
template <class T>
struct Recording {
  using value_type = T;
  std::shared_ptr<std::vector<std::string>> released = std::make_shared<std::vector<std::string>>();

  Recording() = default;
  template <class U>
  Recording(const Recording<U>& other) : released(other.released) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    released->emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const Recording<U>& other) const {
    return released == other.released;
  }
};

constexpr std::string_view kKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zv";

// A text grown past several blocks and then dropped: every block the allocator gets back.
template <class Allocator>
std::vector<std::string> blocks_of_a_grown_text(Allocator allocator, const Recording<char>& recording) {
  const auto released = recording.released;
  {
    std::basic_string<char, std::char_traits<char>, Allocator> text(allocator);
    for (int i = 0; i < 40; ++i) text.append(kKey);
  }
  return *released;
}

TEST(WipeTest, AWipingAllocatorHandsEveryBlockBackAsZeros) {
  // The same text through the bare allocator leaves the key in the blocks it releases: what the
  // wiping one is measured against.
  const Recording<char> bare_recording;
  const auto bare = blocks_of_a_grown_text(bare_recording, bare_recording);
  ASSERT_GT(bare.size(), 2u);
  bool bare_holds_key = false;
  for (const auto& block : bare) bare_holds_key = bare_holds_key || block.find(kKey) != std::string::npos;
  EXPECT_TRUE(bare_holds_key);

  const Recording<char> recording;
  const auto wiped = blocks_of_a_grown_text(WipingAllocator<char, Recording<char>>(recording), recording);
  ASSERT_EQ(wiped.size(), bare.size());
  for (const auto& block : wiped) EXPECT_EQ(block, std::string(block.size(), '\0'));
}

TEST(WipeTest, WipingATextZerosItsWholeBufferAndKeepsIt) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t kept;  // the text is cut to this before the wipe: bytes past it are still there
  };
  const Case cases[] = {{"short, inline", 12, 5}, {"long", 300, 7}, {"empty", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.size, 'k');
    text.resize(c.kept);
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    wipe_text(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer);
    EXPECT_EQ(text.capacity(), capacity);
    EXPECT_EQ(std::string_view(buffer, capacity), std::string(capacity, '\0'));
  }
}

TEST(WipeTest, AppendingWipedKeepsTheBytesInOrderAcrossGrowth) {
  std::string text;
  std::string expected;
  const char* last = nullptr;
  std::size_t moves = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::to_string(i) + ",";
    append_wiped(text, piece.data(), piece.size());
    expected += piece;
    if (text.data() != last) ++moves;
    last = text.data();
  }
  EXPECT_EQ(text, expected);
  EXPECT_GT(moves, 2u);  // it grew through several buffers on the way
  append_wiped(text, nullptr, 0);
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace qv
