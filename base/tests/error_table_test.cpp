/*
 * Tests TabledError through a small sample class: the sentence and debug form of each kind, the
 * words and payload an error keeps, and what counts as equal. A separate test checks how
 * error_fields counts the words a format text takes. Samples are made through named constructors,
 * which fix how many words a kind gets and in which order, to match the placeholders in its row of
 * the table.
 */
#include "quarvelline/base/error_table.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace qv {
namespace {

enum class SampleErrorKind : std::uint8_t { io, plain, pair, swapped, counted };

// A small error of the shape every error of the system has: a table of kinds and texts, named
// constructors, a payload beside the words.
class SampleError : public TabledError<SampleError, SampleErrorKind> {
 public:
  // Doubled braces print as single ones, and {:?} prints a word quoted and escaped. A row without
  // a third text has an empty debug form.
  static constexpr std::array forms{
      Form{Kind::io, "IO Error: {}", "IO({:?})"},
      Form{Kind::plain, "nothing to add", "Plain"},
      Form{Kind::pair, "{} could not be loaded: {}", "Pair {{ name: {:?}, reason: {:?} }}"},
      Form{Kind::swapped, "payload is {1} bytes, but its header describes {0}"},
      Form{Kind::counted, "receiver lagged behind by {} events"},
  };

  // The code is set after construction because it is no word of the table: it takes part in
  // comparison but does not show in the message.
  static SampleError io(std::error_code code, std::string text) {
    SampleError e{of<Kind::io>, std::move(text)};
    e.code_ = code;
    return e;
  }
  static SampleError plain() { return {of<Kind::plain>}; }
  static SampleError pair(std::string name, std::string reason) {
    return {of<Kind::pair>, std::move(name), std::move(reason)};
  }
  // The words are stored as needed, then actual, while the sentence picks them by index in the
  // other order: swapped(1200, 1000) reads "payload is 1000 bytes, but its header describes 1200".
  static SampleError swapped(std::uint64_t needed, std::uint64_t actual) { return {of<Kind::swapped>, needed, actual}; }
  static SampleError counted(std::int64_t n) { return {of<Kind::counted>, n}; }

  // Word 0 is a name only for a pair; for io it is the error's text, so other kinds give the empty
  // word.
  const std::string& name() const { return kind() == Kind::pair ? word(0) : no_word(); }
  // Asks for no kind, so it relies on word() giving an empty text for a word the error does not
  // have, as plain shows in the test below.
  const std::string& reason() const { return word(1); }
  std::error_code code() const { return code_; }

  // Compares the base first, then code_.
  friend bool operator==(const SampleError&, const SampleError&) = default;

 private:
  using TabledError::TabledError;

  std::error_code code_;
};

TEST(ErrorTableTest, EachKindReadsItsSentenceAndItsDebugForm) {
  struct Case {
    SampleError error;
    SampleError::Kind kind;
    std::string_view message;
    std::string_view debug;
  };
  // Braces inside a word must come out unchanged, which shows that words are inserted as data and
  // not read as format text again. Empty words leave the rest of the sentence standing, its
  // leading space included.
  const Case cases[] = {
      {SampleError::io({}, "disk \"full\""), SampleError::Kind::io, "IO Error: disk \"full\"", R"(IO("disk \"full\""))"},
      {SampleError::plain(), SampleError::Kind::plain, "nothing to add", "Plain"},
      {SampleError::pair("My Plugin", "no {braces} here"), SampleError::Kind::pair,
       "My Plugin could not be loaded: no {braces} here", R"(Pair { name: "My Plugin", reason: "no {braces} here" })"},
      {SampleError::swapped(1200, 1000), SampleError::Kind::swapped, "payload is 1000 bytes, but its header describes 1200",
       ""},
      {SampleError::counted(-3), SampleError::Kind::counted, "receiver lagged behind by -3 events", ""},
      {SampleError::pair("", ""), SampleError::Kind::pair, " could not be loaded: ", R"(Pair { name: "", reason: "" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ErrorTableTest, KeepsWordsAndPayloadAndComparesBoth) {
  const auto loaded = SampleError::pair("sma", "missing export");
  EXPECT_EQ(loaded.name(), "sma");
  EXPECT_EQ(loaded.reason(), "missing export");
  EXPECT_EQ(SampleError::plain().name(), "");
  EXPECT_EQ(SampleError::plain().reason(), "");

  const auto denied = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(SampleError::io(denied, "x").code(), denied);
  EXPECT_EQ(SampleError::io(denied, "x"), SampleError::io(denied, "x"));
  // Both have the same sentence, so only the code can tell them apart.
  EXPECT_NE(SampleError::io(denied, "x"), SampleError::io({}, "x"));
  EXPECT_NE(SampleError::io(denied, "x"), SampleError::io(denied, "y"));
  // The same two words in another order make another error.
  EXPECT_NE(SampleError::pair("a", "b"), SampleError::pair("b", "a"));
}

// With numbered placeholders the count is the highest index plus one, not how many there are:
// "Data({1})" takes 2 words. In "{{{}}}" the outer braces are literal and the inner pair takes
// one.
TEST(ErrorTableTest, CountsTheWordsATextTakes) {
  struct Case {
    std::string_view text;
    std::size_t words;
  };
  // error_fields is consteval: each case is checked while this test compiles.
  constexpr Case cases[] = {
      {"", 0},
      {"plain", 0},
      {"{}", 1},
      {"IO({:?})", 1},
      {"{{ literal }}", 0},
      {"Concurrency {{ message: {:?} }}", 1},
      {"{} could not be loaded: {}", 2},
      {"payload is {1} bytes, but its header describes {0}", 2},
      {"Data({1})", 2},
      {"{{{}}}", 1},
  };
  // Written out one by one because a consteval call needs constant arguments, which a loop
  // variable is not. A new case needs its own line here.
  static_assert(error_fields(cases[0].text) == cases[0].words);
  static_assert(error_fields(cases[1].text) == cases[1].words);
  static_assert(error_fields(cases[2].text) == cases[2].words);
  static_assert(error_fields(cases[3].text) == cases[3].words);
  static_assert(error_fields(cases[4].text) == cases[4].words);
  static_assert(error_fields(cases[5].text) == cases[5].words);
  static_assert(error_fields(cases[6].text) == cases[6].words);
  static_assert(error_fields(cases[7].text) == cases[7].words);
  static_assert(error_fields(cases[8].text) == cases[8].words);
  static_assert(error_fields(cases[9].text) == cases[9].words);
  SUCCEED();
}

}  // namespace
}  // namespace qv
