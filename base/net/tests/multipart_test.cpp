/*
 * Drives MultipartParser as its callers would and checks the parts, errors and endings it reports.
 * The `parse` helper is the common path: it asks the parser for items, feeds it a piece of the
 * body whenever it wants more, and gathers the result in an `Outcome` that tests compare as plain
 * values. Table cases fix the grammar, the limits and the error texts. The split and damage tests
 * then require that the way a body is cut into pieces does not change its outcome, and the last
 * test feeds the parser by hand to see how much it holds back. `form_data_boundary`, which takes
 * the boundary out of a Content-Type value, has its own table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarvelline/base/net/multipart.h"

namespace qv::net {
namespace {

// The defaulted comparison covers all four fields, so a part with the right content but no end
// seen still differs from the expected one.
struct ReadPart {
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::string content;
  bool complete = false;
  bool operator==(const ReadPart&) const = default;
};

struct Outcome {
  std::vector<ReadPart> parts;
  std::optional<std::string> error;  // the failure, if any
  bool ended = false;                // the closing boundary was read
};

// Feeds `body` in pieces whose ends are `cuts` (ascending offsets), then ends the input.
Outcome parse(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& cuts = {},
              MultipartLimits limits = {}) {
  MultipartParser parser{std::string(boundary), limits};
  Outcome out;
  std::size_t given = 0;
  std::size_t next_cut = 0;
  // The parser sets the pace: bytes are given only when it asks. The loop is left through an error
  // or `Kind::end`, and parts gathered before an error stay in the outcome.
  for (;;) {
    auto item = parser.next();
    if (!item) {
      out.error = item.error().message();
      return out;
    }
    using Kind = MultipartParser::Item::Kind;
    switch (item->kind) {
      case Kind::need_more: {
        // An empty body comes here on the first request without a call to `give`. After
        // `finish_input` the parser has to answer with an error or the end, since another
        // need_more would lead straight back here.
        if (given == body.size()) {
          parser.finish_input();
          break;
        }
        // Cuts at or before `given` are skipped, so a cut at 0 or a repeated cut makes no empty
        // piece. With a body of 12 bytes and cuts {0, 3, 3, 10} the pieces are 0-3, 3-10 and
        // 10-12.
        std::size_t end = body.size();
        while (next_cut < cuts.size() && cuts[next_cut] <= given) ++next_cut;
        if (next_cut < cuts.size()) end = std::min(end, cuts[next_cut]);
        parser.give(body.substr(given, end - given));
        given = end;
        break;
      }
      case Kind::part:
        // The part starts incomplete with no content; data items fill it and only part_end marks
        // it complete.
        out.parts.push_back({parser.part().name, parser.part().file_name, {}, false});
        break;
      case Kind::data:
        EXPECT_FALSE(out.parts.empty());
        // An empty item would leave no trace in the gathered content, so it has to be caught here.
        EXPECT_FALSE(item->data.empty());
        // Appending hides how many items the content came in. Outcomes of differently cut input
        // can therefore be compared directly.
        out.parts.back().content.append(item->data);
        break;
      case Kind::part_end:
        out.parts.back().complete = true;
        break;
      case Kind::end:
        out.ended = true;
        return out;
    }
  }
}

constexpr std::string_view kB = "XyZ";

TEST(MultipartTest, ReadsPartsAndRefusesMalformedBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<ReadPart> want;
    std::optional<std::string> error;
  };
  // The literal is broken after \x7f because a hex escape takes in all hex digits that follow, and
  // the E of ELF is one. The line break before a boundary belongs to the boundary, so the first
  // part is "hello" without it, while "\r\n--XyY" remains content.
  const std::string two =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"package\"; filename=\"a b.so\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\x7f" "ELF\r\n--XyY\r\n--XyZ--\r\nepilogue";
  // For a failing body, `want` lists what was reported before the failure. "ends inside content"
  // expects an open part with no content: its three bytes "abc" are not handed out. The two
  // 9000-byte heads show that the limit applies whether or not the head ever ends.
  const Case cases[] = {
      {"two parts, content holding a near boundary", two,
       {{"note", std::nullopt, "hello", true}, {"package", "a b.so", std::string("\x7f" "ELF\r\n--XyY"), true}},
       std::nullopt},
      {"preamble, padding and an empty part",
       "ignored preamble\r\n--XyZ \t\r\nContent-Disposition: form-data; name=empty\r\n\r\n\r\n--XyZ--",
       {{"empty", std::nullopt, "", true}}, std::nullopt},
      {"a part without any header", "--XyZ\r\n\r\nraw\r\n--XyZ--", {{std::nullopt, std::nullopt, "raw", true}},
       std::nullopt},
      {"quoted pairs and parameter case",
       "--XyZ\r\ncontent-disposition: Form-Data; NAME=\"pa\\\"ck\"; FileName=\"c:\\\\x.so\"\r\n\r\n1\r\n--XyZ--",
       {{"pa\"ck", "c:\\x.so", "1", true}}, std::nullopt},
      {"a backslash that quotes nothing stays",
       "--XyZ\r\nContent-Disposition: form-data; name=\"package\"; filename=\"C:\\dir\\x.so\"\r\n\r\n1\r\n--XyZ--",
       {{"package", "C:\\dir\\x.so", "1", true}}, std::nullopt},
      {"attachment disposition names nothing",
       "--XyZ\r\nContent-Disposition: attachment; name=\"package\"\r\n\r\n1\r\n--XyZ--",
       {{std::nullopt, std::nullopt, "1", true}}, std::nullopt},
      {"an empty body", "", {}, "the body ended before its first boundary line"},
      {"no boundary at all", "just text", {}, "the body ended before its first boundary line"},
      {"a boundary of another case", "--xyz\r\n\r\n1\r\n--xyz--", {}, "the body ended before its first boundary line"},
      {"ends inside content", "--XyZ\r\n\r\nabc", {{std::nullopt, std::nullopt, "", false}},
       "the body ended inside a part"},
      {"ends inside a head", "--XyZ\r\nContent-Disposition: form-data", {}, "the body ended inside a part's head"},
      {"ends on a boundary line", "--XyZ\r\n\r\n1\r\n--XyZ", {{std::nullopt, std::nullopt, "1", true}},
       "the body ended on a boundary line"},
      {"junk after a boundary", "--XyZjunk\r\n\r\n1\r\n--XyZ--", {},
       "a boundary line is followed by something other than a line break"},
      {"a folded header line", "--XyZ\r\nContent-Disposition: form-data;\r\n name=x\r\n\r\n\r\n--XyZ--", {},
       "a part's head folds a line onto the next"},
      {"a line that is no field", "--XyZ\r\nnot a field\r\n\r\n\r\n--XyZ--", {},
       "a part's head holds a line that is not a header field"},
      {"a control character", std::string("--XyZ\r\nX-A: a\nb\r\n\r\n\r\n--XyZ--"), {},
       "a part's head holds a control character"},
      {"a name given twice", "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\n\r\n--XyZ--", {},
       "a part's Content-Disposition gives its name twice"},
      {"an unterminated quote", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n\r\n--XyZ--", {},
       "a part's Content-Disposition cannot be read"},
      {"a head over its limit", "--XyZ\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n\r\n--XyZ--", {},
       "a part's head is longer than 8192 bytes"},
      {"a head that never ends", "--XyZ\r\nX-Long: " + std::string(9000, 'a'), {},
       "a part's head is longer than 8192 bytes"},
      {"too many fields", "--XyZ\r\n" + [] {
         // 33 fields of 8 bytes make 264 bytes, far below the 8192 limit, so only the field count
         // can refuse this head.
         std::string s;
         for (int i = 0; i < 33; ++i) s += "X-F: 1\r\n";
         return s;
       }() + "\r\n\r\n--XyZ--",
       {}, "a part's head has more than 32 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = parse(kB, c.body);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.parts, c.want);
    // An outcome is either a failure or a closing boundary that was read, never both and never
    // neither.
    EXPECT_EQ(got.ended, !c.error.has_value());
  }
}

TEST(MultipartTest, ReadsTheBoundaryOfAContentType) {
  struct Case {
    // A view does not keep its text alive. The two long values are therefore built as named
    // strings before the table; a temporary joined inside it would be gone by the time the loop
    // reads it.
    std::string_view value;
    std::optional<std::string> want;
  };
  // The two lengths straddle the limit: a boundary of 70 characters is accepted, one of 71 is
  // refused.
  const std::string seventy(70, 'b');
  const std::string seventy_one(71, 'b');
  const std::string with_seventy = "multipart/form-data; boundary=" + seventy;
  const std::string with_seventy_one = "multipart/form-data; boundary=" + seventy_one;
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryA1b2", "----WebKitFormBoundaryA1b2"},
      {"Multipart/Form-Data;charset=utf-8;BOUNDARY=\"a b:c\"", "a b:c"},
      {with_seventy, seventy},
      {with_seventy_one, std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = form_data_boundary(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // A wrong media type, a missing boundary and a malformed one all give this same message.
      EXPECT_EQ(got.error().message(), "Invalid `boundary` for `multipart/form-data` request");
    }
  }
}

// A body whose content is full of near-boundaries, for the split and damage tests.
std::string tricky_body() {
  std::string content;
  // Each entry strays from "\r\n--XyZ" in its own way: a wrong last letter, a line break too
  // early, no CR, one dash missing, no LF, or a doubled CR. The last makes a matcher that fails on
  // the second CR start again from that same byte.
  const std::string_view near[] = {"\r\n--XyY", "\r\n--Xy\r\n", "\n--XyZ", "\r\n-XyZ", "\r--XyZ", "\r\r\n--X"};
  for (int i = 0; i < 60; ++i) {
    content += near[i % 6];
    // The capital letter keeps the entries from completing a boundary by accident: "--X" would
    // need a lowercase y next.
    content += static_cast<char>('A' + i % 26);
  }
  // The second part holds the content twice, so mixing up the parts would show in the comparison.
  return "pre\r\n--XyZ\r\nContent-Disposition: form-data; name=\"skip\"\r\n\r\n" + content +
         "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"package\"; filename=\"p.so\"\r\n\r\n" + content +
         content + "\r\n--XyZ--\r\n";
}

TEST(MultipartTest, EverySplitOfTheBodyReadsTheSame) {
  const std::string body = tricky_body();
  const Outcome whole = parse(kB, body);
  // The uncut reading is the yardstick for the rest of the test, so nothing further is worth
  // running if it fails.
  ASSERT_FALSE(whole.error) << *whole.error;
  ASSERT_EQ(whole.parts.size(), 2u);
  // One cut at every position, then byte by byte.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Outcome got = parse(kB, body, {cut});
    ASSERT_FALSE(got.error);
    ASSERT_EQ(got.parts, whole.parts);
  }
  std::vector<std::size_t> every;
  // Cuts at 1, 2, 3 and so on make pieces of a single byte, which puts a break inside each
  // delimiter and header.
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  EXPECT_EQ(parse(kB, body, every).parts, whole.parts);
  // Random splits.
  std::mt19937 random(20261219);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> at(0, body.size());
    const int n = static_cast<int>(random() % 40);
    for (int i = 0; i < n; ++i) cuts.push_back(at(random));
    // `parse` walks the cuts once from the front and needs them ascending. Duplicates may remain,
    // as it skips them.
    std::sort(cuts.begin(), cuts.end());
    SCOPED_TRACE(round);
    const Outcome got = parse(kB, body, cuts);
    ASSERT_FALSE(got.error);
    ASSERT_EQ(got.parts, whole.parts);
  }
}

TEST(MultipartTest, DamagedBodiesFailOrReadWithoutHarm) {
  const std::string body = tricky_body();
  std::mt19937 random(57);
  // Every truncation fails: the closing boundary is the last thing before the final line break.
  const std::size_t close = body.rfind("\r\n--XyZ--");
  // "\r\n--XyZ--" is 9 bytes long, so the longest body tried here, close + 8 bytes, lacks just the
  // final dash.
  for (std::size_t length = 0; length < close + 9; ++length) {
    SCOPED_TRACE(length);
    const Outcome got = parse(kB, std::string_view(body).substr(0, length));
    ASSERT_TRUE(got.error.has_value());
  }
  // Random damage: flipped, dropped and inserted bytes, read in random pieces. Whatever the
  // verdict, the parts read are consistent: complete parts precede the current one.
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = body;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % damaged.size();
      switch (random() % 3) {
        case 0: damaged[at] = static_cast<char>(random()); break;
        case 1: damaged.erase(at, 1 + random() % 20); break;
        // Inserts one to five copies of CR, LF, a dash, X or a quote, the bytes that can make or
        // break boundary lines and quoted values.
        default: damaged.insert(at, std::string(1 + random() % 5, "\r\n-X\""[random() % 5])); break;
      }
      // The next edit takes its position modulo the size, which must not be zero.
      if (damaged.empty()) damaged = "-";
    }
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 10; ++i) cuts.push_back(random() % (damaged.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    SCOPED_TRACE(round);
    const Outcome got = parse(kB, damaged, cuts);
    // Writing the bound as i + 1 avoids wrapping below zero when no part was read, and leaves out
    // the last part, which a failure may have cut short.
    for (std::size_t i = 0; i + 1 < got.parts.size(); ++i) EXPECT_TRUE(got.parts[i].complete);
    // Both sides are bools, so unequal means exactly one of them holds.
    EXPECT_NE(got.error.has_value(), got.ended);
    // A damaged body reads the same in one piece.
    const Outcome whole = parse(kB, damaged);
    // Failures must agree too, down to the content handed out before them. How much of a broken
    // part is reported may not depend on the cuts.
    EXPECT_EQ(whole.error, got.error);
    EXPECT_EQ(whole.parts, got.parts);
  }
}

TEST(MultipartTest, ALargePartComesOutAsItArrives) {
  MultipartParser parser{"b"};
  parser.give("--b\r\nContent-Disposition: form-data; name=\"package\"\r\n\r\n");
  auto first = parser.next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, MultipartParser::Item::Kind::part);
  const std::string chunk(64 * 1024, 'z');
  std::size_t out = 0;
  for (int i = 0; i < 256; ++i) {
    // The parser must have nothing left to hand out before a new chunk is given; otherwise the
    // count below would lag behind.
    ASSERT_EQ(parser.next()->kind, MultipartParser::Item::Kind::need_more);
    parser.give(chunk);
    // All of a chunk but what may begin a boundary line is handed on before the next arrives.
    auto item = parser.next();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->kind, MultipartParser::Item::Kind::data);
    out += item->data.size();
    // The delimiter "\r\n--b" is 5 bytes long, and at most that much may be held back. After the
    // first chunk of 65536 bytes, at least 65531 must be out. The sum runs over all rounds, so the
    // held bytes cannot pile up.
    EXPECT_GE(out + 5, chunk.size() * static_cast<std::size_t>(i + 1));
  }
  parser.give("\r\n--b--");
  // Collects whatever tail was held back until the closing boundary settled that it was content.
  std::string rest;
  for (;;) {
    auto item = parser.next();
    ASSERT_TRUE(item);
    if (item->kind == MultipartParser::Item::Kind::data) rest.append(item->data);
    if (item->kind == MultipartParser::Item::Kind::part_end) break;
  }
  // The total must be exactly 256 chunks, 16777216 bytes: no held byte is lost and no byte of the
  // delimiter counts as content.
  EXPECT_EQ(out + rest.size(), chunk.size() * 256);
  EXPECT_EQ(parser.next()->kind, MultipartParser::Item::Kind::end);
}

}  // namespace
}  // namespace qv::net
