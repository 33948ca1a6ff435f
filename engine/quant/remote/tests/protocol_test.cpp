/*
 * Pins down, byte by byte and text by text, how remote messages are written and read in JSON and
 * MessagePack. Small helpers turn byte lists into strings, strings into hex, and a decoding result
 * into one comparable text, so most tests are tables of input and expected output. The encoding
 * tests go from single values up to whole messages with their session. The decoding tests compare
 * exact error texts, then cover nesting limits, UTF-8 faults, cut and damaged bodies, and log
 * entries. Changing an error's wording or a reported column therefore fails a test even when the
 * same inputs are accepted.
 */
#include "quarvelline/engine/quant/remote/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <fmt/format.h>
#include <string>

#include "quarvelline/engine/quant/remote/msgpack.h"
#include "support/utf8_cases.h"

namespace qv::engine::quant::remote {
namespace {

// Takes numbers and character literals in one list, so a message can be spelled as markers and
// letters together. Zero bytes are kept, since each byte is appended by itself and the length
// never depends on a terminator.
std::string bytes(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Gives two lowercase digits per byte with single spaces between, so n bytes take 3n - 1
// characters. The tests rely on this when they cut a prefix: 2, 5, 8 and 14 characters are the
// first 1, 2, 3 and 5 bytes.
std::string hex(std::string_view data) {
  std::string out;
  // The step through unsigned char stops sign extension: where char is signed, 0xff would
  // otherwise widen to 0xffffffff and print as eight digits.
  for (char c : data) out += fmt::format("{:02x} ", static_cast<unsigned>(static_cast<unsigned char>(c)));
  // Drops the space after the last byte. The check matters because pop_back on an empty string is
  // undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string packed(const json::Value& v) {
  std::string out;
  msgpack::write_value(out, v);
  return out;
}

// Each row checks one value in both encodings. The C++ type given to json::Value matters as much
// as the number: 1 is an integer and packs to 01, while 3.0 is a double and keeps its point in
// JSON and its cb marker in MessagePack.
TEST(RemoteEncodingTest, ValuesTakeTheirSmallestFormsAndFloatsStayFloats) {
  struct Case {
    json::Value value;
    std::string json;
    std::string msgpack;
  };
  // Negative numbers are stored in two's complement at the width chosen. -32 is the last to fit in
  // one byte (256 - 32 = e0), -33 needs d0 with df, and -129 no longer fits 8 bits and becomes d1
  // with 65536 - 129 = ff 7f. NaN and infinity have no JSON form, so both encodings write null.
  const Case cases[] = {
      {json::Value(3.0), "3.0", "cb 40 08 00 00 00 00 00 00"},
      {json::Value(1), "1", "01"},
      {json::Value(200), "200", "cc c8"},
      {json::Value(70000), "70000", "ce 00 01 11 70"},
      {json::Value(std::uint64_t{1} << 40), "1099511627776", "cf 00 00 01 00 00 00 00 00"},
      {json::Value(-1), "-1", "ff"},
      {json::Value(-33), "-33", "d0 df"},
      {json::Value(-200), "-200", "d1 ff 38"},
      {json::Value(-70000), "-70000", "d2 ff fe ee 90"},
      {json::Value(std::numeric_limits<double>::quiet_NaN()), "null", "c0"},
      {json::Value(std::numeric_limits<double>::infinity()), "null", "c0"},
      {json::Value(true), "true", "c3"},
      {json::Value("a\"\x01/"), R"("a\"\u0001/")", "a4 61 22 01 2f"},
      {json::Value(json::Array{json::Value(1), json::Value()}), "[1,null]", "92 01 c0"},
      // The edges of each form, and floats that a library writing whole numbers as integers
      // would change: they stay float 64.
      {json::Value(127), "127", "7f"},
      {json::Value(128), "128", "cc 80"},
      {json::Value(255), "255", "cc ff"},
      {json::Value(256), "256", "cd 01 00"},
      {json::Value(65536), "65536", "ce 00 01 00 00"},
      {json::Value(std::uint64_t{4294967296}), "4294967296", "cf 00 00 00 01 00 00 00 00"},
      {json::Value(-32), "-32", "e0"},
      {json::Value(-128), "-128", "d0 80"},
      {json::Value(-129), "-129", "d1 ff 7f"},
      {json::Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808", "d3 80 00 00 00 00 00 00 00"},
      {json::Value(-0.0), "-0.0", "cb 80 00 00 00 00 00 00 00"},
      {json::Value(0.0), "0.0", "cb 00 00 00 00 00 00 00 00"},
      {json::Value(-2.0), "-2.0", "cb c0 00 00 00 00 00 00 00"},
      {json::Value(1.5), "1.5", "cb 3f f8 00 00 00 00 00 00"},
      {json::Value(json::Object::from_members({{"b", json::Value(false)}, {"a", json::Value()}})), R"({"a":null,"b":false})",
       "82 a1 61 c0 a1 62 c2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::dump(c.value), c.json);
    EXPECT_EQ(hex(packed(c.value)), c.msgpack);
  }
  // Text lengths sit in the marker up to 31 (a0 + 1f = bf), then follow it in 1, 2 or 4 bytes,
  // high byte first: 32 is 20, 300 is 01 2c, 70000 is 00 01 11 70. Comparing just the head keeps
  // the expected strings short.
  EXPECT_EQ(hex(packed(json::Value(std::string(31, 'x')))).substr(0, 2), "bf");
  EXPECT_EQ(hex(packed(json::Value(std::string(32, 'x')))).substr(0, 5), "d9 20");
  EXPECT_EQ(hex(packed(json::Value(std::string(300, 'x')))).substr(0, 8), "da 01 2c");
  EXPECT_EQ(hex(packed(json::Value(std::string(70000, 'x')))).substr(0, 14), "db 00 01 11 70");
  // Arrays and maps hold counts up to 15 in the marker, so 15 elements give 90 + 0f = 9f and 16
  // move to a two-byte count, 00 10.
  json::Array fifteen(15, json::Value(1));
  json::Array sixteen(16, json::Value(1));
  EXPECT_EQ(hex(packed(json::Value(fifteen))).substr(0, 2), "9f");
  EXPECT_EQ(hex(packed(json::Value(sixteen))).substr(0, 8), "dc 00 10");
  json::Object members;
  // The names must differ, as a repeated one would not add a member and the map would stay below
  // the 16 needed for the de marker.
  for (int i = 0; i < 16; ++i) members.set(fmt::format("k{:02}", i), json::Value(i));
  EXPECT_EQ(hex(packed(json::Value(members))).substr(0, 8), "de 00 10");
}

// Two orders meet here: the envelope is always jsonrpc, id, method, params, whatever the alphabet
// says, while names inside params come out sorted. The params are set as seed, protocol, engine so
// that insertion order cannot pass for sorted order.
TEST(RemoteEncodingTest, TheEnvelopeKeepsItsOrderAndParamsAreSorted) {
  json::Object params;
  params.set("seed", json::Value(7));
  params.set("protocol", json::Value(json::Array{json::Value(1)}));
  params.set("engine", json::Value(json::Object::from_members({{"version", json::Value("0.1.0-alpha.1")}})));
  const json::Value with_session = session_params(json::Value(std::move(params)), "s-1");
  EXPECT_EQ(encode_message({5, "initialize", with_session}, RemoteEncoding::Json),
            R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"engine":{"version":"0.1.0-alpha.1"},)"
            R"("protocol":[1],"seed":7,"session":"s-1"}})");
  // Without an id the member is left out altogether, not written as null. Null params become an
  // object holding just the session.
  EXPECT_EQ(encode_message({std::nullopt, "terminate", session_params(json::Value(), "S")}, RemoteEncoding::Json),
            R"({"jsonrpc":"2.0","method":"terminate","params":{"session":"S"}})");
  // An array has no place for a named session, so it is moved whole under "value" beside it.
  EXPECT_EQ(json::dump(session_params(json::Value(json::Array{json::Value(1), json::Value(2)}), "S")),
            R"({"session":"S","value":[1,2]})");
  // A session already in the params is replaced by the one passed in, and the name appears once.
  EXPECT_EQ(json::dump(session_params(json::Value(json::Object::from_members({{"session", json::Value("old")}})), "S")),
            R"({"session":"S"})");

  const std::string call = encode_message({5, "step", session_params(json::Value(), "S")}, RemoteEncoding::MessagePack);
  // The 24 bytes end right after the key "method": a map of four entries (84), the jsonrpc pair,
  // the id pair with 5 in one byte, then the key.
  EXPECT_EQ(hex(call.substr(0, 24)), "84 a7 6a 73 6f 6e 72 70 63 a3 32 2e 30 a2 69 64 05 a6 6d 65 74 68 6f 64");
  const std::string note = encode_message({std::nullopt, "terminate", session_params(json::Value(), "S")},
                                          RemoteEncoding::MessagePack);
  // The map's count has to drop with the id: 83 announces three entries, and a wrong count would
  // make a reader take the following bytes for another pair.
  EXPECT_EQ(static_cast<unsigned char>(note[0]), 0x83);
  for (std::uint64_t id : {1ULL, 200ULL, 70000ULL}) {
    SCOPED_TRACE(id);
    const std::string m = encode_message({id, "x", session_params(json::Value(), "S")}, RemoteEncoding::MessagePack);
    const std::string want = packed(json::Value(id));
    // The id's value starts at offset 16: 1 byte for the map marker, 8 for the key "jsonrpc", 4
    // for "2.0" and 3 for the key "id". The three ids take 1, 2 and 5 bytes, showing that an id
    // uses the smallest form too.
    EXPECT_EQ(m.substr(16, want.size()), want);
    EXPECT_EQ(decode_message(m, RemoteEncoding::MessagePack)->id, json::Value(id));
  }
}

// The outer object counts as the first level, so the text holds levels - 1 arrays. It needs at
// least 2 levels, since with fewer "result" has no value and the text is not JSON.
std::string nested(std::size_t levels) {
  std::string open = R"({"result":)";
  std::string text = open;
  for (std::size_t i = 1; i < levels; ++i) text += "[";
  for (std::size_t i = 1; i < levels; ++i) text += "]";
  return text + "}";
}

// Folds success and failure into one string for the tables. "read" says that decoding succeeded
// and nothing about the values, which is why the tests look into some messages separately.
std::string decode_error(std::string_view b, RemoteEncoding e) {
  auto r = decode_message(b, e);
  return r ? std::string("read") : r.error();
}

TEST(RemoteDecodingTest, JsonRepliesAreReadStrictlyWithTheReadersTexts) {
  struct Case {
    std::string text;
    std::string want;  // "read" or the error text
  };
  // Columns count from 1 and point at the last character consumed or the first one refused. In the
  // duplicate row the second "result" fills columns 20 to 27, and 27 is reported. For nested(128),
  // the opening text takes 10 columns and the 127th bracket, the 128th level, stands at 10 + 127 =
  // 137.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":null})", "read"},
      {"{\"id\":7}\n", "read"},
      {R"({"id":7,"result":1} {"id":8})", "trailing characters at line 1 column 21"},
      {R"({"id":7,"result":1,"result":2})", "duplicate field `result` at line 1 column 27"},
      {"5", "invalid type: integer `5`, expected struct Incoming at line 1 column 1"},
      {R"({"id":7,"error":{"code":1.5,"message":"m"}})", "invalid type: floating point `1.5`, expected i64 at line 1 column 27"},
      {R"({"id":7,"error":{"code":1}})", "missing field `message` at line 1 column 26"},
      {R"({"id":7,"method":5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"([7,null,null,{"actions":[]},null])", "read"},
      {R"([7,null,null,null,null,null])", "trailing characters at line 1 column 24"},
      {nested(127), "read"},
      {nested(128), "recursion limit exceeded at line 1 column 137"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error(c.text, RemoteEncoding::Json), c.want);
  }
  // Strictness about repeated names stops at the message's own fields: inside the result the later
  // value wins. The unknown "other" is passed over along with its nested value.
  auto inner = decode_message(R"({"id":1,"result":{"a":1,"a":2},"other":[1,{"x":2}]})", RemoteEncoding::Json);
  ASSERT_TRUE(inner);
  EXPECT_EQ(json::dump(*inner->result), R"({"a":2})");
  auto both = decode_message(R"({"id":null,"method":"log","params":{"level":"info","message":"m"}})",
                             RemoteEncoding::Json);
  ASSERT_TRUE(both);
  // An id of null reads the same as no id, so this message counts as having none.
  EXPECT_FALSE(both->id);
  EXPECT_EQ(both->method, "log");
}

TEST(RemoteDecodingTest, MessagePackRepliesTakeNamedIntegerAndBinaryKeys) {
  struct Case {
    std::string name;
    // This member hides the helper bytes() just inside Case; the table below still calls the
    // function.
    std::string bytes;
    std::string want;
  };
  const std::string result_key = bytes({0xa6, 'r', 'e', 's', 'u', 'l', 't'});
  // Integer keys stand for field positions: 0 is the id, 3 the result and 4 the error, and within
  // an error 0 is the code and 1 the message. The form of the key counts as well as its value, so
  // 03 names the result while the same 3 written as an int 8 (d0 03) is refused. In the "code
  // above i64" row the value is 2^63, one more than the largest i64.
  const Case cases[] = {
      {"integer keys 0 and 3", bytes({0x82, 0x00, 0x07, 0x03, 0xc3}), "read"},
      {"binary key", bytes({0x82, 0xc4, 0x02, 'i', 'd', 0x07, 0xc4, 0x06, 'r', 'e', 's', 'u', 'l', 't', 0x01}), "read"},
      {"larger position skipped", bytes({0x82, 0x00, 0x07, 0x09, 0x91, 0x01}), "read"},
      {"trailing bytes ignored", bytes({0x81, 0x00, 0x07, 0xff, 0xff}), "read"},
      {"negative key", bytes({0x81, 0xff, 0x07}), "invalid type: integer `-1`, expected field identifier"},
      {"int 8 key", bytes({0x81, 0xd0, 0x03, 0x07}), "invalid type: integer `3`, expected field identifier"},
      {"nil key", bytes({0x81, 0xc0, 0x07}), "invalid type: unit value, expected field identifier"},
      {"duplicate result", bytes({0x82}) + result_key + bytes({0x01}) + result_key + bytes({0x02}),
       "duplicate field `result`"},
      {"six elements", bytes({0x96, 0x07, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0}), "array had incorrect length, expected 5"},
      {"bin in the result", bytes({0x82, 0x00, 0x07, 0x03, 0xc4, 0x01, 0x00}),
       "invalid type: byte array, expected any valid JSON value"},
      {"ext in the result", bytes({0x82, 0x00, 0x07, 0x03, 0xd4, 0x01, 0x00}),
       "invalid type: newtype struct, expected any valid JSON value"},
      {"reserved marker", bytes({0x82, 0x00, 0x07, 0x03, 0xc1}), "wrong msgpack marker Reserved"},
      {"empty body", "", "IO error while reading marker: failed to fill whole buffer"},
      {"cut number", bytes({0x81, 0x00, 0xcd, 0x01}), "IO error while reading data: failed to fill whole buffer"},
      {"code above i64", bytes({0x81, 0x04, 0x82, 0x00, 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xa1, 'm'}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"float code", bytes({0x81, 0x04, 0x82, 0x00, 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0, 0x01, 0xa1, 'm'}),
       "invalid type: floating point `1.5`, expected i64"},
      {"missing message", bytes({0x81, 0x04, 0x81, 0x00, 0x01}), "missing field `message`"},
      {"non-empty bin message", bytes({0xc4, 0x01, 0x07}), "invalid type: integer `7`, expected option"},
      {"empty bin message", bytes({0xc4, 0x00}), "read"},
      {"number message", bytes({0x05}), "invalid type: integer `5`, expected struct Incoming"},
      {"bad utf8", bytes({0x81, 0x03, 0xa1, 0xff}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"map key not text", bytes({0x81, 0x03, 0x81, 0x01, 0x01}), "invalid type: integer `1`, expected a string key"},
      // Empty texts, as a fixstr and a str 8, and the values after them.
      {"empty texts", bytes({0x82, 0x00, 0x07, 0x03, 0x94, 0xa0, 0xd9, 0x00, 0x05, 0x81, 0xa1, 'a', 0xa0}), "read"},
      {"cut after an empty text", bytes({0x82, 0x00, 0x07, 0x03, 0x93, 0xa0, 0xd9, 0x00, 0xcd, 0x01}),
       "IO error while reading data: failed to fill whole buffer"},
      {"cut after empty bytes", bytes({0x82, 0xc4, 0x00, 0x07, 0x03, 0xcd}),
       "IO error while reading data: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.bytes, RemoteEncoding::MessagePack), c.want);
  }
  // Uses the table's first row by index, so that row has to stay first. Its keys 0 and 3 must land
  // in id and result.
  auto by_position = decode_message(cases[0].bytes, RemoteEncoding::MessagePack);
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->id, json::Value(7));
  EXPECT_EQ(by_position->result, json::Value(true));
  // A float 32 widens; a repeated name inside the result keeps the later value.
  auto inner = decode_message(bytes({0x81, 0x03, 0x82, 0xa1, 'a', 0xca, 0x3f, 0xc0, 0, 0, 0xa1, 'a', 0x02}),
                              RemoteEncoding::MessagePack);
  ASSERT_TRUE(inner);
  EXPECT_EQ(json::dump(*inner->result), R"({"a":2})");
  auto widened = decode_message(bytes({0x81, 0x03, 0xca, 0x3f, 0xc0, 0, 0}), RemoteEncoding::MessagePack);
  ASSERT_TRUE(widened);
  // 3f c0 00 00 is 1.5 as a float 32, a value both widths hold exactly, so plain equality works.
  EXPECT_EQ(widened->result, json::Value(1.5));
}

// The byte sequences every reader of outside text is tested with, as a str result: the checker is
// base's, and the fault is told where it starts, how long its maximal subpart is, or that the
// text ends inside a character.
TEST(RemoteDecodingTest, MessagePackTextsAreCheckedByTheOneUtf8Rule) {
  for (const auto& c : text::utf8_cases()) {
    SCOPED_TRACE(c.name);
    // A map of one entry, key 3 for the result, then a text whose length is added to the marker
    // a0. This holds for cases of up to 31 bytes; a 32-byte one would turn the marker into c0,
    // which is nil.
    const std::string message = bytes({0x81, 0x03, 0xa0u + static_cast<unsigned>(c.bytes.size())}) + std::string(c.bytes);
    std::string want = "read";
    // A text that ends inside a character is told by its start alone, while a broken sequence is
    // told by its length too. Indexes count from the start of the text, not of the message.
    if (c.fault) {
      want = "string found to be invalid utf8: " +
             (c.fault->cut_short ? fmt::format("incomplete utf-8 byte sequence from index {}", c.fault->at)
                                 : fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.fault->size,
                                               c.fault->at));
    }
    EXPECT_EQ(decode_error(message, RemoteEncoding::MessagePack), want);
  }
  // The same two bytes, e2 82, start a three-byte character in both checks. At the end of the text
  // they are incomplete; followed by 'b' they are an invalid sequence of 2 bytes.
  EXPECT_EQ(decode_error(bytes({0x81, 0x03, 0xa3, 'a', 0xe2, 0x82}), RemoteEncoding::MessagePack),
            "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(decode_error(bytes({0x81, 0x03, 0xa3, 0xe2, 0x82, 'b'}), RemoteEncoding::MessagePack),
            "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 0");
}

TEST(RemoteDecodingTest, MessagePackNestingStopsAtItsLimit) {
  const auto deep = [](unsigned levels) {
    std::string b = bytes({0x81, 0x03});  // the message is the first level
    // Starts at 1 because the message has used the first level: deep(1023) adds 1022 one-element
    // arrays and is the deepest that reads.
    for (unsigned i = 1; i < levels; ++i) b += bytes({0x91});
    return b + bytes({0xc0});
  };
  EXPECT_EQ(decode_error(deep(1023), RemoteEncoding::MessagePack), "read");
  EXPECT_EQ(decode_error(deep(1024), RemoteEncoding::MessagePack), "depth limit exceeded");
  // Values that are only skipped count too.
  std::string skipped = bytes({0x81, 0xa5, 'o', 't', 'h', 'e', 'r'});
  // 1023 arrays below the message make 1024 levels again, this time under a name the reader does
  // not know.
  for (unsigned i = 1; i < 1024; ++i) skipped += bytes({0x91});
  skipped += bytes({0xc0});
  EXPECT_EQ(decode_error(skipped, RemoteEncoding::MessagePack), "depth limit exceeded");
  // A hostile length claims more elements than there are bytes: the read fails, nothing is reserved.
  EXPECT_EQ(decode_error(bytes({0x81, 0x03, 0xdd, 0xff, 0xff, 0xff, 0xff}), RemoteEncoding::MessagePack),
            "IO error while reading marker: failed to fill whole buffer");
}

// A damaged body as an outsider sends it: every cut of a message that uses each kind of value
// fails with the reader's error, and no byte changed anywhere makes the reader crash or read past
// the body (the sanitizers watch the reading).
TEST(RemoteDecodingTest, MessagePackCutOrDamagedAnywhereFailsCleanly) {
  json::Object result;
  result.set("f32", json::Value(1.5));
  result.set("f64", json::Value(-2.25));
  result.set("list", json::Value(json::Array{json::Value(std::uint64_t{70000}), json::Value(-129), json::Value()}));
  result.set("text", json::Value(std::string(40, 'x')));
  result.set("yes", json::Value(true));
  // Announces three entries: the id 300 (cd 01 2c), the result and "other". The key "result" comes
  // last here because its packed value has to follow directly.
  std::string message = bytes({0x83, 0xa2, 'i', 'd', 0xcd, 0x01, 0x2c, 0xa6, 'r', 'e', 's', 'u', 'l', 't'});
  message += packed(json::Value(result));
  // A bin and an ext where a log's data would stand: read over, not refused.
  message += bytes({0xa5, 'o', 't', 'h', 'e', 'r', 0x92, 0xc4, 0x02, 0x01, 0x02, 0xd5, 0x07, 0x01, 0x02});
  // The whole message must read first, or the failures of its cuts would prove nothing about
  // cutting.
  ASSERT_EQ(decode_error(message, RemoteEncoding::MessagePack), "read");
  // Starts with the empty body and stops one byte short of the full message. The opening map
  // promises three entries, so each prefix runs out of bytes before they are complete, either at a
  // marker or within data; the shared start of the error text covers both.
  for (std::size_t cut = 0; cut < message.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string prefix = message.substr(0, cut);
    const std::string got = decode_error(prefix, RemoteEncoding::MessagePack);
    EXPECT_TRUE(got.starts_with("IO error while reading ")) << got;
  }
  std::size_t failed = 0;
  for (std::size_t at = 0; at < message.size(); ++at) {
    // One of the 256 values is the byte already there, and other changes, such as a different
    // letter in a text, still give a readable message. Hence the test counts failures instead of
    // expecting one each time.
    for (unsigned b = 0; b < 256; ++b) {
      std::string damaged = message;
      damaged[at] = static_cast<char>(b);
      // Read from a buffer of its own size, so that reading past it is seen.
      const std::unique_ptr<char[]> exact(new char[damaged.size()]);
      // The copy has no terminator and no spare capacity behind it, unlike a std::string, where a
      // read one byte too far would land on the terminating zero and go unnoticed.
      std::memcpy(exact.get(), damaged.data(), damaged.size());
      if (decode_error(std::string_view(exact.get(), damaged.size()), RemoteEncoding::MessagePack) != "read") ++failed;
    }
  }
  EXPECT_GT(failed, 0u);
}

TEST(RemoteDecodingTest, LogEntriesNeedLevelAndMessage) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The array form needs all three places, with null standing for the absent middle one, whereas
  // the object form may leave that field out. Level and message are required by name.
  const Case cases[] = {
      {R"({"level":"warn","message":"m"})", "read"},
      {R"(["warn",null,"m"])", "read"},
      {R"(["warn","m"])", "invalid length 2, expected struct LogEntry with 3 elements"},
      {R"({"message":"m"})", "missing field `level`"},
      {R"({"level":"warn"})", "missing field `message`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is parsed first and the entry is read from the resulting value, so these errors
    // carry no line or column. Rows must be valid JSON, since the parse result is dereferenced
    // without a check.
    auto entry = read_log_entry(*json::parse_value(c.text));
    EXPECT_EQ(entry ? std::string("read") : entry.error(), c.want);
  }
}

}  // namespace
}  // namespace qv::engine::quant::remote
