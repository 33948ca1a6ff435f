/*
 * Pins down how configuration values are read from environment text and from YAML, and how the two
 * layers combine. Parsed values go through show, so a table of cases can compare kind and content
 * in one string. The environment tests build up from single values and variable names to a whole
 * table, which the merge test then lays over a parsed YAML file. The rest cover YAML scalars,
 * document shapes, refused input and the quoting used in messages.
 */
#include "document.h"

#include <gtest/gtest.h>

namespace qv::engine::core::config {
namespace {

// A compact rendering of a value: its kind and content, for comparing in tables.
std::string show(const Value& v) {
  // The prefix keeps apart values that would print alike: the integer gives u:5000, the text
  // s:5000. There is no default case, so a compiler can warn when a new kind is added and not
  // handled here.
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.boolean ? "bool:true" : "bool:false";
    case Value::Kind::unsigned_int: return fmt::format("u:{}", v.unsigned_int);
    case Value::Kind::signed_int: return fmt::format("i:{}", v.signed_int);
    case Value::Kind::floating: return fmt::format("f:{}", v.floating);
    // The cast makes the formatter print a number instead of the character itself, so 'x' shows as
    // c:120.
    case Value::Kind::character: return fmt::format("c:{}", static_cast<std::uint32_t>(v.character));
    case Value::Kind::text: return fmt::format("s:{}", v.text);
    case Value::Kind::list: {
      std::string out = "[";
      // Recursion renders nested items, and index 0 gets no comma: a list of 1 and a list [2, "3"]
      // gives [u:1,[u:2,s:3]].
      for (std::size_t i = 0; i < v.list.size(); ++i) out += fmt::format("{}{}", i ? "," : "", show(v.list[i]));
      return out + "]";
    }
    case Value::Kind::table: {
      std::string out = "{";
      bool first = true;
      // Items appear in the table's own iteration order. The expected strings rely on that being
      // key order, whatever order the input had.
      for (const auto& [k, item] : v.table) {
        out += fmt::format("{}{}={}", first ? "" : ",", k, show(item));
        first = false;
      }
      return out + "}";
    }
  }
  // Reached only when kind holds none of the listed values.
  return "?";
}

TEST(EnvironmentValueTest, TypesLiteralsAndKeepsEverythingElseAsWritten) {
  struct Case { std::string_view text; std::string_view want; };
  // Text that does not parse completely comes back as text, never as the part that did parse.
  // 18446744073709551615 is the largest unsigned 64-bit number and one more turns to text;
  // -9223372036854775809 is one below the smallest signed one. Blanks around a value are dropped
  // before it is typed, while a quoted value is text even if it looks like a number.
  const Case cases[] = {
      {"true", "bool:true"},
      {" false ", "bool:false"},
      {"True", "s:True"},
      {"5000", "u:5000"},
      {"+5000", "u:5000"},
      {"-1", "i:-1"},
      {"18446744073709551615", "u:18446744073709551615"},
      {"18446744073709551616", "s:18446744073709551616"},  // fits neither integer, has no point
      {"-9223372036854775809", "s:-9223372036854775809"},
      {"1.5", "f:1.5"},
      {"-2.", "f:-2"},
      {"+1.5", "f:1.5"},
      {"+-1.5", "s:+-1.5"},  // one sign at most
      {"-+1.5", "s:-+1.5"},
      {"--1.5", "s:--1.5"},
      {"1e5", "s:1e5"},  // no point: not a float
      {"127.0.0.1", "s:127.0.0.1"},
      {"eu-west-1", "s:eu-west-1"},
      {"\"5000\"", "s:5000"},
      {R"("a\tb\u00e9\"")", "s:a\tb\xc3\xa9\""},
      {R"("\U0001F600")", "s:\xf0\x9f\x98\x80"},
      {R"("bad \q escape")", R"(s:"bad \q escape")"},
      {"\"unclosed", "s:\"unclosed"},
      {"'x'", "c:120"},
      {"'xy'", "s:'xy'"},
      {"[alpha, beta]", "[s:alpha,s:beta]"},
      {"[]", "[]"},
      {"[1, [2, \"3\"]]", "[u:1,[u:2,s:3]]"},
      {"[{host=127.0.0.1, port=9000}]", "[{host=s:127.0.0.1,port=u:9000}]"},
      {"{ \"a b\" = 1, c-d = {e = true} }", "{a b=u:1,c-d={e=bool:true}}"},
      {"{}", "{}"},
      {"[alpha, beta", "s:[alpha, beta"},     // unclosed bracket: the text as written
      {"a,b", "s:a,b"},                       // a comma outside brackets
      {"[a,,b]", "s:[a,,b]"},
      {"[a] x", "s:[a] x"},                   // characters left over
      {"{a = 1,}", "s:{a = 1,}"},
      {"", "s:"},
      {"  padded text  ", "s:padded text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parse_environment_value(c.text)), c.want);
  }
}

TEST(EnvironmentValueTest, DeepNestingIsTakenAsTextWithoutExhaustingTheStack) {
  // With 100000 levels, a parser that recursed once per bracket without a limit would crash the
  // test. Giving up must return the whole input, not the outer levels read so far.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Value v = parse_environment_value(deep);
  EXPECT_EQ(v.kind, Value::Kind::text);
  EXPECT_EQ(v.text, deep);
}

TEST(EnvironmentKeyTest, MapsVariableNamesToKeyPaths) {
  using Keys = std::optional<std::vector<std::string>>;
  // An empty want means the name is not a configuration key.
  struct Case { std::string_view name; Keys want; };
  // The prefix matches in either case and the keys come out in lower case. Two underscores split
  // and a single one stays in the key, so A___B splits at the first two and leaves "_b". A name
  // that would give an empty key, such as one ending in two underscores, is refused whole.
  const Case cases[] = {
      {"QUARVELLINE_ENGINE_REMOTE_ALGORITHM__CALL_TIMEOUT_MS", Keys({"remote_algorithm", "call_timeout_ms"})},
      {"QUARVELLINE_ENGINE_SERVER__ALLOWED_ORIGINS", Keys({"server", "allowed_origins"})},
      {"quarvelline_engine_auth__region", Keys({"auth", "region"})},
      {"QUARVELLINE_ENGINE_LOGGING", Keys({"logging"})},
      {"QUARVELLINE_ENGINE_A___B", Keys({"a", "_b"})},
      {"QUARVELLINE_ENGINE_A____B", std::nullopt},  // four underscores: an empty key
      {"QUARVELLINE_ENGINE_", std::nullopt},
      {"QUARVELLINE_ENGINE_AUTH__", std::nullopt},
      {"QUARVELLINE_ENGINEX_AUTH", std::nullopt},
      {"OTHER_AUTH__REGION", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_key(c.name), c.want);
  }
}

TEST(EnvironmentLayerTest, MergesVariablesIntoOneTable) {
  // PATH lacks the prefix and leaves no trace. The two AUTH variables meet in one table although
  // another variable stands between them, and LOGGING supplies a whole table as one value.
  const Environment env({{"QUARVELLINE_ENGINE_AUTH__REGION", "eu-west-1"},
                         {"PATH", "/bin"},
                         {"QUARVELLINE_ENGINE_AUTH__CLIENT_IDS", "[a, b]"},
                         {"QUARVELLINE_ENGINE_LOGGING", "{mode = file, level = info}"}});
  EXPECT_EQ(show(environment_layer(env)),
            "{auth={client_ids=[s:a,s:b],region=s:eu-west-1},logging={level=s:info,mode=s:file}}");
}

TEST(MergeTest, TablesMergeKeyByKeyAndOtherValuesReplaceWhole) {
  auto file = read_yaml("server:\n  hosts: [{host: a, port: 1}, {host: b, port: 2}]\n  allowed_origins: [x]\n"
                        "auth: {region: r, user_pool_id: p}\n");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // The first argument is changed in place and the second wins. Both sides hold a table under
  // auth, so user_pool_id survives; hosts is a list, so its two entries give way to the single new
  // one and are not matched by index.
  merge(*file, environment_layer(Environment({{"QUARVELLINE_ENGINE_SERVER__HOSTS", "[{host = c, port = 3}]"},
                                              {"QUARVELLINE_ENGINE_AUTH__REGION", "s"}})));
  EXPECT_EQ(show(*file),
            "{auth={region=s:s,user_pool_id=s:p},server={allowed_origins=[s:x],hosts=[{host=s:c,port=u:3}]}}");
  // Each value keeps the layer it came from, even when neighbours in the same table come from
  // different layers.
  EXPECT_EQ(file->table.at("auth").table.at("region").layer, Layer::environment);
  EXPECT_EQ(file->table.at("auth").table.at("user_pool_id").layer, Layer::file);
}

TEST(YamlTest, TypesPlainScalarsByTheCoreSchemaAndQuotedOnesAsText) {
  struct Case { std::string_view scalar; std::string_view want; };
  // Only the listed spellings count, so nULL and yes stay text. 0o17 is 8 + 7 = 15 and 0x1F is 16
  // + 15 = 31, but 017 is plain decimal 17. An integer too large for 64 bits becomes a float here,
  // whereas the environment parser keeps it as text.
  const Case cases[] = {
      {"~", "null"}, {"null", "null"}, {"NULL", "null"}, {"", "null"}, {"nULL", "s:nULL"},
      {"true", "bool:true"}, {"False", "bool:false"}, {"yes", "s:yes"}, {"on", "s:on"}, {"y", "s:y"},
      {"5000", "u:5000"}, {"+12", "u:12"}, {"-1", "i:-1"}, {"0o17", "u:15"}, {"0x1F", "u:31"}, {"017", "u:17"},
      {"0b11", "s:0b11"}, {"1_000", "s:1_000"}, {"18446744073709551616", "f:1.8446744073709552e+19"},
      {"1.5", "f:1.5"}, {".5", "f:0.5"}, {"1e3", "f:1000"}, {"-.inf", "f:-inf"}, {".NaN", "f:nan"},
      {"+1.5", "f:1.5"}, {"+-1.5", "s:+-1.5"}, {"-+1.5", "s:-+1.5"}, {"+-.inf", "s:+-.inf"},
      {"12:30", "s:12:30"}, {"2025-01-01", "s:2025-01-01"}, {"\"5000\"", "s:5000"}, {"'true'", "s:true"},
      {"\"\"", "s:"}, {"!!str 12", "s:12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // The empty scalar produces a key with nothing after it, which is how that case comes to be
    // null.
    auto doc = read_yaml(fmt::format("key: {}\n", c.scalar));
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(show(doc->table.at("key")), c.want);
  }
}

TEST(YamlTest, DocumentShapesAndHostileInput) {
  // A document without content counts as an empty table, so a blank or fully commented file is
  // valid.
  auto empty = read_yaml("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(show(*empty), "{}");
  auto comment_only = read_yaml("# nothing\n");
  ASSERT_TRUE(comment_only.has_value());
  EXPECT_EQ(show(*comment_only), "{}");

  auto twice = read_yaml("a: {x: 1}\na: {y: 2}\n");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(show(*twice), "{a={y=u:2}}");  // the later entry replaces the earlier one whole

  // The error is looked for as a part of the message, so the surrounding detail may vary.
  struct Case { std::string text; std::string_view error; };
  // The 300-bracket document is also a sequence at the top, so the depth error has to come before
  // the shape error. In the alias case a holds 10 scalars and each later list repeats the one
  // before ten times; g alone would unfold to 10,000,000, past the bound of 1,000,000.
  const Case cases[] = {
      {"- a\n- b\n", "invalid type: found sequence, expected a map"},
      {"just text\n", "invalid type: found a scalar, expected a map"},
      {"a: [1, 2\n", "end of sequence flow not found at line"},
      {"? [a]\n: 1\n", "a mapping key is not a scalar at line 1 column 3"},
      {"~: 1\n", "a mapping key is null at line 1 column 1"},
      {"a: \xff\xfe\n", "stream did not contain valid UTF-8"},
      {std::string(300, '[') + std::string(300, ']'), "nested more than 128 levels"},
      {"a: " + std::string(100000, '[') + std::string(100000, ']'), "at line 1"},  // the parser's own depth limit
      {std::string(100000, '{') + std::string(100000, '}'), "at line 1"},
      {"a: *undefined\n", "at line 1"},
      // Nine levels of aliases, each doubling ten times: far more values than the bound.
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
       "the document holds more than 1000000 values"},
  };
  for (const auto& c : cases) {
    // Some inputs are 200000 characters long, so the trace shows just the beginning.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto doc = read_yaml(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().message().find(c.error), std::string::npos) << doc.error().message();
  }
}

TEST(QuotedFormTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_form("8080"), "\"8080\"");
  EXPECT_EQ(quoted_form(std::string("a\"b\\c\n\r\t\0\x1b\x7f", 11)), R"("a\"b\\c\n\r\t\0\u{1b}\u{7f}")");
}

}  // namespace
}  // namespace qv::engine::core::config
