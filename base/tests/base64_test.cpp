/*
 * Checks the Base64 coder in its padded standard form and its unpadded URL-safe form, with fixed
 * texts and with round trips over many lengths. Refused texts are compared by their whole message,
 * so the wording and the offsets of the errors are pinned down as well. The last tests cover
 * coding into a buffer the caller provides and the URL-safe form by itself.
 */
#include "quarvelline/base/base64.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::base64 {
namespace {

TEST(Base64Test, WritesBothAlphabets) {
  struct Case {
    std::string bytes;
    std::string_view standard;
    std::string_view url;
  };
  // One, two and three bytes cover each amount of padding. The bytes fb ff split into the values
  // 62, 63 and 60, and the first two are where the alphabets differ. The last row gives its length
  // because a plain literal would end at the null byte.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\xff\xfe\x00", 3), "//4A", "__4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode(c.bytes, Alphabet::standard), c.standard);
    EXPECT_EQ(encode(c.bytes, Alphabet::url), c.url);
    EXPECT_EQ(encoded_size(c.bytes.size(), Alphabet::standard), c.standard.size());
    EXPECT_EQ(encoded_size(c.bytes.size(), Alphabet::url), c.url.size());
    EXPECT_EQ(decode(c.standard, Alphabet::standard), c.bytes);
    EXPECT_EQ(decode(c.url, Alphabet::url), c.bytes);
  }
}

// Every length across the coder's chunks, both ways, through both alphabets.
TEST(Base64Test, RoundTripsEveryLengthAcrossChunks) {
  std::string bytes(400, '\0');
  // As 131 is odd, the pattern runs through all 256 byte values before it repeats, so 400 bytes
  // contain each of them.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view some(bytes.data(), n);
    for (const Alphabet alphabet : {Alphabet::standard, Alphabet::url}) {
      const std::string text = encode(some, alphabet);
      // ASSERT rather than EXPECT: the first bad length ends the test, and the message names it.
      ASSERT_EQ(text.size(), encoded_size(n, alphabet)) << n;
      auto back = decode(text, alphabet);
      ASSERT_TRUE(back) << n << ": " << back.error().message();
      ASSERT_EQ(*back, some) << n;
    }
  }
}

TEST(Base64Test, ReadsOnlyTheFormItWrites) {
  struct Case {
    std::string_view text;
    Alphabet alphabet;
    std::string_view want;
  };
  // Symbols are reported by byte value and offsets count from 0, so the '+' in "ab+/" is symbol 43
  // at offset 2. "YR" carries 12 bits, one byte and four left over; R is 17, so those four are
  // 0001 and not zero, which the decoder refuses. The encoder would have written "YQ".
  const Case cases[] = {
      {"ab+/", Alphabet::url, "Invalid symbol 43, offset 2."},
      {"YQ==", Alphabet::url, "Invalid symbol 61, offset 2."},
      {"a", Alphabet::url, "Invalid last symbol or length of the base64 text"},
      {"YR", Alphabet::url, "Invalid last symbol or length of the base64 text"},  // bits past the byte
      {"YWJ", Alphabet::url, "Invalid last symbol or length of the base64 text"},
      {"-_8", Alphabet::standard, "Invalid padding"},
      {"Zg", Alphabet::standard, "Invalid padding"},
      {"Zg=", Alphabet::standard, "Invalid padding"},
      {"Z===", Alphabet::standard, "Invalid symbol 61, offset 1."},
      {"=AAA", Alphabet::standard, "Invalid symbol 61, offset 0."},
      {"Zm=v", Alphabet::standard, "Invalid symbol 61, offset 2."},
      {"Zh==", Alphabet::standard, "Invalid last symbol or length of the base64 text"},
      {" Zg=", Alphabet::standard, "Invalid symbol 32, offset 0."},  // no white space around it
      {"Zg==\n", Alphabet::standard, "Invalid padding"},
      {"Zm9v\xff" "A", Alphabet::url, "Invalid symbol 255, offset 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode(c.text, c.alphabet);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Base64Test, DecodesIntoRoomItChecksFirst) {
  std::array<char, 3> room{};
  // Three bytes fill the room exactly, the largest result that may pass; the call returns how many
  // were written.
  EXPECT_EQ(decode_to("YWJj", Alphabet::url, room), 3u);
  EXPECT_EQ(std::string_view(room.data(), 3), "abc");
  auto wide = decode_to("YWJjZA", Alphabet::url, room);  // four bytes do not fit
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "the decoded text would be longer than 3 bytes");
  std::array<char, 4> text{};
  // Two bytes and their padding take all four places, which leaves no room for a null, so the
  // comparison passes the length.
  encode_to("ab", Alphabet::standard, text);
  EXPECT_EQ(std::string_view(text.data(), 4), "YWI=");
}

// The URL-safe cases of the access tokens' decoding, kept from where it was written first.
TEST(Base64Test, UrlSafeRoundTripsAndRefusesOtherAlphabets) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\xfe\x00", 3)})
    EXPECT_EQ(*decode(encode(s, Alphabet::url), Alphabet::url), s);
  EXPECT_FALSE(decode("ab+/", Alphabet::url));
  EXPECT_FALSE(decode("YQ==", Alphabet::url));
  // One symbol carries six bits, too few for a byte.
  EXPECT_FALSE(decode("a", Alphabet::url));
  EXPECT_EQ(encode("\xfb\xff", Alphabet::url), "-_8");
}

}  // namespace
}  // namespace qv::base64
